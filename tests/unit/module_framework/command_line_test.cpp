/*
 * Feeds argument lists to parse_module_options() and checks its result, the mode, the printed text
 * and the option fields. One table covers the accepted modes and the refusals; the tests after it
 * look at field values, adjusted values, the JSON resource list, the usage text and init(), which
 * must set up signal handling before it parses. A parse writes into the module itself, so each one
 * is given a new object. parse() builds the argv array and captures standard output, where both
 * log lines and usage text are expected.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/unit/module_framework/test_module_helpers.h"

using M = QvModuleMode;
using qv_test::TestModule;

namespace {

struct ParseResult {
  bool ok;
  std::string out;  // standard output, log lines included
};

// Parses "prog" + `args` into `module`'s own options.
ParseResult parse(TestModule& module, const std::vector<std::string>& args) {
  // The first word is the program's name; it comes back in program_name and in the usage text.
  std::vector<std::string> words{"/usr/bin/prog"};
  words.insert(words.end(), args.begin(), args.end());
  // The pointers lead into the strings of words, so words must be complete before the first one is
  // taken: adding a string later could move the others.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  // As for main(), the closing null pointer is not counted: for {"-b", "x"} argc is 3 and argv has
  // four entries.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  const bool ok = module.parse_module_options(static_cast<int>(words.size()), argv.data(),
                                              module.options_);
  return {ok, testing::internal::GetCapturedStdout()};
}

// One argument list and its outcome. In refused rows mode is not looked at. An empty message is a
// check too: the output may then not hold "Error" anywhere, so a row with ok false and "" is a
// refusal without an error line.
struct Case {
  std::vector<std::string> args;
  bool ok;
  M mode;                // checked when ok
  std::string message;   // a text the output must hold ("" = no Error line at all)
};

// Several options change their meaning beside an operation. Alone, -1, -2, -a and --autonomous are
// queries; with -b they set the backup type, archiving or autonomous mode. Combinations count as
// well: -a is accepted with -1 and refused with -2, -s is refused while the type is full, which is
// the default, and -T needs a media server. A second mode, such as -V beside -b, is refused, and
// so is -b given twice.
const Case kCases[] = {
    // Mode options and their single choice.
    {{"-V"}, true, M::Version, ""},
    {{"-c"}, true, M::ListHeaders, ""},
    {{"-L"}, true, M::ListAllResourcesWithHeaders, ""},
    {{"--show-backup-options"}, true, M::ShowBackupOptions, ""},
    {{"--show-module-properties"}, true, M::ShowModuleProperties, ""},
    {{"-t"}, true, M::CheckClient, ""},
    {{"-l"}, true, M::ListAllResources, ""},
    {{"-1"}, true, M::BackupTypeQuery, ""},
    {{"-2"}, true, M::BackupTypeQuery, ""},
    {{"-D"}, true, M::DedupQuery, ""},
    {{"-a"}, true, M::ArchivingQuery, ""},
    {{"--autonomous"}, true, M::AutonomousQuery, ""},
    {{"-o"}, true, M::RestoreParameters, ""},
    {{"-1", "-2"}, false, M::NoMode, ""},
    {{"-V", "-b", "x"}, false, M::NoMode, ""},
    {{"-V", "-o"}, false, M::NoMode, ""},
    {{"-r", "1", "-R", "2"}, false, M::NoMode, ""},
    // Operation options.
    {{"-b", "x"}, true, M::Backup, ""},
    {{"-A", "x", "-2"}, true, M::CreateReplica, ""},
    {{"-r", "id", "-f", "list"}, true, M::Restore, ""},
    {{"-R", "id", "-d", "dir"}, true, M::ApplyReplica, ""},
    {{"-b", ""}, false, M::NoMode, "Error: Resource is empty\n"},
    {{"-A", ""}, false, M::NoMode, "Error: Resource is empty\n"},
    {{"-B", ""}, false, M::NoMode,
     "bool QvModuleUniversal::parse_module_options(int, char**, QvModuleOptions&): resource is empty"},
    {{"-B", "/nonexistent/list.json"}, false, M::NoMode,
     "bool QvModuleUniversal::parse_module_options(int, char**, QvModuleOptions&): can't parse json "
     "file: /nonexistent/list.json"},
    {{"-r", ""}, false, M::NoMode, "Error: Record ID is empty\n"},
    {{"-R", ""}, false, M::NoMode, "Error: Record ID is empty\n"},
    // Autonomous mode and the media server.
    {{"-b", "x", "-m", "m", "--autonomous"}, false, M::NoMode,
     "Can't use media server with autonomous mode"},
    {{"-b", "x", "--autonomous", "-T", "t"}, false, M::NoMode,
     "Can't use a media server with autonomous mode"},
    {{"-b", "x", "-T", "t"}, false, M::NoMode, "You must define media-server before task ID"},
    {{"-b", "x", "-m", "m", "-T", "t"}, true, M::Backup, ""},
    {{"-l", "--autonomous"}, false, M::NoMode, ""},
    // Modifiers outside the modes that take them.
    {{"-l", "-z", "3"}, false, M::NoMode, ""},
    {{"-l", "-e", "a:b"}, false, M::NoMode, ""},
    {{"-l", "-d", "dir"}, false, M::NoMode, ""},
    {{"-l", "-m", "m"}, false, M::NoMode, ""},
    {{"-r", "id", "-j"}, false, M::NoMode, ""},
    {{"-r", "id", "-n", "name"}, false, M::NoMode, ""},
    {{"-r", "id", "-s", "snap"}, false, M::NoMode, ""},
    {{"-2", "-b", "x", "-a"}, false, M::NoMode, ""},
    {{"-b", "x", "-o"}, false, M::NoMode, ""},
    {{"-b", "x", "-s", "y"}, false, M::NoMode, "Reference snapshot cannot be defined for full backup."},
    {{"-b", "x", "-f", "list"}, false, M::NoMode,
     "Error: The '-r' option must also be specified for granular restore\n"},
    // Accepted everywhere.
    {{"-D", "-C", "c", "-k", "k", "-i", "i", "-M", "m", "-p", "2", "-G", "7"}, true, M::DedupQuery, ""},
    {{"-r", "id", "--dgst"}, true, M::Restore, ""},
    // Parser errors.
    {{"--no-such-option"}, false, M::NoMode,
     "bool QvModuleUniversal::parse_module_options(int, char**, QvModuleOptions&): "},
    {{"-b"}, false, M::NoMode, "bool QvModuleUniversal::parse_module_options(int, char**, QvModuleOptions&): "},
    {{"-b", "x", "-z", "many"}, false, M::NoMode,
     "bool QvModuleUniversal::parse_module_options(int, char**, QvModuleOptions&): "},
    {{"-b", "x", "-b", "y"}, false, M::NoMode,
     "bool QvModuleUniversal::parse_module_options(int, char**, QvModuleOptions&): "},
    {{"-b", "x", "-e", "qvd_hash_length:abc"}, false, M::NoMode,
     "bool QvModuleUniversal::parse_module_options(int, char**, QvModuleOptions&): stoi\n"},
};

// Makes the label of a table row. The brackets keep empty arguments visible: {"-b", ""} becomes
// "[-b] [] ".
std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "] ";
  return s;
}

}  // namespace

TEST(ParseModuleOptions, ModesAndRefusals) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(join(c.args));
    // A mode or field left by the row before would otherwise count as a second choice or hide a
    // missing one.
    TestModule module;
    const ParseResult r = parse(module, c.args);
    EXPECT_EQ(r.ok, c.ok) << r.out;
    if (c.ok) {
      EXPECT_EQ(module.options_.mode, c.mode);
    }
    // Empty texts need their own branch, since find("") succeeds on any output and would check
    // nothing.
    if (c.message.empty()) {
      EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
  }
}

TEST(ParseModuleOptions, FieldsOfABackup) {
  TestModule module;
  // -s stands before -b and -2 here and is still accepted, so the check of the reference against
  // the backup type doesn't depend on -2 having been read first. The fields below mean nothing
  // after a refusal, hence ASSERT.
  ASSERT_TRUE(parse(module, {"-n", "arch", "-s", "ref", "-b", "vm1", "-2", "-d", "/w", "-m", "ms",
                             "-T", "42", "-z", "3", "-j", "--dgst", "-e", "qvd_block_size:4096,x:y",
                             "-p", "4", "-C", "c", "-k", "kf"})
                  .ok);
  const QvModuleOptions& o = module.options_;
  EXPECT_EQ(o.mode, M::Backup);
  EXPECT_EQ(o.backup_type, 2u);
  EXPECT_EQ(o.resource, "vm1");
  EXPECT_EQ(o.archive_name, "arch");
  EXPECT_EQ(o.reference_snapshot, "ref");
  // For a backup, -d is the work directory; the test below shows it as the destination of a
  // replica.
  EXPECT_EQ(o.tmp_operation_directory, "/w");
  EXPECT_EQ(o.media_server, "ms");
  EXPECT_EQ(o.task_id, "42");
  EXPECT_EQ(o.compress_type, 3);
  EXPECT_TRUE(o.local_restrictions);
  EXPECT_TRUE(o.dgst);
  EXPECT_EQ(o.parallelism, 4u);
  EXPECT_EQ(o.crypto, "c");
  EXPECT_EQ(o.key_file, "kf");
  EXPECT_EQ(o.program_name, "/usr/bin/prog");
  // The module parameters are parsed as the last step.
  EXPECT_EQ(module.qvd_block_size, 4096u);
  // The one -e value holds two pairs split at the comma: qvd_block_size is a name the module knows
  // and sets its member, x is not and lands in custom_params.
  EXPECT_EQ(module.custom_params.at("x"), "y");
  // The hook runs once per parse, not once per pair.
  EXPECT_EQ(module.custom_parameter_loads, 1);
}

TEST(ParseModuleOptions, ValueAdjustmentsAndSideEffects) {
  {
    TestModule module;
    ASSERT_TRUE(parse(module, {"-b", "x", "-z", "9"}).ok);
    // A number out of range is no error: 9 becomes 1, while 3 is kept in the test above. Text such
    // as "many" is refused by the parser.
    EXPECT_EQ(module.options_.compress_type, 1);
    // Without -1 or -2 the backup is of type 1, a full one.
    EXPECT_EQ(module.options_.backup_type, 1u);
  }
  {
    TestModule module;
    ASSERT_TRUE(parse(module, {"-r", "id", "--dgst", "--autonomous"}).ok);
    EXPECT_FALSE(module.options_.dgst);  // ignored outside the backup modes
    EXPECT_TRUE(module.options_.autonomous);
  }
  {
    TestModule module;
    ASSERT_TRUE(parse(module, {"-R", "id", "-d", "/dest"}).ok);
    EXPECT_EQ(module.options_.destination_resource, "/dest");
    EXPECT_EQ(module.options_.record_id, "id");
  }
  {
    TestModule module;
    const ParseResult r = parse(module, {"-1", "-b", "x", "-a"});
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(module.options_.archiving);
    // The warning must be the whole output, so it is compared for equality, not searched for.
    EXPECT_EQ(r.out,
              "Archiving mode: the module '/usr/bin/prog' will delete the resource after the task "
              "is completed\n");
  }
}

TEST(ParseModuleOptions, ResourceListFile) {
  qv_test::TempDir dir;
  const std::string file = dir.path() + "/list.json";
  // The file must exist before the parse, which reads it at once; a missing one makes -B fail.
  qv_test::write_file(file, R"([{"path": "/a"}, {"path": "/b"}])");
  TestModule module;
  ASSERT_TRUE(parse(module, {"-B", file}).ok);
  EXPECT_EQ(module.options_.mode, M::BackupList);
  // resource keeps the name of the JSON file; the resources themselves are in resource_list, in
  // the order of the file.
  EXPECT_EQ(module.options_.resource, file);
  EXPECT_EQ(module.options_.resource_list.paths, (std::vector<std::string>{"/a", "/b"}));
}

TEST(ParseModuleOptions, NoArgumentAndHelpPrintTheUsage) {
  {
    TestModule module;
    const ParseResult r = parse(module, {});
    EXPECT_FALSE(r.ok);
    // rfind() with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(r.out.rfind("This utility is a part of Qorvane project\nVersion: 2.0.cd9d4a7\n"
                          "Usage: /usr/bin/prog\n",
                          0),
              0u);
    // The option descriptions come only with -h; an empty command line gets the short usage and a
    // false result.
    EXPECT_EQ(r.out.find("Options description"), std::string::npos);
  }
  {
    TestModule module;
    const ParseResult r = parse(module, {"-b", "x", "-h"});
    EXPECT_TRUE(r.ok);
    // Help counts as success, yet no mode is set, although -b was given as well. A caller that
    // gets true must still look at the mode.
    EXPECT_EQ(module.options_.mode, M::NoMode);
    EXPECT_EQ(r.out.rfind("This utility is a part of Qorvane project\n", 0), 0u);
    EXPECT_NE(r.out.find("Options description:\n  -h [ --help ]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  --dgst                                generate signature for backup\n"),
              std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
  }
}

TEST(Init, InstallsTheSignalHandlingBeforeParsing) {
  // The parse ends with the custom parameter hook: it looks at SIGTERM's
  // action at that moment.
  class WatchingModule : public TestModule {
   public:
    void load_custom_module_parameters() override {
      struct sigaction action {};
      // A null new action makes sigaction() report the current one without changing it.
      sigaction(SIGTERM, nullptr, &action);
      handled_during_parse = action.sa_handler != SIG_DFL;
    }
    bool handled_during_parse = false;
  };
  struct sigaction before {};
  sigaction(SIGTERM, nullptr, &before);
  // If an earlier test in this process had left a handler, the hook would see that one and prove
  // nothing about init(), so the default action is required here.
  ASSERT_EQ(before.sa_handler, SIG_DFL);

  WatchingModule module;
  // argv takes pointers to writable characters, which string literals are not; the named strings
  // also outlive the call.
  std::string prog = "prog";
  std::string flag = "-D";
  char* argv[] = {prog.data(), flag.data(), nullptr};
  EXPECT_TRUE(module.init(2, argv));
  EXPECT_TRUE(module.handled_during_parse);
  EXPECT_NE(module.signal_handler, nullptr);
  EXPECT_EQ(module.options_.mode, M::DedupQuery);
}
