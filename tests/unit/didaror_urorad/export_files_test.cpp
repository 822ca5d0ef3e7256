/*
 * Checks the path of a disk export from its name to its removal: names are parsed into JSON
 * records, records are turned back into local paths, and real files are then moved, placed,
 * created and deleted. Most name tests are tables run through one loop, with a refused input
 * expected to give an empty result or false plus an exact reason. The file tests work in a TempDir
 * and compare directory listings and contents afterwards, so leftovers count as failures. Module
 * tests set conf or local_disk_files directly and read the log by capturing stdout around the
 * call; each capture has to be ended before the next one starts.
 */
#include "didaror_urorad/export_files.h"
#include "module_framework/signal_handler.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/didaror_urorad/backup_test_helpers.h"

namespace stdfs = std::filesystem;
using qv_backup_test::BackupModule;
using qv_backup_test::TempDir;

namespace {

// One row of the parser table. backup_path decides which half applies: when it is set, the five
// fields are compared and error is not read; when it is nullptr, the record must be empty and
// error must appear in the log.
struct ExportNameCase {
  const char* path;
  const char* backup_path;  // nullptr: no record expected
  const char* vmid;
  const char* disk_id;
  const char* date;
  const char* time;
  const char* error;  // text of the Error line when no record is expected
};

TEST(ParseDeDiskAsJson, TurnsExportNamesIntoDiskRecords) {
  // Both strings are named locals because the table keeps only their c_str() pointers, which have
  // to stay valid through the loop. The path is 41 bytes long, so the expected line says "(41
  // bytes, not shown: ...)" and the path text itself is absent from it.
  const std::string with_token = "/mnt/de/disk.qcow2?access_token=tk-5e1f0a";
  const std::string with_token_line = ": provided disk path is not RODEV disk backup: (" +
                                      std::to_string(with_token.size()) +
                                      " bytes, not shown: it may hold a token)";
  // The refused rows separate two messages. A name without "backup-", such as disk-17-42-..., is
  // "not RODEV disk backup"; a name that has it but fails on a field, such as the 7-digit date
  // 2024013, is "can't parse full backup path".
  const ExportNameCase cases[] = {
      {"/mnt/de/backup-17-42-20240131-235959.qcow2", "/mnt/de/", "17", "42", "20240131", "235959",
       nullptr},
      // The dot before qcow2 stands for any character; text after the name is allowed.
      {"/mnt/de/backup-17-42-20240131-235959Xqcow2", "/mnt/de/", "17", "42", "20240131", "235959",
       nullptr},
      {"/mnt/de/backup-17-42-20240131-235959.qcow2.part", "/mnt/de/", "17", "42", "20240131",
       "235959", nullptr},
      // backupPath ends at the last "backup-", the fields come from the leftmost match.
      {"/mnt/backup-1-2-11111111-222222.qcow2/backup-x", "/mnt/backup-1-2-11111111-222222.qcow2/",
       "1", "2", "11111111", "222222", nullptr},
      {"/mnt/de/disk-17-42-20240131-235959.qcow2", nullptr, nullptr, nullptr, nullptr, nullptr,
       ": provided disk path is not RODEV disk backup: /mnt/de/disk-17-42-20240131-235959.qcow2"},
      {"/mnt/de/backup-17-42-2024013-235959.qcow2", nullptr, nullptr, nullptr, nullptr, nullptr,
       ": can't parse full backup path: /mnt/de/backup-17-42-2024013-235959.qcow2"},
      // Ids are 64-bit numbers: 19 digits at most.
      {"/d/backup-9223372036854775807-1-20240131-235959.qcow2", "/d/", "9223372036854775807", "1",
       "20240131", "235959", nullptr},
      {"/d/backup-12345678901234567890-1-20240131-235959.qcow2", nullptr, nullptr, nullptr,
       nullptr, nullptr,
       ": can't parse full backup path: /d/backup-12345678901234567890-1-20240131-235959.qcow2"},
      // A path that names a token is logged by its length.
      {with_token.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, with_token_line.c_str()},
  };
  BackupModule module;
  for (const ExportNameCase& c : cases) {
    SCOPED_TRACE(c.path);
    // The capture spans just the parser call, so whatever is in out was printed by it and not by
    // the test framework.
    testing::internal::CaptureStdout();
    const boost::json::object record = module.parse_DE_disk_as_json(c.path);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.backup_path == nullptr) {
      EXPECT_TRUE(record.empty());
      // The trailing newline is part of the search, so the message must end right after the
      // expected text. Without it, the token row would still pass if something more were logged
      // behind the length.
      EXPECT_NE(out.find(std::string("Error: boost::json::object "
                                     "QvModuleDidarorUrorad::parse_DE_disk_as_json(const string&)") +
                         c.error + "\n"),
                std::string::npos)
          << out;
      // The remaining fields of a refused row are null pointers and must not reach the
      // construction of the expected object below.
      continue;
    }
    // A name that parses is silent: even a warning on the success path would fail here.
    EXPECT_EQ(out, "");
    const boost::json::object expected{{"backupPath", c.backup_path}, {"vmid", c.vmid},
                                       {"diskId", c.disk_id},         {"date", c.date},
                                       {"time", c.time}};
    // Serialized text keeps the insertion order of the keys, so this also fixes the order
    // backupPath, vmid, diskId, date, time, which comparing the objects themselves would not.
    EXPECT_EQ(boost::json::serialize(record), boost::json::serialize(expected));
  }
}

