#include "tests/unit/module_framework/qvfd_test_helpers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/unit/module_framework/test_module_helpers.h"

namespace qv_test {

namespace fs = std::filesystem;

namespace {

// A call with -l answers and exits before anything is recorded, so argv and umask keep what an
// earlier call wrote. Other calls empty argv first, then write one argument per line.
const char* const kScript = R"(#!/bin/sh
root="${QORVANE_ROOT:?}"
if [ "$1" = "-l" ]; then
  echo "listing of $2"
  exit "${QVFD_TEST_LIST_EXIT:-0}"
fi
: > "$root/argv"
for a in "$@"; do printf '%s\n' "$a" >> "$root/argv"; done
umask > "$root/umask"
echo "QVFD PID: $$"
if [ -n "$QVFD_TEST_EXIT" ]; then
  echo "qvfd: error: boom"
  exit "$QVFD_TEST_EXIT"
fi
exit 0
)";

void make_executable(const std::string& path) {
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

void install_script_qvfd(const std::string& root) {
  fs::create_directories(root + "/bin");
  write_file(root + "/bin/qvfd", kScript);
  make_executable(root + "/bin/qvfd");
}

void install_standin_qvfd(const std::string& root) {
  const char* source = std::getenv("QV_SOURCE_DIR");
  if (source == nullptr) throw std::runtime_error("QV_SOURCE_DIR is not set");
  fs::create_directories(root + "/bin");
  fs::copy_file(std::string(source) + "/fakes/qvfd/qvfd", root + "/bin/qvfd",
                fs::copy_options::overwrite_existing);
  make_executable(root + "/bin/qvfd");
}

std::string logged_qvfd_command(const std::string& captured) {
  const std::string marker = ":qvfd command: ";
  const std::string::size_type at = captured.find(marker);
  if (at == std::string::npos) return std::string();
  const std::string::size_type begin = at + marker.size();
  // If no line end follows, find returns npos and substr takes the rest of the text.
  return captured.substr(begin, captured.find('\n', begin) - begin);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string expand(std::string text, const std::string& root, const std::string& work) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"$R", root}, {"$W", work}}) {
    // The search goes on behind the inserted value, so a path that itself contains the key cannot
    // make the loop endless.
    for (std::string::size_type at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

}  // namespace qv_test
