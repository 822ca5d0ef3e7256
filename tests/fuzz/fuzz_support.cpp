/*
 * Backs the fuzz targets with a log sink, a scratch directory and a check that aborts. The
 * directory is made on first use and its path cached; write_scratch_file goes through it, so a
 * repeated name overwrites the previous input's file.
 */
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/logger/log_destinations.h"
#include "common/logger/log_stream.h"

namespace qv_fuzz {

namespace {

class DroppingLogger : public QvDestination::QvLogger {
 public:
  int write_log_impl(const std::string&) override { return 0; }
};

void remove_scratch_directory() {
  // The error-code form keeps a failed removal from throwing inside an exit handler, which would
  // call std::terminate.
  std::error_code ec;
  std::filesystem::remove_all(scratch_directory(), ec);
}

}  // namespace

void silence_log() {
  // No per-level list is set, so every level goes to the default list.
  QvLogStream::set_default_loggers(std::make_unique<DroppingLogger>());
}

const std::string& scratch_directory() {
  static const std::string path = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv_fuzz_XXXXXX").string();
    // mkdtemp rewrites the trailing X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::string(buf.data());
  }();
  // Registered after path is built, so at exit the handler runs before path is destroyed and can
  // still read it.
  static const bool registered = [] { return std::atexit(remove_scratch_directory) == 0; }();
  (void)registered;
  return path;
}

std::string write_scratch_file(const std::string& name, const uint8_t* data, std::size_t size) {
  const std::string path = scratch_directory() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

}  // namespace qv_fuzz
