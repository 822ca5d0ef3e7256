// The request layer of the REST client against a canned loopback server:
// what crosses the wire, how answers are judged, and what reaches the log and
// the verbose trace.
#include "didaror_urorad/curlapi/curl_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/unit/didaror_urorad/canned_server_helpers.h"
#include "tests/unit/didaror_urorad/curl_api_helpers.h"

namespace curlapi_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The expected log lines start with these signatures, so they must match the logged text character
// for character, spaces included.
constexpr const char* kRequestSig =
    "CurlApiStatus CurlAPI::ProcessApiRequest(const string&, const string&, const RequestType&, "
    "const APIRole&)";
constexpr const char* kLoginSig = "std::string CurlAPI::Login()";
// The /api part comes from conf_for; the rest is the prefix that the CloudBroker role adds.
constexpr const char* kBroker = "/api/restmachine/cloudbroker";

// Each test gets its own server, log and settings. The order of the members matters: conf is built
// from the server's address, so server has to be declared before it.
class CurlApiTest : public ::testing::Test {
 protected:
  CannedHttpServer server;
  LogCapture log;
  de_conf conf = conf_for(server);
};

TEST_F(CurlApiTest, LoginSendsClientCredentialsFormToTokenService) {
  server.reply("/auth/v1/oauth/access_token", {200, R"({"access_token":"abc"})"});
  CurlAPI api(conf);

  EXPECT_EQ(api.Login(), R"({"access_token":"abc"})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& login = requests[0];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.target, "/auth/v1/oauth/access_token");
  EXPECT_EQ(login.header("Accept"), "application/json");
  EXPECT_EQ(login.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(login.has_header("Authorization"));
  // form() leaves values encoded, so this checks the encoding itself: "&" becomes %26, "=" %3D, a
  // space %20 and "+" %2B. Sent raw, the "&" would split the secret into two fields.
  EXPECT_EQ(login.form(), (Fields{{"grant_type", "client_credentials"},
                                  {"client_id", "qv-module"},
                                  {"client_secret", "s3cr%26t%3Dpa%20ss%2Bword"},
                                  {"response_type", "id_token"}}));
  EXPECT_THAT(log.lines(), IsEmpty());
}

// One failure is logged at two levels: ProcessApiRequest writes the status and the body, then
// Login adds its own line. In the first line the signature runs straight into "request" with no
// separator.
TEST_F(CurlApiTest, RejectedLoginGivesEmptyAnswerAndTwoErrorLines) {
  server.reply("/auth/v1/oauth/access_token", {401, "invalid_client"});
  CurlAPI api(conf);

  EXPECT_EQ(api.Login(), "");
  EXPECT_THAT(log.lines(),
              ElementsAre(std::string("Error: ") + kRequestSig +
                              "request with url: \"/v1/oauth/access_token\" has failed. http response code: "
                              "401, response data: invalid_client\n",
                          std::string("Error: ") + kLoginSig + ": request has failed\n"));
}

// `inner` inside `depth` arrays.
std::string nested(int depth, const std::string& inner) {
  // A depth of 2 around x gives "[[x]]".
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Every row uses a status that Login treats as a failure, 201 included, so the body always reaches
// the Error line. The 302 row has no Location header, so there is nothing to follow and the 302
// itself is judged. Hiding leans towards caution: the mere name of a token is enough, while
// "access token" with a space is not.
TEST_F(CurlApiTest, FailedAnswerIsLoggedUnlessItCarriesAToken) {
  const struct {
    int status;
    std::string body;
    bool hidden;  // the Error line shows the body's length instead of the body
  } cases[] = {
      // A token at the top of a JSON object.
      {201, R"({"access_token":"tk-5e1f0a"})", true},
      {201, R"( {"token_type":"bearer", "access_token":"tk-5e1f0a"} )", true},
      // Deeper in the JSON, inside objects and arrays.
      {401, R"({"data":{"access_token":"tk-5e1f0a"}})", true},
      {201, R"([{"token_type":"bearer","access_token":"tk-5e1f0a"}])", true},
      {400, R"({"result":[1,{"auth":{"expires_in":3600,"access_token":"tk-5e1f0a"}}]})", true},
      {400, nested(30, R"({"access_token":"tk-5e1f0a"})"), true},
      {400, nested(40, R"({"access_token":"tk-5e1f0a"})"), true},
      {400, R"({"data":{"access\u005ftoken":"tk-5e1f0a"}})", true},
      // Broken JSON, and a duplicate key whose last value is empty.
      {201, R"({"token_type":"bearer","access_token":"tk-5e1f0a)", true},
      {400, R"({"access_token":"tk-5e1f0a","access_token":""})", true},
      // A form, the token anywhere in it, percent-encoded or not.
      {201, "access_token=tk-5e1f0a&token_type=bearer", true},
      {201, "token_type=bearer&access_token=tk-5e1f0a&expires_in=3600", true},
      {201, "token_type=bearer&access_token=tk%2D5e1f0a", true},
      {201, "token_type=bearer&access%5Ftoken=tk-5e1f0a\n", true},
      // Where no parser looks: escaped JSON inside a string (once and twice),
      // a URL's query inside JSON or HTML, Python's quotes, another case, the
      // identity token.
      {400, R"({"upstream":"{\"access_token\":\"tk-5e1f0a\"}"})", true},
      {400, R"({"upstream":"{\"access\\u005Ftoken\":\"tk-5e1f0a\"}"})", true},
      {302, R"({"location":"https://idp.test/cb?state=1&access_token=tk-5e1f0a"})", true},
      {401, R"(<a href="https://idp.test/cb?access_token=tk-5e1f0a">go on</a>)", true},
      {403, R"(<a href="/cb?access%5ftoken=tk-5e1f0a">go on</a>)", true},
      {500, R"({'access_token': 'tk-5e1f0a', 'token_type': 'bearer'})", true},
      {201, R"({"Access_Token":"tk-5e1f0a"})", true},
      {201, "ACCESS_TOKEN=tk-5e1f0a", true},
      {201, R"({"id_token":"tk-5e1f0a"})", true},
      // The client's own secret echoed, as it is or as the form sent it.
      {401, "bad secret s3cr&t=pa ss+word", true},
      {401, "client_id=qv-module&client_secret=s3cr%26t%3Dpa%20ss%2Bword", true},
      // Naming a token is enough, even in prose or with an empty value.
      {401, "access_token expired", true},
      {401, R"({"error":"access_token expired"})", true},
      {400, "missing access_token parameter", true},
      {400, R"(expected "access_token" in the request)", true},
      {400, "error=invalid_request&error_description=missing+access_token", true},
      {400, "access_token=&token_type=bearer", true},
      {400, R"({"access_token":""})", true},
      {400, R"({"access_token":null,"error":"invalid_client"})", true},
      {400, R"({"data":{"access_token":""},"items":[{"access_token":null}]})", true},
      {400, nested(40, R"({"access_token":null})"), true},
      // Everything else is logged as it came.
      {401, "invalid_client", false},
      {401, R"({"error":"invalid_client","error_description":"the access token has expired"})", false},
      {400, "error=invalid_request&token_type=bearer&expires_in=3600", false},
      {503, "<html><body>Service Unavailable</body></html>", false},
      {500, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    log.clear();
    server.reply("/auth/v1/oauth/access_token", {c.status, c.body});
    // A new client for each row, so that no answer or token carries over from the row before.
    CurlAPI api(conf);
    EXPECT_EQ(api.Login(), "");
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // Only the first line is compared in full. For "access_token expired" it shows "(20 bytes, not
    // shown: it may hold a token)" where the body would be.
    EXPECT_EQ(lines[0], std::string("Error: ") + kRequestSig +
                            "request with url: \"/v1/oauth/access_token\" has failed. http response code: " +
                            std::to_string(c.status) +
                            ", response data: " + (c.hidden ? not_shown(c.body) : c.body) + "\n");
    // Covers every line, Login's own included. The sample tokens all end in the same characters,
    // and the secret starts the same way raw or encoded, so searching for these pieces also finds
    // the percent-encoded forms.
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("5e1f0a"), std::string::npos) << line;
      EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
    }
  }
}

TEST_F(CurlApiTest, LoggableAnswerIsOneLineAndStillHoldsBackSecrets) {
  auto api = logged_in_client(conf);
  // Starts with a line break and then imitates a log entry with its date. Written raw, it would
  // look like a separate entry in the log.
  const std::string forged = "\n[2026-01-01 00:00:00] Info: forged";
  const struct {
    std::string answer;
    std::string shown;
  } cases[] = {
      {"disk 42 is locked", "disk 42 is locked"},
      {"disk is locked" + forged, "disk is locked\\n[2026-01-01 00:00:00] Info: forged"},
      {"one\r\ntwo\rthree", "one\\r\\ntwo\\rthree"},
      {std::string("bearer ") + kTestToken + forged, not_shown(std::string("bearer ") + kTestToken + forged)},
      {std::string(kTestSecret) + "\r\n", not_shown(std::string(kTestSecret) + "\r\n")},
      {"access_token" + forged, not_shown("access_token" + forged)},
  };
  // Harmless answers keep their text with line breaks turned into visible \r and \n. Withheld ones
  // report the raw length: the 17 characters of kTestSecret plus "\r\n" count as 19 bytes, not the
  // 21 they would take once escaped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(api->LoggableAnswer(c.answer), c.shown);
  }

  // The Error line of a failed request stays one line.
  server.reply("/api/restmachine/cloudbroker/compute/get", {500, "internal" + forged});
  log.clear();
  // The same escaping has to hold on the real logging path, not only when LoggableAnswer is called
  // directly.
  EXPECT_EQ(api->ProcessApiRequest("/compute/get", "", RequestType::Post, APIRole::CloudBroker),
            CurlApiStatus::Failed);
  EXPECT_THAT(log.lines(),
              ElementsAre(std::string("Error: ") + kRequestSig +
                          "request with url: \"/compute/get\" has failed. http response code: 500, "
                          "response data: internal\\n[2026-01-01 00:00:00] Info: forged\n"));
}

// A client that holds a token sends no second login. Login then returns whatever body the client
// received last, so its result alone doesn't prove that a login took place.
TEST_F(CurlApiTest, LoginOnClientWithTokenIsSkippedAndReturnsLatestBody) {
  server.reply("/api/restmachine/cloudbroker/compute/list", {200, "latest"});
  auto api = logged_in_client(conf);

  EXPECT_EQ(api->Login(), "");  // no transfer made yet
  ASSERT_EQ(api->GetVMList(), "latest");
  EXPECT_EQ(api->Login(), "latest");

  const auto requests = server.requests();
  // Only the list request arrived; neither Login call caused a transfer, and each left one
  // warning.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/restmachine/cloudbroker/compute/list");
  const std::string skipped = std::string("Warning: ") + kRequestSig + ": extra login request was skipped\n";
  EXPECT_THAT(log.lines(), ElementsAre(skipped, skipped));
}

// The text "access_token" in the endpoint decides the route. Such a request goes to login_url,
// gets no role prefix even though CloudApi is passed, and works on a client without a token.
TEST_F(CurlApiTest, AnyEndpointWithAccessTokenIsALoginRequest) {
  server.reply("/auth/x/access_token/y", {200, "t"});
  CurlAPI api(conf);
  EXPECT_EQ(api.ProcessApiRequest("/x/access_token/y", "", RequestType::Post, APIRole::CloudApi),
            CurlApiStatus::Ok);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/auth/x/access_token/y");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
}

TEST_F(CurlApiTest, RequestWithoutTokenFailsBeforeAnyTransfer) {
  CurlAPI api(conf);
  EXPECT_EQ(api.ProcessApiRequest("/compute/get", "computeId=1", RequestType::Post, APIRole::CloudBroker),
            CurlApiStatus::Failed);
  // The check for a token comes before the transfer, so the server sees nothing and the log names
  // the cause instead of a status.
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre(std::string("Error: ") + kRequestSig + ": perform login request first\n"));
}

TEST_F(CurlApiTest, RoleSelectsPathPrefixAndTokenGoesInAuthorizationHeader) {
  auto api = logged_in_client(conf);
  for (const char* path : {"/api/restmachine/cloudbroker/a", "/api/restmachine/cloudapi/b", "/api/c"}) {
    server.reply(path, {200, "ok"});
  }

  EXPECT_EQ(api->ProcessApiRequest("/a", "", RequestType::Post, APIRole::CloudBroker), CurlApiStatus::Ok);
  EXPECT_EQ(api->ProcessApiRequest("/b", "", RequestType::Post, APIRole::CloudApi), CurlApiStatus::Ok);
  // A role outside the enum is logged as an error, yet the request still goes out, with no role
  // prefix after the base URL. That is why all three calls are expected to succeed and the log
  // holds exactly one line.
  EXPECT_EQ(api->ProcessApiRequest("/c", "", RequestType::Post, static_cast<APIRole>(9)), CurlApiStatus::Ok);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const RecordedRequest& request : requests) {
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.header("Authorization"), std::string("bearer ") + kTestToken);
    EXPECT_EQ(request.header("Accept"), "application/json");
  }
  EXPECT_EQ(requests[0].target, "/api/restmachine/cloudbroker/a");
  EXPECT_EQ(requests[1].target, "/api/restmachine/cloudapi/b");
  EXPECT_EQ(requests[2].target, "/api/c");
  EXPECT_THAT(log.lines(), ElementsAre(std::string("Error: ") + kRequestSig + ": unknown API role: 9\n"));
}

