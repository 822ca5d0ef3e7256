/*
 * Pins the texts that a module prints or returns: the usage message, the property list, the names
 * of compression types and the parts of a full version string. The printing methods write to
 * standard output, so their tests capture it around the call and compare the text down to its
 * blanks. Usage output is the common text followed by whatever the usage_custom hook prints. A
 * change of wording in the module therefore has to be made here as well.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/unit/module_framework/test_module_helpers.h"

namespace {

using qv_test::TestModule;

// The usage text as the backup client and its operators know it, with its
// odd brackets and blanks.
const char* const kExpectedUsage =
    "This utility is a part of Qorvane project\n"
    "Version: 2.0.cd9d4a7\n"
    "Usage: /opt/x/qv_module\n"
    "       -V (show version)\n"
    "       -1 (Full backup supported? It returns 0 if yes)\n"
    "       -2 (Incremental or differential backup supported? It returns 0 if yes)\n"
    "       -D (Is client-side deduplication supported? It returns 0 if yes\n"
    "       -a (Does module support archiving? It returns 0 if yes\n"
    "       -h (this message)\n"
    "       -c (list header labels if module is not browsable)\n"
    "       -l (list all resources at this client without headers if module is not browsable)\n"
    "       -L (list all resources at this client with headers if module is not browsable)\n"
    "       -1 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory  [ -m media_server -T task_id | --autonomous ]-n archive_name [ -z compress_type ] [ -j ] [ -p parallelism ] [ -a ] (create full backup or make archiving with -a option )\n"
    "       -2 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server -T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p parallelism ] (create incremental or differential backup)\n"
    "       -r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k key_file ] [ -p parallelism ] -d destination_directory [ -i archive_to_patch ] (restore record ID)\n"
    "       -t (check the ability to run the module on this client)\n"
    "       --show-backup-options (show supported module special backup options)\n"
    "       --show-module-properties\n"
    "       -o (List restore options)\n"
    "       --autonomous (Autonomous mode supported? It returns 0 if yes)\n"
    "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best\n"
    "       Remote replication: \n"
    "       -A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d tmp_operation_directory -m media_server -T task_id -n archive_name [ -p parallelism ] (create replica) \n"
    "       -R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d destination_resource -m media_server [ -p parallelism ] (apply remote replica)\n"
    ;

// Prints a known line from the hook, so the test can see that usage() calls it and that its text
// comes after the common part.
class CustomUsageModule : public TestModule {
 public:
  void usage_custom() override { std::cout << "custom part\n"; }
};

TEST(ModuleTexts, UsageIsExact) {
  CustomUsageModule m;
  testing::internal::CaptureStdout();
  // The path given here is printed after "Usage:", and kExpectedUsage holds the same path, so the
  // two must change together.
  m.usage("/opt/x/qv_module");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kExpectedUsage) + "custom part\n");
}

TEST(ModuleTexts, ModulePropertiesFollowTheCapabilityFlags) {
  TestModule m;
  m.options_.single_operation_per_resource = true;
  m.options_.autonomous_supported = true;
  m.options_.incremental_supported = true;
  m.options_.dedup_supported = true;
  m.options_.archiving_supported = true;
  testing::internal::CaptureStdout();
  m.module_properties();
  // No restriction list path was set, so the output ends with the blank after the last colon and
  // has no line end.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Module properties:\n"
            "\n"
            "Only one data source backup operation is allowed at one time       : true\n"
            "Does the module support working in the client's autonomous mode    : true\n"
            "Does the module support incremental or differential backup         : true\n"
            "Does this module support deduplication                             : true\n"
            "Does this module support archiving                                 : true\n"
            "Location of the restriction list                                   : ");

  // With deduplication as the one flag set, its line reads true while archiving and autonomous
  // mode read false, which shows that the lines do not share a value.
  TestModule plain;
  plain.options_.dedup_supported = true;
  plain.options_.restriction_list_path = "/etc/r";
  testing::internal::CaptureStdout();
  plain.module_properties();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("archiving                                 : false\n"), std::string::npos);
  EXPECT_NE(out.find("deduplication                             : true\n"), std::string::npos);
  EXPECT_NE(out.find("autonomous mode    : false\n"), std::string::npos);
  // The path closes the output without a line end, so the tail is compared; a plain search would
  // miss extra text after it.
  const std::string last_line =
      "\nLocation of the restriction list                                   : /etc/r";
  // Must stop the test on failure: with a shorter output the unsigned subtraction below would
  // wrap, and substr would throw std::out_of_range.
  ASSERT_GE(out.size(), last_line.size());
  EXPECT_EQ(out.substr(out.size() - last_line.size()), last_line);
}

// The values 1 to 4 have names. Their neighbours 0 and 5 and the largest 32-bit unsigned value
// give a message that ends in the number, printed as unsigned: a signed print would show the last
// one as -1.
TEST(ModuleTexts, CompressionNames) {
  const struct {
    unsigned value;
    const char* name;
  } cases[] = {{1, "None"},
               {2, "fast"},
               {3, "optimal"},
               {4, "best"},
               {0, "Wrong or deprecated compression type: 0"},
               {5, "Wrong or deprecated compression type: 5"},
               {4294967295u, "Wrong or deprecated compression type: 4294967295"}};
  TestModule m;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(m.compress_mode_str(c.value), c.name);
  }
}

// The string is cut at its dots: the first two pieces, joined by a dot, become the version, the
// third becomes the build, and the rest is ignored. A missing piece counts as empty in the
// version, so "2" gives "2." and the empty string gives ".". The result is 0 even for such
// incomplete input, so a caller cannot detect it from the return value.
TEST(ModuleTexts, SplitFullVersion) {
  const struct {
    const char* full;
    const char* version;
    const char* build;  // "old" when left untouched
  } cases[] = {
      {"2.0.cd9d4a7", "2.0", "cd9d4a7"},
      {"2.0.cd9d4a7.extra", "2.0", "cd9d4a7"},
      {"2.0", "2.0", "old"},
      {"2", "2.", "old"},
      {"", ".", "old"},
      {"..", ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    // Both start with marker values to show what the call writes. The version is replaced in each
    // case; the build keeps "old" when the string has no third piece, but ".." does empty it.
    std::string version = "x";
    std::string build = "old";
    EXPECT_EQ(split_full_version(c.full, version, build), 0);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(build, c.build);
  }
}

}  // namespace
