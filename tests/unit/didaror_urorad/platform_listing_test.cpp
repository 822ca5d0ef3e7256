// Login, client check and VM listing of the module against a canned platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "didaror_urorad/curlapi/curl_api.h"
#include "tests/unit/didaror_urorad/canned_server_helpers.h"
#include "tests/unit/didaror_urorad/curl_api_helpers.h"
#include "tests/unit/didaror_urorad/didaror_module_helpers.h"
#include "tests/unit/didaror_urorad/scripted_platform_helpers.h"

namespace didaror_module_test {
namespace {

using curlapi_test::CannedHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The server sees the whole target, but the client's log line for a failed request leaves out
// /auth. The scripted platform in the last test is set as login_url without that part, so its
// paths lack it too.
const std::string kTokenPath = "/auth/v1/oauth/access_token";
const std::string kListPath = "/api/restmachine/cloudbroker/compute/list";
const std::string kGoodToken = R"({"access_token": "tk-91d2e7", "expires_in": 3600})";
// Signature texts as they appear in the log; whole lines are compared, so these have to match
// exactly.
const std::string kLoginSig = "int QvModuleDidarorUrorad::login_to_de(std::shared_ptr<CurlAPI>&)";
const std::string kCheckSig = "virtual int QvModuleDidarorUrorad::check_client(const bool&)";
const std::string kListSig = "virtual int QvModuleDidarorUrorad::list_all_resources()";
const std::string kVmListSig =
    "std::vector<didaror_urorad_vm_info> QvModuleDidarorUrorad::get_vm_list_by_json(std::shared_ptr<CurlAPI>)";

// Checks that `lines` begin with the lines of a login that the token service
// refused with 401 (the REST client's two, then login_to_de's); returns the rest.
std::vector<std::string> after_refused_login(const std::vector<std::string>& lines) {
  // Checked first because the code below indexes three lines. The ASSERT macros cannot be used in
  // a function that returns a value, so the failure is recorded and the lines go back unchanged.
  if (lines.size() < 3) {
    ADD_FAILURE() << "fewer than three log lines: " << ::testing::PrintToString(lines);
    return lines;
  }
  EXPECT_THAT(lines[0], HasSubstr("request with url: \"/v1/oauth/access_token\" has failed. http response code: 401"));
  EXPECT_EQ(lines[1], "Error: std::string CurlAPI::Login(): request has failed\n");
  EXPECT_EQ(lines[2], "Error: " + kLoginSig + ": failed to login\n");
  return {lines.begin() + 3, lines.end()};
}

// Points a module at a canned server on which the tests set the answers. The server is declared
// first, so it is built before the module and destroyed after it.
class PlatformListingTest : public ::testing::Test {
 protected:
  PlatformListingTest() { module.conf = curlapi_test::conf_for(server); }

  // Runs the listing and returns what it printed.
  std::string listing(int& result) {
    ::testing::internal::CaptureStdout();
    // The result goes out through the reference, since the return value is the printed text. A
    // throw here would skip the next line and leave stdout captured, so a test that expects one
    // has to capture for itself.
    result = module.list_all_resources();
    return ::testing::internal::GetCapturedStdout();
  }

