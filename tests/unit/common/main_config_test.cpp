/*
 * Checks how settings are read from lines of a key, blanks and a value: first the lookup over an
 * in-memory stream, then the loader of the two identifier settings over a file that is rewritten
 * for each case. The loader reports failure by its result and an error text, which the tests
 * search for the setting at fault and the path.
 */
#include "common/utils/main_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct LookupCase {
  const char* text;
  const char* key;
  const char* expected;  // nullptr: not found
};

TEST(MainConfig, LookupFollowsTheReadingRules) {
  const LookupCase cases[] = {
      {"logfile /a\nlogfile /b\n", "logfile", "/b"},                  // last line wins
      {"#logfile /a\nLOGFILE /b\n", "logfile", nullptr},              // comment, wrong case
      {"logfile\t\t/var/x\r\n", "logfile", "/var/x"},                 // tabs and CR LF
      {"  logfile   /a  b  \n", "logfile", "/a b"},                   // trim and inner runs
      {"logfilex /a\nlogfile\n", "logfile", nullptr},                 // needs key + blank
      {"\n\n# nothing\n", "logfile", nullptr},
      {"identifier_iv abc def ghijklm\n", "identifier_iv", "abc def ghijklm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    const auto v = qv_utils_common::find_config_value(in, c.key);
    if (c.expected == nullptr) {
      EXPECT_FALSE(v.has_value());
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, c.expected);
    }
  }
}

TEST(MainConfig, IdentifierSettingsAreCheckedAndNamed) {
  const std::string path = testing::TempDir() + "/main_config_test.file";
  // 93 digits make an accepted key. The case that drops one digit and adds an 'x' keeps that
  // length, so it is the letter that gets it refused.
  const std::string key93(93, '7');
  struct Case {
    std::string text;
    bool ok;
    const char* error_part;
  } cases[] = {
      {"identifier_key " + key93 + "\nidentifier_iv 0123456789abcde\n", true, ""},
      {"identifier_iv 0123456789abcde\n", false, "identifier_key"},
      {"identifier_key " + key93 + "\n", false, "identifier_iv"},
      {"identifier_key 123\nidentifier_iv 0123456789abcde\n", false, "identifier_key"},
      {"identifier_key " + key93.substr(1) + "x\nidentifier_iv 0123456789abcde\n", false,
       "identifier_key"},
      {"identifier_key " + key93 + "\nidentifier_iv short\n", false, "identifier_iv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream closes at the end of this statement, so the whole text is in the file
    // before the loader opens it.
    std::ofstream(path) << c.text;
    qv_utils_common::IdentifierSettings s;
    std::string error;
    EXPECT_EQ(qv_utils_common::load_identifier_settings(s, error, path), c.ok);
    if (c.ok) {
      EXPECT_EQ(s.key, key93);
      EXPECT_EQ(s.iv, "0123456789abcde");
    } else {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
      EXPECT_NE(error.find(path), std::string::npos) << error;
    }
  }
  // With the file gone, the loader must fail as well and still name the path.
  std::remove(path.c_str());
  qv_utils_common::IdentifierSettings s;
  std::string error;
  EXPECT_FALSE(qv_utils_common::load_identifier_settings(s, error, path));
  EXPECT_NE(error.find(path), std::string::npos);
}

}  // namespace