// Found by fuzzing: an export name with a very long run of digits made the
// regex engine recurse until the stack overflowed.
TEST(ParseDeDiskAsJson, VeryLongIdIsRefusedWithoutCrashing) {
  // 200000 digits is far beyond the 19 that an id may have, so the expected result is the ordinary
  // refusal with an empty record, not a special error.
  const std::string path = "/d/backup-" + std::string(200000, '1') + "-2-20240131-235959.qcow2";
  BackupModule module;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(module.parse_DE_disk_as_json(path).empty());
  const std::string out = testing::internal::GetCapturedStdout();
  // Just the start of the path is matched, which leaves open how much of the long name is written
  // to the log.
  EXPECT_NE(out.find(": can't parse full backup path: /d/backup-111"), std::string::npos);
}

// The directory comes from conf.local_backup_path and the name from the record's other four
// fields; the record's own backupPath, "/mnt/de/", does not show up in any result.
TEST(ParseJsonDiskAsLocalBackupPath, JoinsLocalBackupPathAndRecord) {
  const boost::json::value record{{"backupPath", "/mnt/de/"}, {"vmid", "17"}, {"diskId", "42"},
                                  {"date", "20240131"},       {"time", "235959"}};
  // Exactly one slash separates directory and name, whether or not the setting ends in one. An
  // empty setting still gets the slash, so the result is a path in the root directory, not a
  // relative one.
  const struct {
    const char* local_backup_path;
    const char* expected;
  } cases[] = {
      {"/srv/share", "/srv/share/backup-17-42-20240131-235959.qcow2"},
      {"/srv/share/", "/srv/share/backup-17-42-20240131-235959.qcow2"},
      {"", "/backup-17-42-20240131-235959.qcow2"},
  };
  BackupModule module;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local_backup_path);
    // The module is shared by all rows, so the setting has to be read at the time of the call and
    // not kept from an earlier one.
    module.conf.local_backup_path = c.local_backup_path;
    EXPECT_EQ(module.parse_json_disk_as_local_backup_path(record), c.expected);
  }
}