  CannedHttpServer server;
  curlapi_test::LogCapture log;
  ModuleUnderTest module;
};

TEST_F(PlatformListingTest, LoginTakesTheTokenOnlyFromAUsableAnswer) {
  struct Case {
    int status;
    std::string body;
    int result;
    std::string own_line;  // login_to_de's last line, "" when none
  };
  // An unusable answer ends in 12 even with status 200: text that is no JSON, an array, a missing
  // access_token, or a number or an empty string in its place. Some refused bodies contain
  // tk-91d2e7, so the log check below notices a body that is copied into the log.
  const Case cases[] = {
      {200, kGoodToken, 0, ""},
      {401, "bad client", 12, ": failed to login\n"},
      {200, "tk-91d2e7 not json", 12, ": there is no json object in response data\n"},
      {200, R"(["tk-91d2e7"])", 12, ": there is no json object in response data\n"},
      {200, R"({"token": "tk-91d2e7"})", 12, ": there is no access_token in response data\n"},
      {200, R"({"access_token": 91})", 12, ": there is no access_token in response data\n"},
      {200, R"({"access_token": ""})", 12, ": there is no access_token in response data\n"},
  };
  server.reply(kListPath, {200, R"({"data": []})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    log.clear();
    server.reply(kTokenPath, {c.status, c.body});
    // A new client for each case, because a token kept from an earlier one would falsify the
    // request count below.
    auto api = std::make_shared<CurlAPI>(module.conf);
    EXPECT_EQ(module.login_to_de(api), c.result);
    if (c.own_line.empty()) {
      EXPECT_THAT(log.lines(), IsEmpty());
    } else {
      ASSERT_FALSE(log.lines().empty());
      EXPECT_EQ(log.lines().back(), "Error: " + kLoginSig + c.own_line);
    }
    // The log checks come before GetVMList, since on a client without a token that call writes
    // lines of its own.
    for (const std::string& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("tk-91d2e7")));
    // Logged in exactly when the token reached the client.
    const size_t before = server.requests().size();
    // GetVMList sends a request only when the client holds a token, so one more request means
    // logged in and an unchanged count means not.
    api->GetVMList();
    EXPECT_EQ(server.requests().size(), before + (c.result == 0 ? 1 : 0));
    if (c.result == 0) {
      EXPECT_EQ(server.requests().back().header("Authorization"), "bearer tk-91d2e7");
    }
  }
}

TEST_F(PlatformListingTest, CheckClientPrintsVersionFirstAndReportsTheLogin) {
  server.reply(kTokenPath, {200, kGoodToken});
  ::testing::internal::CaptureStdout();
  // The flag decides whether the version is printed; the login is tried either way.
  EXPECT_EQ(module.check_client(true), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Module version: 2.0\n");

  server.reply(kTokenPath, {401, "wrong secret"});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(module.check_client(true), 12);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Module version: 2.0\n");
  EXPECT_EQ(log.lines().back(), "Error: " + kCheckSig + ": can't login to platform\n");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(module.check_client(false), 12);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(PlatformListingTest, ListsVmsInThePlatformsOrder) {
  server.reply(kTokenPath, {200, kGoodToken});
  // The output order is id, name, accountId, rgId, desc, with <empty> for an empty text; the extra
  // key status is ignored. The third description holds what looks like another VM row after a
  // carriage return and a line feed. Each of the two becomes a blank, hence primary, two blanks
  // and 4101 on the same line.
  server.reply(kListPath, {200, R"({"data": [
      {"id": 12, "accountId": 3, "rgId": 40, "name": "web|1", "desc": "front end", "status": "ok"},
      {"id": 7, "accountId": 3, "rgId": 41, "name": "", "desc": ""},
      {"id": 9, "accountId": 3, "rgId": 42, "name": "db\n2", "desc": "primary\r\n4101|ghost|7|55|x\r"}]})"});
  int result = -1;
  // Line breaks in a name or a description are written as blanks: one line a VM.
  EXPECT_EQ(listing(result),
            "12|web|1|3|40|front end\n"
            "7|<empty>|3|41|<empty>\n"
            "9|db 2|3|42|primary  4101|ghost|7|55|x \n");
  EXPECT_EQ(result, 0);
  EXPECT_THAT(log.lines(), IsEmpty());
  // The client check logs in on its own client, then the listing again.
  int logins = 0;
  for (const auto& request : server.requests()) logins += request.target == kTokenPath ? 1 : 0;
  EXPECT_EQ(logins, 2);
}

TEST_F(PlatformListingTest, UnusableListsGiveTwelveAndPrintNothing) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> lines;
  };
  const std::string none = "Error: " + kListSig + ": can't get info about VMs\n";
  const std::string vm = R"({"id": 1, "accountId": 2, "rgId": 3, "name": "a", "desc": "b"})";
  // An empty list logs only the closing line. In the third case two good VMs precede the 5, and
  // still neither is printed: one bad element rejects the whole list before output starts.
  const Case cases[] = {
      {200, R"({"data": []})", {none}},
      {200, R"({"data": {"id": 1}})", {"Error: " + kVmListSig + ": there is no array in response data\n", none}},
      {200, R"({"data": [)" + vm + "," + vm + R"(, 5]})",
       {"Error: " + kVmListSig + ": VMs array doesn't contain object\n", none}},
  };
  server.reply(kTokenPath, {200, kGoodToken});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    log.clear();
    server.reply(kListPath, {c.status, c.body});
    int result = -1;
    EXPECT_EQ(listing(result), "");
    EXPECT_EQ(result, 12);
    EXPECT_EQ(log.lines(), c.lines);
  }

