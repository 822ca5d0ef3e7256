/*
 * Checks what is read from two kinds of file: the restriction list, with one entry per line, and
 * the JSON list of resources. check_local_restrictions() returns true when the backup is allowed,
 * and an entry forbids a resource only if the texts are equal. parse_json_file() replaces the
 * paths held so far, also when it fails, and a file without any path is reported but is no
 * failure. The tests write their own files and capture standard output where a message matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/module_framework/test_module_helpers.h"

namespace {

using qv_test::TempDir;
using qv_test::TestModule;
using qv_test::write_file;

TEST(LocalRestrictions, LinesAreTakenExactly) {
  TempDir dir;
  const std::string path = dir.path() + "/restrictions";
  const struct {
    // nullptr and "" differ: the first means no file, the second an empty one. An empty file has
    // no entries, so even the resource "" is allowed, while the blank line in "a\n\nb\n" is an
    // entry that forbids it.
    const char* content;  // nullptr: no file
    const char* resource;
    bool allowed;
  } cases[] = {
      {"a\nb\n", "b", false},
      {"a\nb\n", "b ", true},
      {"a\nb\n", "B", true},
      {"a\nb", "b", false},           // last line without a line end
      {"a\r\nb\r\n", "b", true},      // the carriage return belongs to the entry
      {"a\r\nb\r\n", "b\r", false},
      {" b\n", "b", true},            // no trimming
      {"a\n\nb\n", "", false},        // an empty line is an empty entry
      {"", "", true},
      {nullptr, "b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    // Takes away the file of the row before, so that the nullptr row really runs without one.
    // Nothing is there in the first row, so the result is ignored.
    std::remove(path.c_str());
    if (c.content) write_file(path, c.content);
    TestModule m;
    m.options_.restriction_list_path = path;
    m.options_.resource = c.resource;
    EXPECT_EQ(m.check_local_restrictions(), c.allowed);
  }

  write_file(path, "a\r\n\nb");
  TestModule m;
  m.options_.restriction_list_path = path;
  // Only the line feed splits: the carriage return stays in "a\r", the blank line gives "" and the
  // last line counts without a line end.
  EXPECT_EQ(m.read_local_restrictions(), (std::vector<std::string>{"a\r", "", "b"}));
  m.options_.restriction_list_path.clear();  // as in this program: no list at all
  EXPECT_TRUE(m.read_local_restrictions().empty());
  EXPECT_TRUE(m.check_local_restrictions());
}

TEST(LocalRestrictions, ResourceListCheckNamesTheRestrictedEntry) {
  ResourceList list;
  list.paths = {"/a", "/b"};
  EXPECT_TRUE(list.check_local_restrictions({}));
  // "b" does not forbid "/b": whole texts are compared, not parts of a path.
  EXPECT_TRUE(list.check_local_restrictions({"b", "/c"}));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(list.check_local_restrictions({"b", "/b"}));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error: bool ResourceList::check_local_restrictions(const "
                     "std::vector<std::__cxx11::basic_string<char> >&) const: Unable to backup "
                     "this resource from ResourceList: /b. Local restriction\n"),
            std::string::npos)
      << out;
}

// A path counts only one level below the top, in an array or an object: {"path": "/top"} is too
// high, {"deeper": {"path": "/x"}} in an array too low. Repeated keys and equal paths are kept.
// Values that aren't strings are taken as text, so 5 gives "5", and an object gives "".
TEST(ResourceListFile, ShapesThatDoAndDoNotYieldPaths) {
  TempDir dir;
  const std::string path = dir.path() + "/list.json";
  const struct {
    const char* json;
    std::vector<std::string> paths;
  } cases[] = {
      {R"([{"path": "/a"}, {"path": "/b", "x": 1}])", {"/a", "/b"}},
      {R"({"one": {"path": "/a"}, "two": {"path": "/b"}})", {"/a", "/b"}},
      {R"({"one": {"path": "/a", "path": "/a2"}})", {"/a", "/a2"}},
      {R"([{"path": 5}, {"path": true}, {"path": null}, {"path": {"x": 1}}, {"path": "/a"}])",
       {"5", "true", "null", "", "/a"}},
      {R"([{"path": "/d"}, {"path": "/d"}])", {"/d", "/d"}},
      {R"({"path": "/top"})", {}},
      {R"([{"deeper": {"path": "/x"}}])", {}},
      {R"(["/a", "/b"])", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    write_file(path, c.json);
    ResourceList list;
    // An entry from before the call shows whether the parse starts from an empty list.
    list.paths = {"stale"};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(list.parse_json_file(path));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(list.paths, c.paths);
    // Compares two truth values: the message must be there when no path was found and must be
    // absent otherwise.
    EXPECT_EQ(out.find("there is no any resource in json file: " + path) != std::string::npos,
              c.paths.empty())
        << out;
  }
}

TEST(ResourceListFile, MissingOrBrokenFileFails) {
  TempDir dir;
  const std::string path = dir.path() + "/list.json";
  ResourceList list;
  list.paths = {"stale"};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(list.parse_json_file(path));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error: bool ResourceList::parse_json_file(const string&): resource list file "
                     "does not exist: " + path),
            std::string::npos)
      << out;
  EXPECT_TRUE(list.is_empty());

  // The missing value is in the second line of the file, hence the "(2)" after the path in the
  // message.
  write_file(path, "[{\"path\": \"/a\"},\n{\"path\": ]");
  // Filled again, because the first failure has already emptied the list.
  list.paths = {"stale"};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(list.parse_json_file(path));
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("parse_json_file(const string&): json parser error: " + path + "(2)"),
            std::string::npos)
      << out;
  EXPECT_TRUE(list.is_empty());
}

// Found by fuzzing: a file of nothing but opening brackets made the reader
// recurse until the stack overflowed. Deep nesting is refused as a parser
// error; brackets inside strings do not count, and ordinary depths still read.
TEST(ResourceListFile, DeepNestingIsRefusedWithoutCrashing) {
  TempDir dir;
  const std::string path = dir.path() + "/list.json";
  // The accepted nesting row is 902 levels deep: the outer array, one object and 900 arrays. The
  // last row puts 5000 brackets into a string, then an escaped quote and one more bracket; taking
  // that quote for the end of the string would miscount what follows.
  const struct {
    std::string json;
    bool ok;
  } cases[] = {
      {std::string(200000, '['), false},
      {"[{\"path\": \"/a\"},\n" + std::string(1001, '{'), false},
      {"[{\"path\": \"/a\", \"x\": " + std::string(900, '[') + std::string(900, ']') + "}]", true},
      {"[{\"path\": \"" + std::string(5000, '[') + "\\\"[\"}]", true},
  };
  for (const auto& c : cases) {
    // The start of the text is enough as a label; the first row is 200000 characters long.
    SCOPED_TRACE(c.json.substr(0, 40));
    write_file(path, c.json);
    ResourceList list;
    testing::internal::CaptureStdout();
    EXPECT_EQ(list.parse_json_file(path), c.ok);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.ok) {
      // The nested arrays under "x" add no path, so both accepted rows give exactly one.
      EXPECT_EQ(list.paths.size(), 1u);
    } else {
      EXPECT_TRUE(list.is_empty());
      // Ends at the bracket, before the line number, because the refused rows don't fail in the
      // same line.
      EXPECT_NE(out.find("json parser error: " + path + "("), std::string::npos) << out;
    }
  }
}

}  // namespace
