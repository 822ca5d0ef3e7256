/*
 * Checks the test for line ends and the conversion that makes any text fit on one log line, using
 * one table for both.
 */
#include "common/utils/line_text.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(LineText, LineEndsAreFoundAndShownOnOneLine) {
  // Only line feed and carriage return count as line ends, though other control characters are
  // escaped too. Backslashes are doubled so that a typed \n cannot look like an escaped line feed.
  const struct {
    std::string text;
    bool line_end;
    const char* shown;
  } cases[] = {
      {"/shared/backup-1-2-20240101-000000.qcow2", false, "/shared/backup-1-2-20240101-000000.qcow2"},
      {"", false, ""},
      {"20240101\n[2024-01-01 00:00:00] Info: forged", true,
       "20240101\\n[2024-01-01 00:00:00] Info: forged"},
      {"a\rb", true, "a\\rb"},
      {"tab\there, escape \x1b[31m, delete \x7f", false,
       "tab\\x09here, escape \\x1b[31m, delete \\x7f"},
      {std::string("nul\0byte", 8), false, "nul\\x00byte"},
      {"back\\slash\\n", false, "back\\\\slash\\\\n"},
      {"caf\xc3\xa9", false, "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(qv_utils_common::has_line_end(c.text), c.line_end);
    EXPECT_EQ(qv_utils_common::one_line(c.text), c.shown);
  }
}

}  // namespace