TEST_F(CurlApiTest, BaseUrlAndEndpointAreJoinedAsWritten) {
  // The base URL now ends in a slash and the role prefix begins with one, so the target holds
  // "//". The server matches targets exactly, so a client that merged the slashes would get 404
  // here.
  conf.url += "/";
  server.reply("/api//restmachine/cloudbroker/x", {200, ""});
  auto api = logged_in_client(conf);
  EXPECT_EQ(api->ProcessApiRequest("/x", "", RequestType::Post, APIRole::CloudBroker), CurlApiStatus::Ok);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api//restmachine/cloudbroker/x");
}

// Success is narrower than the 2xx range: 201 and 204 fail. The one accepted 400 is recognised by
// its text, and the plain "bad request" row shows that the status alone isn't enough.
TEST_F(CurlApiTest, OnlyStatus200AndTheKnownBackupPath400AreSuccess) {
  struct Case {
    int status;
    std::string body;
    CurlApiStatus expected;
  };
  const Case cases[] = {
      {200, "", CurlApiStatus::Ok},
      {200, "anything", CurlApiStatus::Ok},
      {400, "path /x is already in the list of custom backup paths", CurlApiStatus::Ok},
      {400, "bad request", CurlApiStatus::Failed},
      {401, "unauthorized", CurlApiStatus::Failed},
      {201, "created", CurlApiStatus::Failed},
      {204, "", CurlApiStatus::Failed},
      {500, "boom", CurlApiStatus::Failed},
  };
  // One client serves all rows, so each request must replace the status and body of the one
  // before. A leftover body would show up in the response check.
  auto api = logged_in_client(conf);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    log.clear();
    // The known text counts whatever the endpoint: not only for backup paths.
    server.reply(std::string(kBroker) + "/compute/get", {c.status, c.body});
    EXPECT_EQ(api->ProcessApiRequest("/compute/get", "computeId=1", RequestType::Post, APIRole::CloudBroker),
              c.expected);
    // Status and body remain readable after a failure too, so a caller can still look at why a
    // request was turned down.
    EXPECT_EQ(CurlApiTestPeer::http_code(*api), c.status);
    EXPECT_EQ(CurlApiTestPeer::response(*api), c.body);
    if (c.expected == CurlApiStatus::Ok) {
      EXPECT_THAT(log.lines(), IsEmpty());
    } else {
      EXPECT_THAT(log.lines(), ElementsAre(std::string("Error: ") + kRequestSig +
                                           "request with url: \"/compute/get\" has failed. http response code: " +
                                           std::to_string(c.status) + ", response data: " + c.body + "\n"));
    }
  }
}

