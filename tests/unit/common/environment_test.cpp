/*
 * Checks that an EnvironmentVariable object holds its variable for one scope: construction sets
 * it, setValue changes it, and the end of the scope removes it even if it had a value before. The
 * tests share one variable name and look at it both through the class and through getenv, which
 * alone can tell an empty variable from a removed one.
 */
#include "common/utils/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace {

constexpr const char* kName = "QV_ENVIRONMENT_TEST_VAR";

bool is_set(const char* name) { return std::getenv(name) != nullptr; }

TEST(EnvironmentVariable, ScopeSetsAndRemovesEvenAFormerValue) {
  ::setenv(kName, "before", 1);
  {
    EnvironmentVariable var(kName, "1");
    EXPECT_EQ(EnvironmentVariable::getValue(kName), "1");
    EXPECT_EQ(var.getValue(), "1");
    EXPECT_EQ(var.getName(), kName);
    var.setValue("2");
    EXPECT_EQ(EnvironmentVariable::getValue(kName), "2");
  }
  EXPECT_FALSE(is_set(kName)) << "the former value is not restored";
}

TEST(EnvironmentVariable, NameAloneMakesAnEmptyVariable) {
  {
    EnvironmentVariable var(kName);
    EXPECT_TRUE(is_set(kName));
    EXPECT_EQ(EnvironmentVariable::getValue(kName), "");
    var.unset();
    EXPECT_FALSE(is_set(kName));
  }  // the destructor's second removal is harmless
  EXPECT_FALSE(is_set(kName));
  // getValue gives the same empty text for a removed variable as for an empty one.
  EXPECT_EQ(EnvironmentVariable::getValue(kName), "");
}

TEST(EnvironmentVariable, RefusedNamesThrowWithTheName) {
  // The C library's setenv and unsetenv refuse an empty name and a name with '=', so both cases
  // fail on every run.
  struct Case {
    const char* name;
    const char* set_text;
    const char* unset_text;
  } cases[] = {
      {"", "environment variable \"\" set failure", "environment variable \"\" unset failure"},
      {"A=B", "environment variable \"A=B\" set failure",
       "environment variable \"A=B\" unset failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EnvironmentVariable var(c.name, "x");
      ADD_FAILURE() << "constructor did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.set_text);
    }
    try {
      EnvironmentVariable::unset(c.name);
      ADD_FAILURE() << "unset did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.unset_text);
    }
  }
}

}  // namespace
