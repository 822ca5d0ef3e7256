/*
 * Sets up and takes down the scratch directories and the environment that tests run in, with plain
 * whole-file read and write helpers. The root object owns its directory as a member, so the
 * environment variable is put back first and the directory removed after.
 */
#include "tests/unit/common/scratch_root_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qv_test {

TempDir::TempDir(const std::string& parent) {
  std::string tmpl =
      (parent.empty() ? std::filesystem::temp_directory_path().string() : parent) + "/qv_test_XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer; the final
  // name is read back from it.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, since an exception leaving
  // a destructor would end the program.
  std::filesystem::remove_all(path_, ec);
}

ScopedInstallRoot::ScopedInstallRoot() {
  if (const char* prev = std::getenv("QORVANE_ROOT")) {
    // Kept apart from the text so that a variable set to empty is restored as empty, not unset.
    had_previous_ = true;
    previous_ = prev;
  }
  setenv("QORVANE_ROOT", dir_.path().c_str(), 1);
  std::filesystem::create_directories(dir_.path() + "/etc");

  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<int> letter(0, 25);
  for (int i = 0; i < 93; ++i) key_ += static_cast<char>('0' + digit(gen));
  for (int i = 0; i < 15; ++i) iv_ += static_cast<char>('a' + letter(gen));
  write_main_config("identifier_key " + key_ + "\nidentifier_iv " + iv_ + "\n");
}

ScopedInstallRoot::~ScopedInstallRoot() {
  if (had_previous_) {
    setenv("QORVANE_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("QORVANE_ROOT");
  }
}

std::string ScopedInstallRoot::main_config_file() const { return dir_.path() + "/etc/config.file"; }

void ScopedInstallRoot::write_main_config(const std::string& text) const {
  write_file(main_config_file(), text);
  chmod(main_config_file().c_str(), 0600);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qv_test