  log.clear();
  // Kept out of the table because the failed request puts the client's own log lines first; only
  // the last two lines are compared.
  server.reply(kListPath, {500, "down"});
  int result = -1;
  EXPECT_EQ(listing(result), "");
  EXPECT_EQ(result, 12);
  EXPECT_EQ(log.lines().back(), none);
  EXPECT_EQ(log.lines()[log.lines().size() - 2],
            "Error: " + kVmListSig + ": error occurred while requesting  a VM list\n");
}

TEST_F(PlatformListingTest, MalformedVmListRaisesTheJsonError) {
  // These answers raise an exception where those of the test above return 12: the document or a
  // field has the wrong shape, a key is absent, or a number does not fit. 18446744073709551615 is
  // the largest unsigned 64-bit value, beyond the signed range.
  const std::string bodies[] = {
      "not json",
      "[]",
      R"({"vms": []})",
      R"({"data": [{"id": 1, "accountId": 2, "rgId": 3, "name": "a", "desc": null}]})",
      R"({"data": [{"id": "1", "accountId": 2, "rgId": 3, "name": "a", "desc": "b"}]})",
      R"({"data": [{"id": 1, "accountId": 2, "name": "a", "desc": "b"}]})",
      R"({"data": [{"id": 18446744073709551615, "accountId": 2, "rgId": 3, "name": "a", "desc": "b"}]})",
  };
  server.reply(kTokenPath, {200, kGoodToken});
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    server.reply(kListPath, {200, body});
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(module.list_all_resources(), std::exception);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

TEST_F(PlatformListingTest, RejectedLoginDuringListingGivesTwoAfterHeaderLine) {
  server.reply(kTokenPath, {401, "invalid_client"});
  ::testing::internal::CaptureStdout();
  // A login refused in the client check gives 2, while a failure later in the listing gives 12.
  // The header is printed before the check runs and stays in the output.
  EXPECT_EQ(module.list_all_resources_with_header_labels(), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ID|Name|Account ID|RG ID|Description\n");
  EXPECT_EQ(after_refused_login(log.lines()),
            (std::vector<std::string>{"Error: " + kCheckSig + ": can't login to platform\n",
                                      "Error: " + kListSig + ": unable to run module on this client. See logs\n"}));
}

TEST_F(PlatformListingTest, SecondLoginFailingGivesTwelveWithItsOwnLine) {
  // The client check's login is granted, the listing's own login refused.
  qv_test::ScriptedPlatform platform;
  platform.script("/v1/oauth/access_token", {{200, kGoodToken}, {401, "invalid_client"}});
  platform.script("/compute/list", {{200, R"({"data": []})"}});
  // Moves the module from the fixture's server to the scripted one, which can answer the same path
  // differently each time.
  module.conf.url = platform.url();
  module.conf.login_url = platform.url();
  int result = -1;
  EXPECT_EQ(listing(result), "");
  EXPECT_EQ(result, 12);
  EXPECT_EQ(platform.count("/v1/oauth/access_token"), 2);
  // The refused second login ends the listing before the VM list is requested.
  EXPECT_EQ(platform.count("/compute/list"), 0);
  EXPECT_EQ(after_refused_login(log.lines()),
            std::vector<std::string>{"Error: " + kListSig + ": can't login to platform\n"});
}

}  // namespace
}  // namespace didaror_module_test