// Each refusal returns an empty string and logs a reason; the caller gets no exception, even where
// a field is missing or has the wrong JSON type, such as the number 20240131 for the date.
TEST(ParseJsonDiskAsLocalBackupPath, RejectsMalformedRecords) {
  const std::string prefix =
      "Error: std::string QvModuleDidarorUrorad::parse_json_disk_as_local_backup_path(const "
      "boost::json::value&)";
  const struct {
    boost::json::value record;
    // Searched for directly after the prefix. Rows that end in a newline fix the whole message,
    // while ": exception: " leaves the wording of the exception open. In the last row the disk id
    // holds a real line break, and the log must show it as a backslash and an n, so that one
    // message stays on one line.
    std::string error;
  } cases[] = {
      {boost::json::array{1, 2}, ": provided the json disk_obj is not a json object\n"},
      {boost::json::object{}, ": provided json disk is empty\n"},
      {boost::json::value{{"vmid", "17"}, {"diskId", "42"}, {"date", 20240131}, {"time", "1"}},
       ": exception: "},
      {boost::json::value{{"vmid", "17"}, {"diskId", "42"}}, ": exception: "},
      // Parts of another shape name no file, and their text stays out of the log.
      {boost::json::value{{"vmid", "17"}, {"diskId", "42"},
                          {"date", "20240131\n   etc : stolen-etc"}, {"time", "235959"}},
       ": the record of disk 42 names no export file: the date is not 8 decimal digits\n"},
      {boost::json::value{{"vmid", "17"}, {"diskId", "42"}, {"date", "20240131"},
                          {"time", "2359\r59"}},
       ": the record of disk 42 names no export file: the time is not 6 decimal digits\n"},
      {boost::json::value{{"vmid", "1/7"}, {"diskId", "42"}, {"date", "20240131"},
                          {"time", "235959"}},
       ": the record of disk 42 names no export file: the VM id is not decimal digits\n"},
      {boost::json::value{{"vmid", "17"}, {"diskId", "4\n2"}, {"date", "20240131"},
                          {"time", "235959"}},
       ": the record of disk 4\\n2 names no export file: the disk id is not decimal digits\n"},
  };
  BackupModule module;
  module.conf.local_backup_path = "/srv/share";
  for (const auto& c : cases) {
    // Serializing escapes the control characters in the record, so the trace of a failing row
    // stays readable.
    SCOPED_TRACE(boost::json::serialize(c.record));
    testing::internal::CaptureStdout();
    EXPECT_EQ(module.parse_json_disk_as_local_backup_path(c.record), "");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(prefix + c.error), std::string::npos) << out;
  }
}

