// Scratch installation roots for unit tests of every layer: a temporary
// directory that QORVANE_ROOT names for the length of a scope (the previous
// value comes back afterwards), with fresh identifier settings in its
// etc/config.file as the install step writes them, and a fixture that gives
// each test one of these and a scratch directory beside it.
//
// Thread-safety: test code, main thread only (QORVANE_ROOT is process-wide).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qv_test {

// A fresh directory in `parent` (default: the system's temporary directory),
// removed with everything in it at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A temporary installation root: QORVANE_ROOT points at it for the length of
// the scope (the previous value comes back afterwards), and etc/config.file
// holds fresh random identifier settings, mode 0600.
class ScopedInstallRoot {
 public:
  ScopedInstallRoot();
  ScopedInstallRoot(const ScopedInstallRoot&) = delete;
  ScopedInstallRoot& operator=(const ScopedInstallRoot&) = delete;
  ~ScopedInstallRoot();

  const std::string& path() const { return dir_.path(); }
  std::string main_config_file() const;
  // Replaces etc/config.file by `text`.
  void write_main_config(const std::string& text) const;
  // The identifier settings written at construction: the key (93 digits) and
  // the initialisation vector (15 characters).
  const std::string& identifier_key() const { return key_; }
  const std::string& identifier_iv() const { return iv_; }

 private:
  TempDir dir_;
  std::string key_;
  std::string iv_;
  bool had_previous_ = false;
  std::string previous_;
};

// Fixture: a scratch installation root for the test and a scratch directory
// outside it. Public, so that the table lambdas of a test can reach them.
class ScratchRootTest : public testing::Test {
 public:
  ScopedInstallRoot root_;
  TempDir scratch_;
};

// Writes `text` to the file `path`, replacing it.
void write_file(const std::string& path, const std::string& text);
// The content of the file `path`; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace qv_test