TEST(CurlApiRefusal, OnlyA4xxSaysThatNothingWasMade) {
  // 0: no answer at all. A 5xx may come from a gateway after the platform
  // did the work; a 200 (without the id the caller needed) is no refusal.
  const struct {
    long status;
    bool refusal;
  } cases[] = {{0, false},   {200, false}, {204, false}, {302, false}, {399, false},
               {400, true},  {403, true},  {404, true},  {409, true},  {499, true},
               {500, false}, {502, false}, {503, false}, {504, false}, {600, false}};
  // The rows sit on both sides of each limit: 399 is no refusal and 400 is, 499 is and 500 isn't.
  // Callers may take only 400 to 499 as proof that nothing was created.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(CurlAPI::IsRefusal(c.status), c.refusal);
  }
}

TEST_F(CurlApiTest, FailureLineQuotesTheEndpoint) {
  auto api = logged_in_client(conf);
  // The endpoint is /a"b\c; the log puts a backslash before the quote and before the backslash,
  // giving /a\"b\\c, so the closing quote stays recognisable. No reply is scripted for it, so the
  // server's default 404 supplies the status and body.
  EXPECT_EQ(api->ProcessApiRequest("/a\"b\\c", "", RequestType::Post, APIRole::CloudBroker),
            CurlApiStatus::Failed);
  EXPECT_THAT(log.lines(), ElementsAre(std::string("Error: ") + kRequestSig +
                                       "request with url: \"/a\\\"b\\\\c\" has failed. http response code: 404, "
                                       "response data: no such path\n"));
}