// The check is on shape alone, not on meaning: date 00000000 and time 000000 pass, and vm id 0077
// keeps its leading zeros in the name. Length counts every character, so "20240131" followed by a
// line break is refused as a date although its first eight characters are digits.
TEST(ExportFileName, IsMadeOnlyOfPartsOfTheExportShape) {
  const struct {
    const char* vm_id;
    const char* disk_id;
    const char* date;
    const char* time;
    const char* name;  // nullptr: refused with `fault`
    const char* fault;
  } cases[] = {
      {"17", "42", "20240131", "235959", "backup-17-42-20240131-235959.qcow2", ""},
      {"0077", "0", "00000000", "000000", "backup-0077-0-00000000-000000.qcow2", ""},
      {"", "42", "20240131", "235959", nullptr, "the VM id is not decimal digits"},
      {"-5", "42", "20240131", "235959", nullptr, "the VM id is not decimal digits"},
      {"17", "4 2", "20240131", "235959", nullptr, "the disk id is not decimal digits"},
      {"17", "42", "2024013", "235959", nullptr, "the date is not 8 decimal digits"},
      {"17", "42", "202401311", "235959", nullptr, "the date is not 8 decimal digits"},
      {"17", "42", "20240131\n", "235959", nullptr, "the date is not 8 decimal digits"},
      {"17", "42", "2024\r131", "235959", nullptr, "the date is not 8 decimal digits"},
      {"17", "42", "20240131", "23595x", nullptr, "the time is not 6 decimal digits"},
      {"17", "42", "20240131", "\n23595", nullptr, "the time is not 6 decimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vm_id) + "|" + c.disk_id + "|" + c.date + "|" + c.time);
    // A marker value shows that a refused call leaves the output name alone; an empty start value
    // could not tell "not written" from "cleared".
    std::string name = "untouched";
    std::string fault;
    EXPECT_EQ(export_files::export_file_name(c.vm_id, c.disk_id, c.date, c.time, name, fault),
              c.name != nullptr);
    EXPECT_EQ(name, c.name != nullptr ? c.name : "untouched");
    // Accepted rows carry "" here, so a success must leave fault empty as well.
    EXPECT_EQ(fault, c.fault);
  }
}

TEST(IsSameId, ComparesDecimalIdsAsNumbers) {
  // Leading zeros do not matter ("0077" is 77), but the text must consist of digits: "" is not 0,
  // and "-77" does not match even the id -77. Twenty nines do not fit in 64 bits and have to give
  // false instead of wrapping round to some other id.
  const struct {
    const char* text;
    std::int64_t id;
    bool same;
  } cases[] = {
      {"77", 77, true},         {"0077", 77, true},   {"0", 0, true},
      {"000", 0, true},         {"78", 77, false},    {"770", 77, false},
      {"", 0, false},           {"+77", 77, false},   {"77\n", 77, false},
      {"-77", -77, false},      {"9223372036854775807", 9223372036854775807, true},
      {"99999999999999999999", 77, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(export_files::is_same_id(c.text, c.id), c.same);
  }
  // Both ids must agree for a record to count as an export of the disk. A vmid stored as the JSON
  // number 77 instead of a string, or not stored at all, gives false and must not throw.
  const boost::json::object record{{"vmid", "0077"}, {"diskId", "502"}};
  EXPECT_TRUE(export_files::is_export_of(record, 77, 502));
  EXPECT_FALSE(export_files::is_export_of(record, 999999, 502));
  EXPECT_FALSE(export_files::is_export_of(record, 77, 501));
  EXPECT_FALSE(export_files::is_export_of({{"vmid", 77}, {"diskId", "502"}}, 77, 502));
  EXPECT_FALSE(export_files::is_export_of({{"diskId", "502"}}, 77, 502));
}

// move_file overwrites what is at the target, in contrast to place_file below, which refuses to.
// Choosing the wrong one of the two either loses a standing file or blocks a wanted replacement.
TEST(MoveFile, RenamesAndReplacesAnExistingTarget) {
  TempDir dir;
  const std::string source = dir.path() + "/fresh";
  const std::string target = dir.path() + "/base";
  qv_backup_test::write_file(source, "new content");
  qv_backup_test::write_file(target, "old content");
  std::string error;
  ASSERT_TRUE(export_files::move_file(source, target, error)) << error;
  EXPECT_FALSE(stdfs::exists(source));
  EXPECT_EQ(qv_backup_test::read_file(target), "new content");
}

TEST(MoveFile, MissingSourceFailsWithTheErrorText) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(export_files::move_file(dir.path() + "/none", dir.path() + "/target", error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  // A failed move must not leave an empty or partial target that could be taken for an export.
  EXPECT_FALSE(stdfs::exists(dir.path() + "/target"));
}

// A rename cannot cross file systems, so this move has to copy the content, put the copy in place
// and then remove the source. The test needs two directories on different devices and is skipped
// where there are none.
TEST(MoveFile, CopiesAcrossFileSystemsAndLeavesNoPartialFile) {
  TempDir here;
  if (!stdfs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir there("/dev/shm");
  struct stat a {}, b {};
  ASSERT_EQ(::stat(here.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(there.path().c_str(), &b), 0);
  // With equal device numbers a plain rename would succeed and the copying path would not be
  // exercised, so a pass would prove nothing.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";

  const std::string source = here.path() + "/backup-1-2-20240101-000000.qcow2";
  // 3145745 bytes: several megabytes plus an odd tail, so a copy made in power-of-two blocks also
  // has to handle a short last block.
  const std::string content(3 * 1024 * 1024 + 17, 'q');
  qv_backup_test::write_file(source, content);
  const std::string target = there.path() + "/backup-1-2-20230101-000000.qcow2";
  std::string error;
  ASSERT_TRUE(export_files::move_file(source, target, error)) << error;
  EXPECT_FALSE(stdfs::exists(source));
  EXPECT_EQ(qv_backup_test::read_file(target), content);
  // The full listing, not just a look at the target, shows that no temporary copy stays beside it.
  EXPECT_EQ(qv_backup_test::list_directory(there.path()),
            std::vector<std::string>{"backup-1-2-20230101-000000.qcow2"});

  // A copy that cannot be put in place (the target is a non-empty directory)
  // keeps the source and leaves nothing half-written beside the target.
  qv_backup_test::write_file(source, content);
  // The first move removed the source, which is why it is written again before this second
  // attempt.
  stdfs::create_directories(there.path() + "/busy/inner");
  EXPECT_FALSE(export_files::move_file(source, there.path() + "/busy", error));
  EXPECT_TRUE(stdfs::exists(source));
  EXPECT_EQ(qv_backup_test::list_directory(there.path()),
            (std::vector<std::string>{"backup-1-2-20230101-000000.qcow2", "busy"}));
}

// Stand-ins for calls that a file system refuses.
int refuse_flag(const char*, const char*) {
  // EINVAL is how Linux reports a rename flag that the file system does not support; place_file
  // has to take it as a reason to try the next way, not as the final failure.
  errno = EINVAL;
  return -1;
}
// EPERM is what link() gives on a file system without hard links. Together with refuse_flag it
// leaves the claimed name as the one remaining way.
int refuse_link(const char*, const char*) {
  errno = EPERM;
  return -1;
}

TEST(PlaceFile, NeverReplacesWhatStandsAtTheTarget) {
  // Each way that place_file takes, as the file system allows it: a rename
  // that keeps an existing target, a hard link, an exclusively created name
  // that the file is renamed onto.
  const export_files::placement_calls& real = export_files::system_placement_calls();
  // The rows fill placement_calls by position: the rename that keeps a target, the link, then the
  // plain rename. Each further row refuses one more call, which drives place_file down to its next
  // way, and all three must behave alike in the loop.
  const struct {
    const char* what;
    export_files::placement_calls calls;
  } ways[] = {
      {"rename without replacing", real},
      {"flag refused: link", {refuse_flag, real.link, real.rename}},
      {"flag and link refused: claimed name", {refuse_flag, refuse_link, real.rename}},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    TempDir dir;
    const std::string source = dir.path() + "/7.Ab12Cd";
    const std::string target = dir.path() + "/backup-100-205-20260105-031500.qcow2";
    std::string error;

    // The source does not exist yet. With the claimed name this matters most, since a target
    // created before the rename fails would otherwise stay behind as an empty file.
    EXPECT_FALSE(export_files::place_file(source, target, error, way.calls));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_FALSE(stdfs::exists(target));

    qv_backup_test::write_file(source, "this run's image");
    // The empty file is the harder case: it looks just like a name that place_file claims for
    // itself, yet it was there before and must be kept.
    for (const char* standing : {"another run's image", ""}) {
      qv_backup_test::write_file(target, standing);
      // Cleared so that text from the previous attempt cannot satisfy the searches below.
      error.clear();
      EXPECT_FALSE(export_files::place_file(source, target, error, way.calls));
      EXPECT_NE(error.find("File exists"), std::string::npos) << error;
      EXPECT_NE(error.find(target), std::string::npos) << error;
      EXPECT_EQ(qv_backup_test::read_file(target), standing);
      EXPECT_EQ(qv_backup_test::read_file(source), "this run's image");
    }

    // The same call with the same source now succeeds, which shows that the refusals above came
    // from the standing file alone.
    stdfs::remove(target);
    error.clear();
    ASSERT_TRUE(export_files::place_file(source, target, error, way.calls)) << error;
    EXPECT_EQ(error, "");
    // One name is left in the directory. For the link way this means the source name was dropped
    // after the link was made, as a hard link on its own leaves both.
    EXPECT_EQ(qv_backup_test::list_directory(dir.path()),
              std::vector<std::string>{"backup-100-205-20260105-031500.qcow2"});
    EXPECT_EQ(qv_backup_test::read_file(target), "this run's image");
  }
}

// The replaced rename plays another process that acts between the claim and the failing rename.
// Clean-up may delete the target only if it is still the very file this run created and still
// empty; the three rows cover both conditions holding, another file standing there, and the same
// file with content.
TEST(PlaceFile, FailedRenameOntoTheClaimedNameRemovesOnlyThisRunsEmptyFile) {
  const struct {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture anything and work from the
    // target path they are handed.
    int (*rename)(const char*, const char*);
    const char* left_at_target;  // nullptr: nothing
  } cases[] = {
      {"the claimed file is still there", [](const char*, const char*) {
         errno = EIO;
         return -1;
       },
       nullptr},
      // Made beside the claimed file and renamed over it, so that it never
      // gets the claimed file's inode number.
      {"another empty file took its place", [](const char*, const char* target) {
         qv_backup_test::write_file(std::string(target) + ".other", "");
         ::rename((std::string(target) + ".other").c_str(), target);
         // Set last, because the file operations above may change errno and the test looks for the
         // text of EIO.
         errno = EIO;
         return -1;
       },
       ""},
      {"a written file took its place", [](const char*, const char* target) {
         // Appending opens the claimed file itself, so its inode number stays the same and its
         // size alone shows that somebody has used it.
         std::ofstream(target, std::ios::app) << "written by another";
         errno = EIO;
         return -1;
       },
       "written by another"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string source = dir.path() + "/7.Ab12Cd";
    const std::string target = dir.path() + "/backup-100-205-20260105-031500.qcow2";
    qv_backup_test::write_file(source, "this run's image");
    std::string error;
    // Refusing the flag and the link forces the claimed name, the one way on which the replaced
    // rename runs.
    EXPECT_FALSE(export_files::place_file(source, target, error,
                                          {refuse_flag, refuse_link, c.rename}));
    EXPECT_NE(error.find("cannot rename"), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(EIO)), std::string::npos) << error;
    EXPECT_EQ(qv_backup_test::read_file(source), "this run's image");
    // nullptr and "" mean different things here: no file may remain, or an empty file must remain.
    if (c.left_at_target == nullptr) {
      EXPECT_FALSE(stdfs::exists(target));
    } else {
      EXPECT_TRUE(stdfs::is_regular_file(target));
      EXPECT_EQ(qv_backup_test::read_file(target), c.left_at_target);
    }
  }
}

// Two calls with the same prefix must give two files, so that runs sharing a prefix do not write
// into each other's image.
TEST(CreateRunFile, MakesAnEmptyPrivateFileUnderANameNoOtherCallGets) {
  TempDir dir;
  const std::string prefix = dir.path() + "/7";
  std::string first, second, error;
  ASSERT_TRUE(export_files::create_run_file(prefix, first, error)) << error;
  ASSERT_TRUE(export_files::create_run_file(prefix, second, error)) << error;
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    EXPECT_EQ(path.rfind(prefix + ".", 0), 0u) << path;
    // Seven characters are added: the dot and the six that take the place of XXXXXX, as in "7"
    // becoming "7.Ab12Cd".
    EXPECT_EQ(path.size(), prefix.size() + 7) << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_size, 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }

  // On failure the output path keeps its old value, and the error names the template with its
  // XXXXXX still in place, since no final name was ever made.
  std::string untouched = "untouched";
  EXPECT_FALSE(export_files::create_run_file(dir.path() + "/none/7", untouched, error));
  EXPECT_EQ(untouched, "untouched");
  EXPECT_NE(error.find(dir.path() + "/none/7.XXXXXX"), std::string::npos) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST(DiskFilesGuard, BlocksTheHandledSignalsForItsScope) {
  const int handled[] = {SIGINT, SIGTERM, SIGTSTP, SIGCONT};
  sigset_t mask;
  {
    // The inner block ends the guard's life before the second look at the mask. That second look
    // holds only if none of the four signals was blocked before the test began.
    export_files::disk_files_guard guard;
    // With a null set the call changes nothing and just reads the calling thread's mask, so the
    // first argument has no effect.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int sig : handled) EXPECT_TRUE(sigismember(&mask, sig)) << sig;
  }
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  for (int sig : handled) EXPECT_FALSE(sigismember(&mask, sig)) << sig;
}

TEST(DiskFilesGuardDeathTest, RealFaultInsideItIsStillAShutdown) {
  // A blocked SIGSEGV that the fault itself raises would end the process at
  // once, with no clean-up and the lock's name left behind. The fault is a
  // write to a page without access (not a null pointer, which the undefined
  // behaviour sanitizer would report first).
  const auto fault_in_guard = [] {
    BackupModule module;
    // Has to come before the fault: the exit code expected below depends on a handler answering
    // the signal.
    module.signal_handler = QvModuleSignalHandler::init(&module);
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // The guard must be alive when the next line writes. The write goes through a volatile pointer
    // so that the compiler cannot drop it as a store without effect.
    export_files::disk_files_guard guard;
    *static_cast<volatile int*>(page) = 1;
  };
  // The lambda runs in a child process. ExitedWithCode is false for a process killed by a signal,
  // so an unhandled SIGSEGV fails the test just as a wrong code does.
  EXPECT_EXIT(fault_in_guard(), testing::ExitedWithCode(17), "");
}

// ---- removal of the listed files ----

TEST(DeleteDisksFilesFromSharedDir, EmptyListWritesNothing) {
  BackupModule module;
  testing::internal::CaptureStdout();
  // Nothing listed is a success, and a silent one.
  EXPECT_EQ(module.delete_disks_files_from_shared_dir(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DeleteDisksFilesFromSharedDir, MissingFileIsAWarningAndTheRestIsRemoved) {
  TempDir dir;
  const std::string gone = dir.path() + "/gone.qcow2";
  const std::string present = dir.path() + "/present.qcow2";
  qv_backup_test::write_file(present, "x");
  BackupModule module;
  // The missing file comes first, so the removal of the second shows that the loop went on. A
  // missing file is no failure, and the result stays 0 despite two warnings.
  module.local_disk_files = {gone, present, present};
  testing::internal::CaptureStdout();
  EXPECT_EQ(module.delete_disks_files_from_shared_dir(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string warning =
      "Warning: int QvModuleDidarorUrorad::delete_disks_files_from_shared_dir(): the file ";
  EXPECT_NE(out.find(warning + gone + " does not exist. Try to remove other disks files\n"),
            std::string::npos)
      << out;
  // The same path listed twice: removed once, then reported missing.
  EXPECT_NE(out.find(warning + present + " does not exist."), std::string::npos) << out;
  EXPECT_FALSE(stdfs::exists(present));
  // The list is emptied by the call, so a second clean-up would not report the same files again.
  EXPECT_TRUE(module.local_disk_files.empty());
}

TEST(DeleteDisksFilesFromSharedDir, PartialCopyOfAnInterruptedMoveGoesToo) {
  TempDir dir;
  const std::string placed = dir.path() + "/backup-1-2-20230101-000000.qcow2";
  // The partial name is derived from the final path alone. That is why clean-up finds the leftover
  // although just the final path is listed and the final file does not exist.
  const std::string partial = export_files::partial_copy_name(placed);
  // The partial copy has to share the target's directory, so that the last step of a move is a
  // rename within one file system.
  EXPECT_EQ(stdfs::path(partial).parent_path(), stdfs::path(dir.path()));
  qv_backup_test::write_file(partial, "half a copy");
  BackupModule module;
  module.local_disk_files = {placed};
  testing::internal::CaptureStdout();
  module.delete_disks_files_from_shared_dir();
  // The text is not checked, but the capture has to be ended before another test can start one.
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(qv_backup_test::list_directory(dir.path()).empty());
}

TEST(DeleteDisksFilesFromSharedDir, FailedRemovalStillTriesTheOtherFiles) {
  TempDir dir;
  const std::string stubborn = dir.path() + "/stubborn";
  // A directory with something in it cannot be removed by a plain remove, whatever rights the test
  // runs with, which makes it a dependable failure.
  stdfs::create_directories(stubborn + "/inner");
  const std::string after = dir.path() + "/after.qcow2";
  qv_backup_test::write_file(after, "x");
  BackupModule module;
  module.local_disk_files = {stubborn, after};
  testing::internal::CaptureStdout();
  // One failed removal makes the result 1 even though the file after it is deleted.
  EXPECT_EQ(module.delete_disks_files_from_shared_dir(), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error: int QvModuleDidarorUrorad::delete_disks_files_from_shared_dir(): "
                     "filesystem error: "),
            std::string::npos)
      << out;
  EXPECT_FALSE(stdfs::exists(after));
  // The path that could not be removed is dropped from the list too, so a later call does not try
  // it again.
  EXPECT_TRUE(module.local_disk_files.empty());
}

}  // namespace
