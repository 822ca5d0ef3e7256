/*
 * Runs three module operations against real files and small shell scripts: running a user script,
 * adding special files to an archive through qvfd, and checking a file for holes before a restore.
 * Each fixture wraps its operation in a helper that captures stdout, so a test can check both the
 * return value and the log text of that one call. The script and qvfd fixtures place executables
 * under the temporary install root, and these report the arguments they receive. The tests set
 * options on the module held by the fixture before calling the helper, and table cases share that
 * module, so settings made by one case stay in force for the next.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common/utils/command_runner.h"
#include "tests/unit/module_framework/test_module_helpers.h"

namespace {

namespace fs = std::filesystem;
using qv_test::read_file;
using qv_test::TempDir;
using qv_test::TestModule;
using qv_test::write_file;
using qv_utils_common::quote_string;

// The owner bits are added to whatever mode the file already has, so the other permissions stay as
// write_file left them.
void make_executable(const std::string& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// ---- run_script ----

class RunScriptTest : public qv_test::ScratchRootTest {
 protected:
  void SetUp() override {
    scripts_ = root_.path() + "/scripts";
    fs::create_directories(scripts_ + "/sub");
    // The count matters as much as the text: 'a b' c and a b c print the same words, but the first
    // reports 2 arguments and the second 3.
    make_executable(scripts_ + "/show.sh", "#!/bin/sh\necho \"ran $0 with $# args: $*\"\n");
    make_executable(scripts_ + "/fail.sh", "#!/bin/sh\necho failing\nexit 3\n");
    // A script of the same name elsewhere must never run.
    make_executable(scratch_.path() + "/show.sh", "#!/bin/sh\necho WRONG SCRIPT\n");
    // This copy lies below the scripts directory, so a check that merely compares the path's
    // beginning would let it run.
    make_executable(scripts_ + "/sub/show.sh", "#!/bin/sh\necho WRONG SCRIPT\n");
  }

  // GoogleTest allows one stdout capture at a time, so the capture must be ended here before the
  // next call starts another. The previous contents of log are replaced.
  bool run_script(const std::string& script, const std::string& arguments, std::string& log) {
    testing::internal::CaptureStdout();
    const bool result = module_.run_script(script, arguments);
    log = testing::internal::GetCapturedStdout();
    return result;
  }

  std::string scripts_;
  TestModule module_;
};

// Whatever directory the caller names, only the last path component counts. A bare name also draws
// the warning about the changed path; the full path directly inside the scripts directory is the
// one form that does not.
TEST_F(RunScriptTest, ScriptsRunOnlyFromTheScriptsDirectory) {
  const struct {
    std::string script;
    bool moved;
  } cases[] = {
      {"show.sh", true},
      {scratch_.path() + "/show.sh", true},
      {scripts_ + "/sub/show.sh", true},
      {scripts_ + "/show.sh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::string log;
    // The arguments travel as one command-line string, so a value with a space has to be quoted by
    // the caller to arrive whole.
    EXPECT_TRUE(run_script(c.script, quote_string("a b") + " c", log));
    EXPECT_EQ(log.find("WRONG SCRIPT"), std::string::npos) << log;
    // Comparing two booleans checks both directions: the warning must be there when the path was
    // changed and absent when it was not.
    EXPECT_EQ(log.find("Warning: Change script path to: " + scripts_ + "\n") != std::string::npos,
              c.moved)
        << log;
    EXPECT_NE(log.find("Info: Run script before LVM snapshot creation. Script name: " + scripts_ +
                       "/show.sh 'a b' c\n"),
              std::string::npos)
        << log;
    // The script prints its own $0, which proves which copy ran; its output comes back in the log
    // behind an Info prefix.
    EXPECT_NE(log.find("Info: ran " + scripts_ + "/show.sh with 2 args: a b c\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Info: Script returned code: 0\n"), std::string::npos) << log;
  }
}

TEST_F(RunScriptTest, MissingDirectoryAndFailingScriptsGiveFalse) {
  // Each row looks for one log fragment, so fail.sh is run three times to check its output, its
  // exit code and the closing warning.
  const struct {
    const char* script;
    std::string expected;
  } cases[] = {
      {"none.sh", "Error: Script doesn't exist: \"" + scripts_ + "/none.sh\"\n"},
      {"sub", "Error: \"" + scripts_ + "/sub\" is not a regular file\n"},
      {"fail.sh", "Info: failing\n"},
      {"fail.sh", "Info: Script returned code: 3\n"},
      {"fail.sh", "Warning: Script returns code is not NULL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::string log;
    EXPECT_FALSE(run_script(c.script, "", log));
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
  }
}

// ---- append_some_special ----

class AppendSomeSpecialTest : public qv_test::ScratchRootTest {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() + "/bin");
    // The file exists only once qvfd has run, so the tests use its absence as proof that the
    // command was never started.
    argv_file_ = scratch_.path() + "/qvfd.argv";
    // Records its working directory and arguments, one a line.
    make_executable(root_.path() + "/bin/qvfd",
                    "#!/bin/sh\npwd > " + quote_string(argv_file_) +
                        "\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " +
                        quote_string(argv_file_) + "; done\necho qvfd said this\nexit " +
                        "${QV_TEST_QVFD_RC:-0}\n");
    // The space in this directory and the quote in the archive name below make a missing quoting
    // step show up as a broken command.
    m_.options_.tmp_operation_directory = scratch_.path() + "/job dir";
    fs::create_directories(m_.options_.tmp_operation_directory);
    m_.options_.archive_name = "arch'1";
    m_.options_.media_server = "media one";
    m_.options_.task_id = "77";
    m_.options_.resource_list_file = m_.options_.tmp_operation_directory + "/arch.qvfd.list";
    // The old entry lets a test tell a rewritten list from one that was appended to or left alone.
    write_file(m_.options_.resource_list_file, "QVFD file list:\n   /old/line : old\n");
    m_.special_files = {{"/b/y", "y"}, {"/a/x", "x"}};
  }

  bool append(std::string& log) {
    testing::internal::CaptureStdout();
    const bool result = m_.append_some_special();
    log = testing::internal::GetCapturedStdout();
    return result;
  }

  std::string argv_file_;
  TestModule m_;
};

// With no special files the call succeeds silently and leaves the list as it was. With files to
// add but no list path it fails, again without starting qvfd.
TEST_F(AppendSomeSpecialTest, NothingToAddTouchesNothing) {
  m_.special_files.clear();
  std::string log;
  EXPECT_TRUE(append(log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(read_file(m_.options_.resource_list_file), "QVFD file list:\n   /old/line : old\n");
  EXPECT_FALSE(fs::exists(argv_file_));

  m_.special_files = {{"/a/x", "x"}};
  m_.options_.resource_list_file.clear();
  EXPECT_FALSE(append(log));
  EXPECT_FALSE(fs::exists(argv_file_));
}

TEST_F(AppendSomeSpecialTest, RewritesTheListFileAndBuildsTheAddCommand) {
  const std::string qvfd = root_.path() + "/bin/qvfd";
  const std::string dir = m_.options_.tmp_operation_directory;
  const std::string list = m_.options_.resource_list_file;
  const std::string key = scratch_.path() + "/key file";
  write_file(key, "k");
  // Built once from the fixture's initial options, before a case changes them, so it fits the
  // defaults case alone.
  const std::string media_tail = " -U " + quote_string("arch'1") + " --add " + quote_string(list) +
                                 " -M 'media one' -T '77' -s " +
                                 quote_string(m_.get_task_secret()) + " -m " +
                                 quote_string(m_.meta_filename());
  // The order of the rows matters, because the setters change the shared module and nothing resets
  // it. The setters are plain function pointers, which cannot capture, so the key path is passed
  // in. An empty expected text marks the command that is put together inside the loop.
  const struct {
    const char* name;
    void (*set)(TestModule&, const std::string& key);
    std::string expected;  // the command after "cd <dir> && <qvfd>"
  } cases[] = {
      {"defaults", [](TestModule&, const std::string&) {},
       " -a 'sha2' -2  -b 16384" + media_tail + " -z None"},
      {"autonomous with everything",
       [](TestModule& m, const std::string& k) {
         m.options_.autonomous = true;
         m.options_.dgst = true;
         // Zero is a real setting here: it yields "-p 0", whereas the defaults case has no -p at
         // all.
         m.options_.parallelism = 0;
         m.qvd_hash_length = 512;
         m.qvd_hash_algorithm = "sha3";
         m.qvd_block_size = 4096;
         m.options_.crypto = "kuznyechik";
         m.options_.key_file = k;
         m.options_.compress_type = 4;
         m.options_.memory_threshold = 2048;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(m_, key);
    std::string expected = c.expected;
    if (expected.empty()) {
      // The archive and signature names are asked for after the setter has run, so they reflect
      // the autonomous options. The other settings map to short forms: hash length 512 gives -5,
      // compression type 4 gives "-z best".
      expected = " -a 'sha3' -5  -b 4096 -u " + quote_string(m_.archive_filename()) + " --add " +
                 quote_string(list) + " -g " + quote_string(m_.archive_sign_filename()) +
                 " --passin " + root_.path() + "/keys/master-key --sign " + root_.path() +
                 "/keys/secret-key.pem -p 0 -C 'kuznyechik' -k " + quote_string(key) +
                 " -z best --memory-threshold 2048";
    }
    const std::string command = "cd " + quote_string(dir) + " && " + qvfd + expected;
    // Without this, a second case that never started qvfd would pass on the record left by the
    // first. Removing a file that does not exist is not an error.
    fs::remove(argv_file_);

    std::string log;
    EXPECT_TRUE(append(log)) << log;
    // The newline straight after the command means that no further option may follow the expected
    // ones.
    EXPECT_NE(log.find("Info: bool QvModuleUniversal::append_some_special(): Execute command:" +
                       command + "\n"),
              std::string::npos)
        << log;
    // In the second case this also shows that entries do not pile up from one call to the next.
    EXPECT_EQ(read_file(list), "QVFD file list:\n   /a/x : x\n   /b/y : y\n");
    // qvfd ran in the archive's directory and got each value as one argument.
    const std::string argv = read_file(argv_file_);
    EXPECT_EQ(argv.rfind(dir + "\n", 0), 0u) << argv;
    // The path contains a space, so finding it alone on a line proves that the shell did not split
    // it.
    EXPECT_NE(argv.find("\n" + list + "\n"), std::string::npos) << argv;
  }
}

TEST_F(AppendSomeSpecialTest, KeyFileProblemsAndQvfdFailuresGiveFalse) {
  const struct {
    const char* name;
    std::string key_file;
    const char* rc;
    std::string expected;
  } cases[] = {
      {"no key file", "", "0", "Error: you must define key file\n"},
      {"missing key file", "/nonexistent/key", "0",
       "Error: there is no key file: /nonexistent/key\n"},
      {"qvfd fails", "", "2", "Error: base_backup command result: qvfd said this\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Separates the two key file rows, which must stop before qvfd starts, from the row where qvfd
    // itself returns 2. That last row uses nocrypt so that its empty key path does not end the
    // call early.
    const bool fails = std::string(c.rc) != "0";
    m_.options_.crypto = fails ? "nocrypt" : "kuznyechik";
    m_.options_.key_file = c.key_file;
    // The qvfd script reads its exit code from the environment it inherits, so this must be set
    // before the call; it is unset right afterwards to keep it out of other tests.
    setenv("QV_TEST_QVFD_RC", c.rc, 1);
    fs::remove(argv_file_);
    std::string log;
    EXPECT_FALSE(append(log));
    unsetenv("QV_TEST_QVFD_RC");
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    EXPECT_EQ(fs::exists(argv_file_), fails);
    if (fails) {
      EXPECT_NE(log.find("Error: base_backup command: cd "), std::string::npos) << log;
    }
  }
}

// ---- check_file_to_restore_for_sparse ----

class SparseCheckTest : public testing::Test {
 protected:
  int check(const std::string& file, std::string& log) {
    testing::internal::CaptureStdout();
    const int result = m_.check_file_to_restore_for_sparse(file);
    log = testing::internal::GetCapturedStdout();
    return result;
  }

  // A file of `size` bytes of which nothing is written: one hole.
  std::string hole_file() {
    const std::string path = dir_.path() + "/hole.img";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    // Extending an empty file to 1 MiB (1 << 20 bytes) sets its length without writing data.
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    return path;
  }

  // Log messages carry this signature text, and the tests match it character for character, so a
  // change to the method's signature has to be repeated here.
  const std::string prefix_ =
      "int QvModuleUniversal::check_file_to_restore_for_sparse(const string&) const";
  TempDir dir_;
  TestModule m_;
};

TEST_F(SparseCheckTest, WrittenFileIsSilentHoleGivesSevenWithTheFreeSpace) {
  m_.options_.tmp_operation_directory = dir_.path();
  const std::string full = dir_.path() + "/full.img";
  write_file(full, std::string(1 << 16, 'x'));
  std::string log;
  EXPECT_EQ(check(full, log), 0);
  EXPECT_EQ(log, "");

  const std::string hole = hole_file();
  EXPECT_EQ(check(hole, log), 7);
  // The fixed text holds brackets, dots and a path, so each special character gets a backslash
  // first: "hole.img" becomes "hole\.img". The number pattern is added after the escaping and
  // stays active, accepting a value such as 42.500000%.
  const std::regex expected(
      "\\] Error: " +
      std::regex_replace(prefix_ + ": file '" + hole +
                             "' is a sparse file, i.e. it doesn't contain all the data "
                             "required for restore. Probably it is not enough free "
                             "space in a \"" +
                             dir_.path() + "\" folder. Free space is: ",
                         std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "[0-9]+\\.[0-9]{6}%\n$");
  EXPECT_TRUE(std::regex_search(log, expected)) << log;
}

// A file that cannot be examined is not reported as sparse: the result is 0 with a warning.
// Failing to read the free space does not hide a hole either: the result stays 7 and the message
// says Unknown in place of the percentage.
TEST_F(SparseCheckTest, UnreadableFileAndSpaceAreWarnings) {
  std::string log;
  m_.options_.tmp_operation_directory = dir_.path();
  const std::string missing = dir_.path() + "/missing";
  EXPECT_EQ(check(missing, log), 0);
  EXPECT_NE(log.find("Warning: " + prefix_ + ": unable to check sparse status of '" + missing +
                     "' file, error: No such file or directory\n"),
            std::string::npos)
      << log;

  const std::string hole = hole_file();
  // A directory that does not exist makes the space query fail with error 2, "No such file or
  // directory", while the hole file itself remains readable.
  m_.options_.tmp_operation_directory = "/nonexistent/restore";
  EXPECT_EQ(check(hole, log), 7);
  EXPECT_NE(log.find("Warning: " + prefix_ +
                     ": unable to get space info of \"/nonexistent/restore\", error: system:2\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("folder. Free space is: Unknown\n"), std::string::npos) << log;
}

}  // namespace