TEST_F(CurlApiTest, TransferErrorsFailWithoutStatus) {
  std::string refused_url;
  {
    // Lives only long enough to yield an address. Once it is destroyed nothing listens on that
    // port, so a connection there is refused.
    CannedHttpServer gone;
    refused_url = gone.base_url();
  }
  // The delay of 1500 ms is longer than the 1 second timeout set below, so that client gives up
  // before the answer is sent.
  server.reply(std::string(kBroker) + "/slow", {200, "late", "", 1500});
  de_conf refused = conf;
  refused.url = refused_url;
  de_conf quick = conf;
  quick.timeout = 1;

  for (const de_conf& settings : {refused, quick}) {
    SCOPED_TRACE(settings.url);
    log.clear();
    auto api = logged_in_client(settings);
    EXPECT_EQ(api->ProcessApiRequest("/slow", "", RequestType::Post, APIRole::CloudBroker),
              CurlApiStatus::Failed);
    // Status 0 stands for no answer at all. Both causes, a refused connection and a timeout, give
    // the same log line, which names neither a status nor a body.
    EXPECT_EQ(CurlApiTestPeer::http_code(*api), 0);
    EXPECT_THAT(log.lines(), ElementsAre(std::string("Error: ") + kRequestSig + ": curl request has failed\n"));
  }
}

