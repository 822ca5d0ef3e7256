/*
 * Checks how a module turns the comma-separated key:value string in options_.module_params into
 * framework members and the custom_params map. The table test pairs each input with the members
 * expected after parsing; the initializers of ParamCase are the values a fresh module keeps, so a
 * case states just what its input changes. Further tests cover a token without a separator, a
 * number that cannot be converted, and lookup of parsed values through find_special_param. Results
 * stay in the module object, so the loops build a new TestModule for each input.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "tests/unit/module_framework/test_module_helpers.h"

namespace {

using qv_test::TestModule;

struct ParamCase {
  ParamCase(const char* p) : params(p) {}  // NOLINT: implicit, so cases read as data

  std::string params;
  // Expected members after parsing.
  std::string hash_algorithm = "sha2";
  int hash_length = 256;
  std::uint32_t block_size = 16384;
  bool file_list = false;
  bool numeric_owner = false;
  bool last = false;
  std::string tmp_catalog;
  bool without_deployment = false;
  std::map<std::string, std::string> custom;
};

TEST(ModuleParameters, TokensSetFrameworkMembersAndCustomParams) {
  std::vector<ParamCase> cases;
  cases.push_back({""});
  {
    // Empty tokens, here between the two commas and after the last one, are dropped and leave no
    // custom entry.
    ParamCase c{"a:1,,b:2,"};
    c.custom = {{"a", "1"}, {"b", "2"}};
    cases.push_back(c);
  }
  {
    ParamCase c{"nocolon,a:1"};
    c.custom = {{"a", "1"}};
    cases.push_back(c);
  }
  {
    // The blank before 512 is harmless, since the number conversion skips leading white space.
    ParamCase c{"qvd_hash_algorithm:sha3,qvd_hash_length: 512,tmp_catalog:/c,numeric_owner:t"};
    c.hash_algorithm = "sha3";
    c.hash_length = 512;
    c.tmp_catalog = "/c";
    c.numeric_owner = true;
    cases.push_back(c);
  }
  {
    ParamCase c{"qvd_block_size:4096k"};
    // Conversion stops at the first character that is not a digit, so the k is ignored and does
    // not scale the value.
    c.block_size = 4096;
    cases.push_back(c);
  }
  {
    ParamCase c{"qvd_block_size:-1"};
    // -1 wraps in the 32-bit unsigned member to 2^32 - 1 = 4294967295 and raises no error.
    c.block_size = 4294967295u;
    cases.push_back(c);
  }
  {
    ParamCase c{"file_list:true"};
    c.file_list = true;
    cases.push_back(c);
  }
  {
    ParamCase c{"file_list:t"};
    c.file_list = true;
    cases.push_back(c);
  }
  // These values leave file_list false, yet the key still belongs to the framework, so
  // custom_params stays empty.
  cases.push_back({"file_list:TRUE"});
  cases.push_back({"file_list:yes"});
  cases.push_back({"file_list:"});
  cases.push_back({"file_list:true,file_list:no"});  // a framework key: the later value wins
  // Unlike file_list and numeric_owner, last does not accept the short form t.
  cases.push_back({"last:t"});
  {
    ParamCase c{"last:true"};
    c.last = true;
    cases.push_back(c);
  }
  {
    ParamCase c{"without_deployment_restore:yes,without_deployment_restore:no"};
    // The first yes sets the member and the later no does not clear it, unlike a repeated
    // file_list.
    c.without_deployment = true;
    cases.push_back(c);
  }
  {
    ParamCase c{"local_backup_path:/mnt/a:b,hypervisor_backup_path:"};
    // A token is split at its first colon, so the value /mnt/a:b keeps its own; an empty value is
    // stored all the same.
    c.custom = {{"local_backup_path", "/mnt/a:b"}, {"hypervisor_backup_path", ""}};
    cases.push_back(c);
  }
  {
    ParamCase c{"x:first,x:second,:empty_key"};  // a custom key: the first value stays
    c.custom = {{"x", "first"}, {"", "empty_key"}};
    cases.push_back(c);
  }

  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.params);
    TestModule m;
    m.options_.module_params = c.params;
    testing::internal::CaptureStdout();
    m.parce_param_string();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.qvd_hash_algorithm, c.hash_algorithm);
    EXPECT_EQ(m.qvd_hash_length, c.hash_length);
    EXPECT_EQ(m.qvd_block_size, c.block_size);
    EXPECT_EQ(m.file_list, c.file_list);
    EXPECT_EQ(m.numeric_owner, c.numeric_owner);
    EXPECT_EQ(m.last, c.last);
    EXPECT_EQ(m.tmp_catalog, c.tmp_catalog);
    EXPECT_EQ(m.without_deployment_restore, c.without_deployment);
    EXPECT_EQ(m.custom_params, c.custom);
    // The custom loading step runs once per parse, even for the empty string.
    EXPECT_EQ(m.custom_parameter_loads, 1);
  }
}

TEST(ModuleParameters, TokenWithoutSeparatorIsWarnedAndSkipped) {
  TestModule m;
  m.options_.module_params = "a:1,broken,b:2";
  testing::internal::CaptureStdout();
  m.parce_param_string();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Warning: void QvModuleUniversal::parce_param_string(): Separator ':' is not "
                     "found in string: broken\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(m.custom_params.size(), 2u);
}

TEST(ModuleParameters, MalformedNumberThrowsAndKeepsEarlierTokens) {
  const struct {
    const char* params;
    bool out_of_range;
  } cases[] = {
      {"qvd_block_size:8,qvd_hash_length:abc,a:1", false},
      {"qvd_block_size:8,qvd_hash_length:99999999999", true},
      {"qvd_block_size:8,qvd_block_size:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    TestModule m;
    m.options_.module_params = c.params;
    try {
      m.parce_param_string();
      ADD_FAILURE() << "no conversion error";
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.out_of_range);
      EXPECT_STREQ(e.what(), "stoi");
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range);
      EXPECT_STREQ(e.what(), "stoi");
    }
    // The 8 was stored before the bad token and is not rolled back. Parsing ends there, so a:1 in
    // the first case is not reached and the custom loading step does not run.
    EXPECT_EQ(m.qvd_block_size, 8u);
    EXPECT_TRUE(m.custom_params.empty());
    EXPECT_EQ(m.custom_parameter_loads, 0);
  }
}

TEST(ModuleParameters, FindSpecialParam) {
  TestModule m;
  m.options_.module_params = "restore_to_original_vm:yes,local_backup_path:,file_list:t";
  m.parce_param_string();

  // The marker text shows whether the out argument was written: an empty stored value overwrites
  // it, an absent key does not, and both return false.
  std::string value = "unchanged";
  EXPECT_TRUE(m.find_special_param("restore_to_original_vm", value));
  EXPECT_EQ(value, "yes");

  value = "unchanged";
  EXPECT_FALSE(m.find_special_param("local_backup_path", value));  // present but empty
  EXPECT_EQ(value, "");

  value = "unchanged";
  EXPECT_FALSE(m.find_special_param("hypervisor_backup_path", value));  // absent
  EXPECT_EQ(value, "unchanged");
  EXPECT_FALSE(m.find_special_param("file_list", value));  // consumed by the framework
  EXPECT_EQ(value, "unchanged");
}

}  // namespace
