// Which texts may hold a token, and what a log line shows of them. The REST
// client's tests cover the platform's answers as they reach the log; these
// pin the edges of the reading itself: cases, escapes, and what is not read.
#include "didaror_urorad/token_text/token_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(MayHoldToken, NamesOfATokenInAnyCaseAndEscapeReadOnce) {
  const struct {
    std::string_view text;
    bool holds;
  } cases[] = {
      // The two names anywhere, in any ASCII case, also inside a longer word.
      {"access_token", true},
      {"id_token", true},
      {"Access_Token=tk-5e1f0a", true},
      {"ID_TOKEN", true},
      {"valid_tokens", true},
      // Percent escapes, in either case of the hexadecimal digits, of any character.
      {"access%5Ftoken", true},
      {"id%5ftoken", true},
      {"%41CCESS%5FTOKEN", true},
      // JSON's \u escapes of ASCII characters after one or more backslashes.
      {R"(access\u005ftoken)", true},
      {R"(access\\u005Ftoken)", true},
      {R"(id\\\u005ftoken)", true},
      // A "%" that is no escape spoils neither reading.
      {"%access_token", true},
      {"50%off&access%5Ftoken", true},
      {"access_token%", true},
      // Escapes are read once only, and only whole and in ASCII.
      {"access%255Ftoken", false},
      {R"(access\u00255Ftoken)", false},
      {R"(access\u015ftoken)", false},
      {"access%5Gtoken", false},
      {"access%5", false},
      {R"(id\u05f)", false},
      // Near misses.
      {"", false},
      {"access token", false},
      {"access-token", false},
      {"accesstoken", false},
      {"refresh_token", false},
      {"token_type=bearer&expires_in=3600", false},
      {"the access token has expired", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MayHoldToken(c.text), c.holds);
  }
}

TEST(LoggableText, ShowsTheTextOnOneLineOrOnlyItsLength) {
  const struct {
    std::string_view text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"invalid_client", "invalid_client"},
      {"/mnt/de/backup-17-42-20240131-235959.qcow2", "/mnt/de/backup-17-42-20240131-235959.qcow2"},
      // The length is that of the text as given, escapes included.
      {"access_token", "(12 bytes, not shown: it may hold a token)"},
      {"/mnt/de/d.qcow2?access%5Ftoken=tk-5e1f0a", "(40 bytes, not shown: it may hold a token)"},
      {std::string_view("x\0id_token", 10), "(10 bytes, not shown: it may hold a token)"},
      // A line end of the text never begins a log line of its own.
      {"disk is locked\n[2026-01-01 00:00:00] Info: forged",
       "disk is locked\\n[2026-01-01 00:00:00] Info: forged"},
      {"a\r\nb\tc\x7f", "a\\r\\nb\\x09c\\x7f"},
      {"C:\\backups\\n1", "C:\\\\backups\\\\n1"},
      // The token is held back before the line ends are looked at.
      {"access_token\n", "(13 bytes, not shown: it may hold a token)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LoggableText(c.text), c.shown);
  }
}

}  // namespace