TEST_F(CurlApiTest, RedirectIsFollowedAndLastStatusJudged) {
  // Location holds only a path, which libcurl resolves against the address of the first request. A
  // 302 judged by itself would be a failure, so Ok shows that the status of the second answer
  // counts.
  server.reply(std::string(kBroker) + "/old", {302, "", "/api/restmachine/cloudbroker/new"});
  server.reply(std::string(kBroker) + "/new", {200, "moved"});
  auto api = logged_in_client(conf);
  EXPECT_EQ(api->ProcessApiRequest("/old", "", RequestType::Get, APIRole::CloudBroker), CurlApiStatus::Ok);
  EXPECT_EQ(CurlApiTestPeer::response(*api), "moved");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(CurlApiTest, OneConnectionServesEveryReadAndEachChangeGetsItsOwn) {
  server.reply("/auth/v1/oauth/access_token", {200, R"({"access_token":"abc"})"});
  server.reply(std::string(kBroker) + "/compute/list", {200, "[]"});
  server.reply(std::string(kBroker) + "/compute/stop", {200, "true"});
  CurlAPI api(conf);
  ASSERT_NE(api.Login(), "");
  api.SetToken("abc");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(api.GetVMList(), "[]");
  // One login and three reads make 4 requests, all on the first connection. This works because the
  // canned server keeps a connection open after it has answered.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections(), 1);
  // A request that changes the platform is never sent again by libcurl on a
  // new connection when a kept-alive one closed without an answer: it takes
  // a new connection from the start.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(api.StopVm(7), CurlApiStatus::Ok);
  // The shared connection plus one for each of the two stops gives 3.
  EXPECT_EQ(server.connections(), 3);
}

// The requests share one client, and the order is deliberate: a POST follows the DELETE, so a
// method or body left over from the call before would appear in the next recorded request.
TEST_F(CurlApiTest, EachRequestGoesOutWithItsOwnMethodAndBody) {
  for (const char* path : {"/p", "/d", "/g"}) server.reply(std::string(kBroker) + path, {200, "ok"});
  auto api = logged_in_client(conf);
  EXPECT_EQ(api->ProcessApiRequest("/p", "a=1", RequestType::Post, APIRole::CloudBroker), CurlApiStatus::Ok);
  // The parameters must not appear in the target either: the reply is scripted for the bare path,
  // so an added query would give 404 instead of Ok. The same holds for the GET below.
  EXPECT_EQ(api->ProcessApiRequest("/d", "ignored=1", RequestType::Delete, APIRole::CloudBroker),
            CurlApiStatus::Ok);
  EXPECT_EQ(api->ProcessApiRequest("/p", "b=2", RequestType::Post, APIRole::CloudBroker), CurlApiStatus::Ok);
  EXPECT_EQ(api->ProcessApiRequest("/g", "ignored=1", RequestType::Get, APIRole::CloudBroker), CurlApiStatus::Ok);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method + " " + requests[0].body, "POST a=1");
  // The trailing space is the separator followed by an empty body.
  EXPECT_EQ(requests[1].method + " " + requests[1].body, "DELETE ");
  EXPECT_EQ(requests[2].method + " " + requests[2].body, "POST b=2");
  EXPECT_EQ(requests[3].method + " " + requests[3].body, "GET ");
}

