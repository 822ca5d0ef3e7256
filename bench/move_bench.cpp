// Moves one file through the module's own move code and reports what it cost.
//
//   bench_move <module> <source> <target>
//
// module: the shared-directory move of the module (export_files::move_file),
// used by the backup's increment rules and the restore's disk placement.
// Prints "key value" lines: seconds (the move call alone), bytes_copied (the
// bytes this process wrote during the call, from /proc/self/io: 0 for a
// rename) and, on failure, error. Exit status 0 on success, 1 when the move
// failed, 3 when this build has no such move code.
//
// Single-threaded.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

#include "didaror_urorad/export_files.h"

namespace {

// Bytes handed to write-like system calls so far (copy_file_range and
// sendfile count too).
std::int64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bench_move module <source> <target>\n";
    return 2;
  }
  const std::string which = argv[1];
  const std::string source = argv[2];
  const std::string target = argv[3];
  bool (*move)(const std::string&, const std::string&, std::string&) = nullptr;
  if (which == "module") move = &export_files::move_file;
  if (move == nullptr) {
    std::cout << "unavailable " << which << "\n";
    return 3;
  }

  std::string error;
  const std::int64_t before = written_bytes();
  const auto start = std::chrono::steady_clock::now();
  const bool moved = move(source, target, error);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::int64_t after = written_bytes();

  std::cout << "seconds " << seconds << "\n"
            << "bytes_copied " << (before < 0 || after < 0 ? -1 : after - before) << "\n";
  if (!moved) std::cout << "error " << error << "\n";
  return moved ? 0 : 1;
}
