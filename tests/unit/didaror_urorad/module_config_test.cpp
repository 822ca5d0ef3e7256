// The module configuration file, the special parameters and the restore
// parameter listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/install_root.h"
#include "module_framework/signal_handler.h"
#include "tests/unit/didaror_urorad/curl_api_helpers.h"
#include "tests/unit/didaror_urorad/didaror_module_helpers.h"

namespace didaror_module_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Signature text that the expected log lines carry after the level word. Lines are compared whole,
// so it has to match the logged text character for character.
const std::string kSig = "virtual bool QvModuleDidarorUrorad::load_module_config()";

// Writes a configuration text under a scoped install root, loads it and lets a test look at
// module.conf and the captured log. Members are built in the order declared, so root and log exist
// before module is constructed and outlive it.
class ModuleConfigTest : public ::testing::Test {
 protected:
  bool load(const std::string& text) {
    root.write_module_config(text);
    return module.load_module_config();
  }

  ScopedModuleRoot root;
  curlapi_test::LogCapture log;
  ModuleUnderTest module;
};

TEST_F(ModuleConfigTest, ReadsEveryKeyWithTheFilesSpacingRules) {
  ASSERT_TRUE(load(
      "# platform\n"
      "url\thttps://cloud.example/api\r\n"
      "login_url    https://sso.example\n"
      "  client_id qv-client  \n"
      "client_secret a  b#c\n"
      "ca_info /etc/ssl/ca.pem\n"
      "timeout 30\n"
      "enable_ssl no\n"
      "hypervisor_backup_path /srv/back\tups\n"
      "local_backup_path /mnt/backups\n"
      "backup_disk_timeout 15min\n"
      "restore_disk_timeout 7\n"
      "\n"
      "   # indented comment\n"
      "url https://second.example/api\n"
      "curl_verbose"));
  // Tabs and runs of blanks separate a key from its value; blanks around a line and a trailing
  // carriage return are dropped.
  const de_conf& c = module.conf;
  EXPECT_EQ(c.url, "https://second.example/api");  // a repeated key overrides
  EXPECT_EQ(c.login_url, "https://sso.example");
  EXPECT_EQ(c.client_id, "qv-client");
  // Inside a value a run of blanks shrinks to one, and a # in the middle of a line opens no
  // comment.
  EXPECT_EQ(c.client_secret, "a b#c");
  EXPECT_EQ(c.ca_info, "/etc/ssl/ca.pem");
  EXPECT_EQ(c.timeout, 30);
  EXPECT_FALSE(c.enable_ssl);
  EXPECT_EQ(c.hypervisor_backup_path, "/srv/back ups");
  EXPECT_EQ(c.local_backup_path, "/mnt/backups");
  // Written as 15min: the leading digits are read and the rest is ignored.
  EXPECT_EQ(c.backup_disk_timeout, 15);
  EXPECT_EQ(c.restore_disk_timeout, 7);
  // The key stands without a value on a last line that has no line feed.
  EXPECT_TRUE(c.curl_verbose);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(ModuleConfigTest, SingleLinesAndWhatTheyLog) {
  struct Case {
    std::string line;
    std::string field;  // "url", "verbose", "backup", "restore", "ssl"
    std::string value;  // expected value of that field as text
    std::vector<std::string> log;
  };
  const std::string warn = "Warning: " + kSig;
  // A url without a value counts as an unknown entry, and so does URL in capitals. curl_verbose
  // ends up on even when no or _on follows it. The disk timeouts fall back to 10 for backup and 5
  // for restore when the number is zero, negative, unreadable or, like 99999999999, too large for
  // a 32-bit int, while 15abc still gives 15.
  const Case cases[] = {
      {"url", "url", "", {"Error: " + kSig + ": unknown entry in config file: url\n"}},
      {"url    ", "url", "", {"Error: " + kSig + ": unknown entry in config file: url\n"}},
      {"URL https://x", "url", "", {"Error: " + kSig + ": unknown entry in config file: URL https://x\n"}},
      {"curl_verbose no", "verbose", "1", {}},
      {"curl_verbose_on", "verbose", "1", {}},
      {"enable_ssl false", "ssl", "0", {}},
      {"enable_ssl yes", "ssl", "1", {}},
      {"backup_disk_timeout 0", "backup", "10",
       {warn + ": Provided backup disk timeout equal or less than 0. Using the default backup disk timeout\n"}},
      {"backup_disk_timeout abc", "backup", "10",
       {warn + ": Provided backup disk timeout is incorrect. Using the default backup disk timeout\n"}},
      {"restore_disk_timeout -3", "restore", "5",
       {warn + ": Provided restore disk timeout equal or less than 0. Using the default restore disk timeout\n"}},
      {"restore_disk_timeout xyz", "restore", "5",
       {warn + ": Provided restore disk timeout is incorrect. Using the default restore disk timeout\n"}},
      {"restore_disk_timeout 99999999999", "restore", "5",
       {warn + ": Provided restore disk timeout is incorrect. Using the default restore disk timeout\n"}},
      {"restore_disk_timeout 15abc", "restore", "15", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    // A fresh conf keeps the value of one case from passing as the result of the next.
    module.conf = de_conf();
    module.conf.enable_ssl = c.value != "1";  // so that a change shows
    // Unknown entries and bad disk timeouts are only logged; the load as a whole still succeeds.
    EXPECT_TRUE(load(c.line + "\n"));
    std::string actual;
    if (c.field == "url") actual = module.conf.url;
    if (c.field == "verbose") actual = module.conf.curl_verbose ? "1" : "0";
    if (c.field == "ssl") actual = module.conf.enable_ssl ? "1" : "0";
    if (c.field == "backup") actual = std::to_string(module.conf.backup_disk_timeout);
    if (c.field == "restore") actual = std::to_string(module.conf.restore_disk_timeout);
    EXPECT_EQ(actual, c.value);
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST_F(ModuleConfigTest, UnknownEnableSslValueStopsReadingAndFails) {
  // Lines take effect in order: url is stored before the bad line is met, and login_url after it
  // is not reached. YES is refused although yes is accepted.
  EXPECT_FALSE(load("url https://a\nenable_ssl YES\nlogin_url https://b\n"));
  EXPECT_EQ(module.conf.url, "https://a");
  EXPECT_EQ(module.conf.login_url, "");
  EXPECT_TRUE(module.conf.enable_ssl);
  EXPECT_THAT(log.lines(), ElementsAre("Error: " + kSig + ": unknown enable_ssl  option value: YES\n"));
}

TEST_F(ModuleConfigTest, MalformedTimeoutLeavesTheHookAsStandardException) {
  // Unlike the disk timeouts, a bad timeout is not replaced by a default: the conversion error
  // leaves load_module_config. abc has no digits, and 99999999999 is above the int maximum of
  // 2147483647.
  EXPECT_THROW(load("timeout abc\n"), std::invalid_argument);
  EXPECT_THROW(load("timeout 99999999999\n"), std::out_of_range);
}

TEST_F(ModuleConfigTest, MissingOrUnreadableFileFailsNamingThePath) {
  const std::string path = qv_install_root::module_config_file();
  // Called directly rather than through load, so no configuration file has been written.
  EXPECT_FALSE(module.load_module_config());
  EXPECT_THAT(log.lines(), ElementsAre("Error: " + kSig + ": failed to open config file: " + path + "\n"));

  // A directory opens for reading, but reading it fails at once.
  log.clear();
  ASSERT_TRUE(std::filesystem::create_directory(path));
  EXPECT_FALSE(module.load_module_config());
  std::filesystem::remove(path);
  EXPECT_THAT(log.lines(), ElementsAre("Error: " + kSig + ": failed to open config file: " + path + "\n"));
}

TEST_F(ModuleConfigTest, MisspeltSecretLineIsLoggedWithoutItsValue) {
  // Both misspelt keys are logged as unknown, with the value masked whether a blank or an equals
  // sign comes before it. The correctly spelt first line still takes effect.
  EXPECT_TRUE(load("client_secret right-one\nClient_Secret hunter2\nclient-secret=hunter2\n"));
  EXPECT_EQ(module.conf.client_secret, "right-one");
  EXPECT_THAT(log.lines(), ElementsAre("Error: " + kSig + ": unknown entry in config file: Client_Secret ****\n",
                                       "Error: " + kSig + ": unknown entry in config file: client-secret ****\n"));
  for (const std::string& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("hunter2")));
}

TEST(SpecialParametersTest, OverrideSettingsForTheOperation) {
  struct Case {
    QvModuleMode mode;
    std::map<std::string, std::string> params;
    bool to_original;
    std::string local;
    std::string hypervisor;
  };
  // yes and t switch restore_to_original_vm on, YES and 1 do not, and in Backup mode it stays
  // false. The path parameters replace the configured paths in Backup mode too; an empty one
  // leaves /cfg/local in place.
  const Case cases[] = {
      {QvModuleMode::Restore, {{"restore_to_original_vm", "yes"}}, true, "/cfg/local", "/cfg/hyp"},
      {QvModuleMode::ApplyReplica, {{"restore_to_original_vm", "t"}}, true, "/cfg/local", "/cfg/hyp"},
      {QvModuleMode::Restore, {{"restore_to_original_vm", "YES"}}, false, "/cfg/local", "/cfg/hyp"},
      {QvModuleMode::Restore, {{"restore_to_original_vm", "1"}}, false, "/cfg/local", "/cfg/hyp"},
      {QvModuleMode::Backup, {{"restore_to_original_vm", "true"}}, false, "/cfg/local", "/cfg/hyp"},
      {QvModuleMode::Backup, {{"local_backup_path", "/l"}, {"hypervisor_backup_path", "/h"}}, false, "/l", "/h"},
      {QvModuleMode::Restore, {{"local_backup_path", ""}}, false, "/cfg/local", "/cfg/hyp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Built anew for each case because before_restore writes into conf and module_conf.
    ModuleUnderTest module(c.mode);
    module.conf.local_backup_path = "/cfg/local";
    module.conf.hypervisor_backup_path = "/cfg/hyp";
    module.custom_params = c.params;
    EXPECT_TRUE(module.before_restore());
    EXPECT_EQ(module.module_conf.restore_to_original_vm, c.to_original);
    EXPECT_EQ(module.conf.local_backup_path, c.local);
    EXPECT_EQ(module.conf.hypervisor_backup_path, c.hypervisor);
  }
}

TEST(RestoreParametersTest, ListsThreeParameters) {
  ModuleUnderTest module;
  ::testing::internal::CaptureStdout();
  module.list_restore_parameters();
  // The text between the colons after the type is false for the first parameter and empty for the
  // two paths. The comparison is exact, down to the closing colon of the first line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "restore_to_original_vm: bool :false:Invoke this option to restore backuped disks to original VM:\n"
            "local_backup_path: string ::Provide local_backup_path where backups would be stored. This field "
            "overrides the local_backup_path setting from the config file.\n"
            "hypervisor_backup_path: string ::Provide hypervisor_backup_path where backups would be stored. This "
            "field overrides the hypervisor_backup_path setting from the config file.\n");
}

}  // namespace
}  // namespace didaror_module_test