TEST_F(CurlApiTest, UnknownRequestTypeFailsWithoutTransferAndClientStaysUsable) {
  server.reply(std::string(kBroker) + "/x", {200, "ok"});
  auto api = logged_in_client(conf);
  // A value outside the enum is turned down before anything is sent. The client must come out of
  // this early exit ready for another request, which the second half of the test checks.
  EXPECT_EQ(api->ProcessApiRequest("/x", "", static_cast<RequestType>(5), APIRole::CloudBroker),
            CurlApiStatus::Failed);
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre(std::string("Error: ") + kRequestSig + ": unexpected request type\n"));
  // The next request hands its own header list to the handle.
  EXPECT_EQ(api->ProcessApiRequest("/x", "", RequestType::Post, APIRole::CloudBroker), CurlApiStatus::Ok);
  ASSERT_EQ(server.requests().size(), 1u);
  // Shows that the token header is still sent after the rejected call.
  EXPECT_EQ(server.requests()[0].header("Authorization"), std::string("bearer ") + kTestToken);
}

TEST_F(CurlApiTest, VerboseTraceShowsHeadersButNeverTokenOrSecret) {
  // Set before the clients are built, since each takes its settings when it is constructed.
  conf.curl_verbose = true;
  server.reply("/auth/v1/oauth/access_token", {401, "no"});
  server.reply(std::string(kBroker) + "/compute/list", {200, "[]"});
  // Two clients cover both kinds of confidential data: this one sends the secret in a login form,
  // the other sends the token in a header.
  CurlAPI fresh(conf);
  auto api = logged_in_client(conf);

  ::testing::internal::CaptureStderr();
  fresh.Login();
  api->GetVMList();
  const std::string trace = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(trace, HasSubstr("> POST /auth/v1/oauth/access_token"));
  EXPECT_THAT(trace, HasSubstr("> POST /api/restmachine/cloudbroker/compute/list"));
  // The header's name stays visible and its whole value is masked, so the trace still shows that
  // the header was sent.
  EXPECT_THAT(trace, HasSubstr("Authorization: ****"));
  EXPECT_THAT(trace, HasSubstr("< HTTP/1.1 200"));
  EXPECT_THAT(trace, Not(HasSubstr(kTestToken)));
  // Searching for the first characters finds the secret both raw and percent-encoded. The check
  // for the field name below shows that the form body is left out of the trace as well.
  EXPECT_THAT(trace, Not(HasSubstr("s3cr")));
  EXPECT_THAT(trace, Not(HasSubstr("client_secret")));
}

// A redirect whose target carries a token: the answer's Location header,
// libcurl's note of the next URL and the next request line all name it.
TEST_F(CurlApiTest, VerboseTraceHidesATokenThatARedirectCarries) {
  conf.curl_verbose = true;
  server.reply(std::string(kBroker) + "/compute/list", {302, "", "/cb?state=1&access_token=tk-5e1f0a"});
  // The query is part of the target the server compares, so the reply has to be scripted with it.
  // An Ok answer then proves that the real token was sent on and only the trace was masked.
  server.reply("/cb?state=1&access_token=tk-5e1f0a", {200, "[]"});
  auto api = logged_in_client(conf);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(api->GetVMList(), "[]");
  const std::string trace = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(trace, HasSubstr("< Location: ****\n"));
  // The mask replaces the rest of the line after "?", the HTTP version included. The method is GET
  // because libcurl turns a POST into a GET when it follows a 302.
  EXPECT_THAT(trace, HasSubstr("> GET /cb?****\n"));
  EXPECT_THAT(trace, HasSubstr("< HTTP/1.1 200"));
  EXPECT_THAT(trace, Not(HasSubstr("5e1f0a")));
}

TEST_F(CurlApiTest, NoTraceWhenVerboseIsOff) {
  server.reply(std::string(kBroker) + "/compute/list", {200, "[]"});
  // conf keeps its default for curl_verbose here, so this also pins that default to off.
  auto api = logged_in_client(conf);
  ::testing::internal::CaptureStderr();
  api->GetVMList();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The platform's certificate is verified whatever enable_ssl says; only a
// CA bundle that holds the issuer lets the request through.
TEST(CurlApiTlsTest, PeerCertificateIsAlwaysVerified) {
  TlsTestServer tls;
  // Without a running server every row would fail to connect, and the rows that expect Failed
  // would prove nothing about certificates.
  ASSERT_TRUE(tls.started()) << "openssl s_server did not start";
  LogCapture log;
  struct Case {
    const char* name;
    bool enable_ssl;
    bool with_ca;
    CurlApiStatus expected;
  };
  // Only the last row succeeds. The second row has the right CA file but enable_ssl off, in which
  // case ca_info isn't used and the check runs against the default CA store.
  const Case cases[] = {
      {"ssl off, self-signed", false, false, CurlApiStatus::Failed},
      {"ssl off, CA file ignored", false, true, CurlApiStatus::Failed},
      {"ssl on, no CA file", true, false, CurlApiStatus::Failed},
      {"ssl on, server's CA file", true, true, CurlApiStatus::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    de_conf conf;
    // login_url stays unset, because the client already holds a token and the request never goes
    // to the token service.
    conf.url = tls.base_url();
    conf.timeout = 5;
    // The log line says only that the curl request failed; the trace is where the reason can be
    // read.
    conf.curl_verbose = true;
    conf.enable_ssl = c.enable_ssl;
    // A self-signed certificate is its own issuer, so the server's certificate file serves as the
    // CA bundle.
    if (c.with_ca) conf.ca_info = tls.certificate_file();
    auto api = logged_in_client(conf);
    ::testing::internal::CaptureStderr();
    // GET is used because s_server answers it with a 200 status page whatever the path, which
    // makes the last row Ok once the handshake succeeds.
    EXPECT_EQ(api->ProcessApiRequest("/x", "", RequestType::Get, APIRole::CloudBroker), c.expected);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    if (c.expected == CurlApiStatus::Failed) {
      EXPECT_THAT(log.lines(), ElementsAre(std::string("Error: ") + kRequestSig + ": curl request has failed\n"));
      // Refused by the certificate check, not by an unusable CA setting: an
      // empty ca_info leaves libcurl's own CA store in force.
      EXPECT_THAT(trace, HasSubstr("self-signed certificate"));
      EXPECT_THAT(trace, Not(HasSubstr("error setting certificate")));
    }
  }
}

}  // namespace
}  // namespace curlapi_test
