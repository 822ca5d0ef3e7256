// The platform operations of the REST client against a canned loopback
// server: the form each one sends, its success rule and its log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/utils/line_text.h"
#include "didaror_urorad/curlapi/curl_api.h"
#include "tests/unit/didaror_urorad/canned_server_helpers.h"
#include "tests/unit/didaror_urorad/curl_api_helpers.h"

namespace curlapi_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Signature of the request layer. For an HTTP error the message follows it directly, for a missing
// token after a colon and a blank, so the separator is left to the expected lines.
constexpr const char* kRequestSig =
    "CurlApiStatus CurlAPI::ProcessApiRequest(const string&, const string&, const RequestType&, "
    "const APIRole&)";
// Prefix of the request targets that the server sees; the client's log lines show only the part
// after it.
const std::string kBroker = "/api/restmachine/cloudbroker";

// Every operation's outcome reduced to text, so one table covers them all.
using Call = std::function<std::string(CurlAPI&)>;

// Turns a status into text, so that it fits Call and the result column of the tables.
std::string status_text(CurlApiStatus status) { return status == CurlApiStatus::Ok ? "Ok" : "Failed"; }

// Each test gets its own server and log. conf is initialised from server, so server has to be
// declared before it.
class PlatformOperationsTest : public ::testing::Test {
 protected:
  CannedHttpServer server;
  LogCapture log;
  de_conf conf = conf_for(server);
};

TEST_F(PlatformOperationsTest, EachOperationPostsItsFormFieldsInOrder) {
  struct Case {
    const char* name;
    Call call;
    std::string path;
    Fields form;
  };
  // CreateVm takes this argument by non-const reference, so the calls need a variable rather than
  // a literal.
  int64_t sep = 4;
  std::string out;
  // Form values are compared still percent-encoded: a blank goes out as %20 and not as a plus, a
  // plus as %2B, the tilde stays, and the two UTF-8 bytes D0 AF become %D0%AF. DiskAttDetAction
  // puts its action into the path instead of the form, and StopVm adds force=true, which is no
  // argument of the call. Flags differ by operation: false is 0 in DeleteVm and RestoreDisk but
  // the word false in createDiskBackup.
  const Case cases[] = {
      {"GetVMList", [](CurlAPI& a) { return a.GetVMList(); }, "/compute/list", {}},
      {"GetVmConfig", [&](CurlAPI& a) { return status_text(a.GetVmConfig(101, out)); }, "/compute/get",
       {{"computeId", "101"}}},
      {"GetDiskInfo", [&](CurlAPI& a) { return status_text(a.GetDiskInfo(-3, out)); }, "/disks/get",
       {{"diskId", "-3"}}},
      {"CreateDisk",
       [](CurlAPI& a) { return std::to_string(a.CreateDisk(7, 8, "data a&b=c", "D", 20, 1, "pool +1~x")); },
       "/disks/create",
       {{"accountId", "7"}, {"gid", "8"}, {"name", "data%20a%26b%3Dc"}, {"type", "D"}, {"size", "20"},
        {"sep_id", "1"}, {"pool", "pool%20%2B1~x"}}},
      {"DiskAttDetAction", [](CurlAPI& a) { return status_text(a.DiskAttDetAction(5, 6, "diskDetach")); },
       "/compute/diskDetach", {{"computeId", "5"}, {"diskId", "6"}}},
      {"AttachDisk", [](CurlAPI& a) { return status_text(a.AttachDisk(5, 6)); }, "/compute/diskAttach",
       {{"computeId", "5"}, {"diskId", "6"}}},
      {"DeleteDisk", [](CurlAPI& a) { return status_text(a.DeleteDisk(9, true)); }, "/disks/delete",
       {{"diskId", "9"}, {"detach", "1"}}},
      {"DeleteVm", [](CurlAPI& a) { return status_text(a.DeleteVm(10, false)); }, "/compute/delete",
       {{"computeId", "10"}, {"permanently", "0"}}},
      {"CreateVm",
       [&](CurlAPI& a) { return std::to_string(a.CreateVm(2, "vm \xD0\xAF", 4, 8192, 33, sep, "p_1")); },
       "/kvmx86/createBlank",
       {{"rgId", "2"}, {"name", "vm%20%D0%AF"}, {"cpu", "4"}, {"ram", "8192"}, {"bootDisk", "33"}, {"sepId", "4"},
        {"pool", "p_1"}}},
      {"StopVm", [](CurlAPI& a) { return status_text(a.StopVm(57)); }, "/compute/stop",
       {{"computeId", "57"}, {"force", "true"}}},
      {"NetAttachToVm", [](CurlAPI& a) { return status_text(a.NetAttachToVm(57, "VINS", 12)); },
       "/compute/netAttach", {{"computeId", "57"}, {"netType", "VINS"}, {"netId", "12"}}},
      {"AddBackupPath", [](CurlAPI& a) { return status_text(a.AddBackupPath(3, "/mnt/back up")); },
       "/grid/addCustomBackupPath", {{"gridId", "3"}, {"path", "%2Fmnt%2Fback%20up"}}},
      {"createDiskBackup", [](CurlAPI& a) { return a.createDiskBackup(57, 6, "/b", false); },
       "/backup/createDiskBackup", {{"computeId", "57"}, {"diskId", "6"}, {"backupPath", "%2Fb"}, {"async", "false"}}},
      {"DeleteDiskBackup", [](CurlAPI& a) { return status_text(a.DeleteDiskBackup("/b", "f.qcow2")); },
       "/backup/deleteDiskBackup", {{"backupPath", "%2Fb"}, {"backupFile", "f.qcow2"}}},
      {"RestoreDisk", [](CurlAPI& a) { return a.RestoreDisk(57, 6, "/b", "f.qcow2", false); },
       "/backup/restoreDiskFromBackup",
       {{"computeId", "57"}, {"diskId", "6"}, {"backupPath", "%2Fb"}, {"backupFile", "f.qcow2"}, {"async", "0"}}},
      {"GetTaskStatus", [](CurlAPI& a) { return a.GetTaskStatus("a1-b2"); }, "/tasks/get", {{"auditId", "a1-b2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case, so that the list of requests holds just the one the operation sent.
    CannedHttpServer fresh;
    fresh.reply(kBroker + c.path, {200, "true"});
    auto api = logged_in_client(conf_for(fresh));
    // The result is dropped because only the request matters here; CreateDisk, for one, cannot
    // read an id from the answer true.
    c.call(*api);
    const auto requests = fresh.requests();
    // Stops the test before requests[0] is read when nothing was sent.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, kBroker + c.path);
    EXPECT_EQ(requests[0].header("Authorization"), std::string("bearer ") + kTestToken);
    // Compares vectors of pairs, so the order of the fields counts as well as their values.
    EXPECT_EQ(requests[0].form(), c.form);
  }
}

TEST_F(PlatformOperationsTest, AsyncFlagsAndDetachGoOutInTheirOwnSpelling) {
  server.reply(kBroker + "/backup/createDiskBackup", {200, "\"t\""});
  server.reply(kBroker + "/backup/restoreDiskFromBackup", {200, "\"t\""});
  server.reply(kBroker + "/disks/delete", {200, "true"});
  server.reply(kBroker + "/compute/delete", {200, "true"});
  auto api = logged_in_client(conf);
  // Each flag has the opposite value of the one in the table above: async is true for both backup
  // calls, detach is false and permanently is true.
  api->createDiskBackup(1, 2, "p", true);
  api->RestoreDisk(1, 2, "p", "f", true);
  api->DeleteDisk(2, false);
  api->DeleteVm(1, true);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Requests are kept in the order of the calls, and the flag is the last field of each form. The
  // same true goes out as the word true from createDiskBackup and as 1 from RestoreDisk and
  // DeleteVm.
  EXPECT_EQ(requests[0].form().back(), (std::pair<std::string, std::string>{"async", "true"}));
  EXPECT_EQ(requests[1].form().back(), (std::pair<std::string, std::string>{"async", "1"}));
  EXPECT_EQ(requests[2].form().back(), (std::pair<std::string, std::string>{"detach", "0"}));
  EXPECT_EQ(requests[3].form().back(), (std::pair<std::string, std::string>{"permanently", "1"}));
}

// StopVm, AttachDisk (through DiskAttDetAction), DeleteDisk and DeleteVm
// succeed only on the bare word true.
TEST_F(PlatformOperationsTest, BareTrueOperationsAcceptOnlyExactlyTrue) {
  struct Op {
    const char* name;
    std::string path;
    std::function<CurlApiStatus(CurlAPI&)> call;
    std::string unexpected_prefix;  // signature text and the start of the line
  };
  // AttachDisk reports under the signature of DiskAttDetAction, which does the work. The prefixes
  // are matched character for character; DeleteVm's, for example, has no colon after the
  // signature.
  const Op ops[] = {
      {"StopVm", "/compute/stop", [](CurlAPI& a) { return a.StopVm(57); },
       "CurlApiStatus CurlAPI::StopVm(const int64_t&): unexpected response: "},
      {"AttachDisk", "/compute/diskAttach", [](CurlAPI& a) { return a.AttachDisk(5, 6); },
       "CurlApiStatus CurlAPI::DiskAttDetAction(const int64_t&, const int64_t&, const string&): unexpected "
       "repsonse: "},
      {"DeleteDisk", "/disks/delete", [](CurlAPI& a) { return a.DeleteDisk(9, true); },
       "CurlApiStatus CurlAPI::DeleteDisk(const int64_t&, const bool&): unexpected response: "},
      {"DeleteVm", "/compute/delete", [](CurlAPI& a) { return a.DeleteVm(10, true); },
       "CurlApiStatus CurlAPI::DeleteVm(const int64_t&, const bool&) unexpected response: "},
  };
  // Only the first entry succeeds. A line feed, quotes, a leading blank or capitals are enough to
  // fail, although the server answers 200 each time: the status alone does not decide.
  const std::string answers[] = {"true", "true\n", "\"true\"", " true", "TRUE", "", "false"};
  // Shown only by their length: one names a token, one echoes the client's
  // own bearer token.
  const std::string hidden[] = {R"({"error":"denied","id_token":"tk-5e1f0a"})",
                                std::string("denied for bearer ") + kTestToken};
  auto api = logged_in_client(conf);
  // Both groups go through the same loop, because the rule for the result is the same and they
  // differ only in how the log shows the answer.
  std::vector<std::string> all(std::begin(answers), std::end(answers));
  all.insert(all.end(), std::begin(hidden), std::end(hidden));
  for (const Op& op : ops) {
    for (const std::string& answer : all) {
      SCOPED_TRACE(std::string(op.name) + " answer [" + answer + "]");
      log.clear();
      server.reply(kBroker + op.path, {200, answer});
      const CurlApiStatus result = op.call(*api);
      if (answer == "true") {
        EXPECT_EQ(result, CurlApiStatus::Ok);
        EXPECT_THAT(log.lines(), IsEmpty());
      } else {
        EXPECT_EQ(result, CurlApiStatus::Failed);
        // Membership in hidden decides which form of the line is expected: the answer itself on
        // one line, or not_shown with its length.
        const bool shown = std::find(std::begin(hidden), std::end(hidden), answer) == std::end(hidden);
        // On one line: "true\n" is shown as "true\\n".
        EXPECT_THAT(log.lines(),
                    ElementsAre("Error: " + op.unexpected_prefix +
                                (shown ? qv_utils_common::one_line(answer) : not_shown(answer)) + "\n"));
      }
    }
  }
}

TEST_F(PlatformOperationsTest, NewIdsAreReadFromTheStartOfTheAnswer) {
  struct Case {
    std::string answer;
    int64_t id;
    // Name of the failed conversion as it appears in the log line, or nullptr when the answer
    // gives an id.
    const char* error;    // nullptr, "invalid_argument" or "out_of_range"
    // The default lets the rows with visible answers leave this value out.
    bool hidden = false;  // the Error line shows the answer's length instead
  };
  // Reading skips leading blanks, takes a sign and stops at the first character that is no digit,
  // so 12abc gives 12 and -7 passes as an id. The largest int64_t, 9223372036854775807, is
  // accepted; 12345678901234567890 is above it and gives out_of_range. Answers that begin with a
  // quote, a brace or nothing at all have no number to read and give -1 with invalid_argument.
  const Case cases[] = {
      {"1234", 1234, nullptr},
      {"  42\n", 42, nullptr},
      {"12abc", 12, nullptr},
      {"-7", -7, nullptr},
      {"+5", 5, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"", -1, "invalid_argument"},
      {"\"42\"", -1, "invalid_argument"},
      {"{\"id\": 3}", -1, "invalid_argument"},
      {"12345678901234567890", -1, "out_of_range"},
      {"<a href=\"/cb?access_token=tk-5e1f0a\">", -1, "invalid_argument", true},
  };
  struct Op {
    std::string path;
    std::function<int64_t(CurlAPI&)> call;
    std::string signature;
  };
  int64_t sep = 1;
  const Op ops[] = {
      {"/disks/create", [](CurlAPI& a) { return a.CreateDisk(1, 2, "n", "D", 10, 1, "p"); },
       "int64_t CurlAPI::CreateDisk(const int64_t&, const int64_t&, const string&, const string&, const "
       "int64_t&, const int64_t&, const string&)"},
      {"/kvmx86/createBlank", [&](CurlAPI& a) { return a.CreateVm(1, "vm", 2, 1024, 5, sep, "p"); },
       "int64_t CurlAPI::CreateVm(const int64_t&, const string&, const int64_t&, const int64_t&, const "
       "int64_t&, int64_t&, const string&)"},
  };
  auto api = logged_in_client(conf);
  for (const Op& op : ops) {
    for (const Case& c : cases) {
      SCOPED_TRACE(op.path + " answer [" + c.answer + "]");
      log.clear();
      server.reply(kBroker + op.path, {200, c.answer});
      // A conversion error does not leave the operation as an exception; it comes back as -1 and
      // one log line.
      EXPECT_EQ(op.call(*api), c.id);
      if (c.error == nullptr) {
        EXPECT_THAT(log.lines(), IsEmpty());
      } else {
        // No answer that fails here has a line break, so the shown text equals the answer without
        // one_line.
        EXPECT_THAT(log.lines(), ElementsAre("Error: " + op.signature + ": " + c.error +
                                             " exception occurred while converting response to int64. "
                                             "Response: " +
                                             (c.hidden ? not_shown(c.answer) : c.answer) + "\n"));
      }
    }
  }
}

// A failed request gives the request layer's line and then the operation's
// own; the failure result is Failed, -1 or "". Without a token nothing goes
// out at all.
TEST_F(PlatformOperationsTest, FailedRequestsGiveTheOperationsOwnLineAndFailureResult) {
  struct Case {
    const char* name;
    Call call;
    std::string path;
    // Result as text, the way Call returns it: Failed, -1 or empty, depending on the operation's
    // return type.
    std::string failure_result;
    std::string own_line;  // "" when the operation writes none
  };
  int64_t sep = 1;
  // NetAttachToVm is the row without a line of its own. Some own lines repeat arguments, so they
  // have to change together with the call: StopVm(57) gives VM 57. GetVmConfig and GetDiskInfo are
  // left to the test of their out argument.
  const Case cases[] = {
      {"GetVMList", [](CurlAPI& a) { return a.GetVMList(); }, "/compute/list", "",
       "std::string CurlAPI::GetVMList(): request has failed\n"},
      {"CreateDisk", [](CurlAPI& a) { return std::to_string(a.CreateDisk(1, 2, "n", "D", 10, 1, "p")); },
       "/disks/create", "-1",
       "int64_t CurlAPI::CreateDisk(const int64_t&, const int64_t&, const string&, const string&, const "
       "int64_t&, const int64_t&, const string&): request has failed\n"},
      {"AttachDisk", [](CurlAPI& a) { return status_text(a.AttachDisk(5, 6)); }, "/compute/diskAttach", "Failed",
       "CurlApiStatus CurlAPI::DiskAttDetAction(const int64_t&, const int64_t&, const string&): request has "
       "failed\n"},
      {"DeleteDisk", [](CurlAPI& a) { return status_text(a.DeleteDisk(9, true)); }, "/disks/delete", "Failed",
       "CurlApiStatus CurlAPI::DeleteDisk(const int64_t&, const bool&): request has failed\n"},
      {"DeleteVm", [](CurlAPI& a) { return status_text(a.DeleteVm(9, true)); }, "/compute/delete", "Failed",
       "CurlApiStatus CurlAPI::DeleteVm(const int64_t&, const bool&): request has failed\n"},
      {"CreateVm", [&](CurlAPI& a) { return std::to_string(a.CreateVm(1, "vm", 2, 1024, 5, sep, "p")); },
       "/kvmx86/createBlank", "-1",
       "int64_t CurlAPI::CreateVm(const int64_t&, const string&, const int64_t&, const int64_t&, const "
       "int64_t&, int64_t&, const string&): request has failed\n"},
      {"StopVm", [](CurlAPI& a) { return status_text(a.StopVm(57)); }, "/compute/stop", "Failed",
       "CurlApiStatus CurlAPI::StopVm(const int64_t&): unable to stop VM 57\n"},
      {"NetAttachToVm", [](CurlAPI& a) { return status_text(a.NetAttachToVm(57, "VINS", 12)); },
       "/compute/netAttach", "Failed", ""},
      {"AddBackupPath", [](CurlAPI& a) { return status_text(a.AddBackupPath(3, "/mnt/b")); },
       "/grid/addCustomBackupPath", "Failed",
       "CurlApiStatus CurlAPI::AddBackupPath(const int64_t&, const string&): unable to add backup path: /mnt/b "
       "to gridId: 3\n"},
      {"createDiskBackup", [](CurlAPI& a) { return a.createDiskBackup(57, 6, "/b", true); },
       "/backup/createDiskBackup", "",
       "std::string CurlAPI::createDiskBackup(const int64_t&, const int64_t&, const string&, bool): unable to "
       "backup disk with diskId: 6\n"},
      {"DeleteDiskBackup", [](CurlAPI& a) { return status_text(a.DeleteDiskBackup("/b", "f.qcow2")); },
       "/backup/deleteDiskBackup", "Failed",
       "CurlApiStatus CurlAPI::DeleteDiskBackup(const string&, const string&): unable to delete disk backup. "
       "Backup path: /b, Backup file: f.qcow2\n"},
      {"RestoreDisk", [](CurlAPI& a) { return a.RestoreDisk(57, 6, "/b", "f.qcow2", true); },
       "/backup/restoreDiskFromBackup", "",
       "std::string CurlAPI::RestoreDisk(const int64_t&, const int64_t&, const string&, const string&, const "
       "bool&): unable to restore disk with diskId: 6, backupPath: /b, backupFile: f.qcow2\n"},
      {"GetTaskStatus", [](CurlAPI& a) { return a.GetTaskStatus("a1"); }, "/tasks/get", "",
       "std::string CurlAPI::GetTaskStatus(const string&): unable to get task status: a1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply(kBroker + c.path, {500, "boom"});

    log.clear();
    auto api = logged_in_client(conf);
    EXPECT_EQ(c.call(*api), c.failure_result);
    // The path is logged without the broker prefix, followed by the status and the body of the
    // answer.
    std::vector<std::string> expected = {std::string("Error: ") + kRequestSig + "request with url: \"" + c.path +
                                         "\" has failed. http response code: 500, response data: boom\n"};
    if (!c.own_line.empty()) expected.push_back("Error: " + c.own_line);
    EXPECT_EQ(log.lines(), expected);

    log.clear();
    // Taken after the first call, so that only a request by the client without a token could
    // change the count.
    const size_t sent = server.requests().size();
    // Built straight from conf, so it has no token, unlike the client from logged_in_client.
    CurlAPI no_token(conf);
    EXPECT_EQ(c.call(no_token), c.failure_result);
    EXPECT_EQ(server.requests().size(), sent);
    // The check for a token comes before sending, and the operation treats its failure like an
    // HTTP error: same result, same own line.
    expected = {std::string("Error: ") + kRequestSig + ": perform login request first\n"};
    if (!c.own_line.empty()) expected.push_back("Error: " + c.own_line);
    EXPECT_EQ(log.lines(), expected);
  }
}

TEST_F(PlatformOperationsTest, ConfigAndDiskInfoFillTheOutArgumentOnlyOnSuccess) {
  auto api = logged_in_client(conf);
  struct Op {
    const char* name;
    std::string path;
    std::function<CurlApiStatus(std::string&)> call;
  };
  // The lambdas capture api by reference, so it is created before the table and shared by both
  // operations.
  const Op ops[] = {
      {"GetVmConfig", "/compute/get", [&](std::string& out) { return api->GetVmConfig(1, out); }},
      {"GetDiskInfo", "/disks/get", [&](std::string& out) { return api->GetDiskInfo(1, out); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    // A recognisable value shows whether a failed call writes to the argument; the 404 carries a
    // body that must not land in it.
    std::string out = "earlier";
    server.reply(kBroker + op.path, {404, "{}"});
    EXPECT_EQ(op.call(out), CurlApiStatus::Failed);
    EXPECT_EQ(out, "earlier");
    // out is not reset, so success has to replace its text as a whole and not append to it.
    server.reply(kBroker + op.path, {200, R"({"name":"vm1"})"});
    EXPECT_EQ(op.call(out), CurlApiStatus::Ok);
    EXPECT_EQ(out, R"({"name":"vm1"})");
  }
}

TEST_F(PlatformOperationsTest, StringOperationsReturnTheWholeAnswer) {
  server.reply(kBroker + "/backup/createDiskBackup", {200, "\"task-1\""});
  server.reply(kBroker + "/backup/restoreDiskFromBackup", {200, "\"task-2\""});
  server.reply(kBroker + "/tasks/get", {200, R"({"completed": false})"});
  server.reply(kBroker + "/compute/list", {200, R"({"data": []})"});
  auto api = logged_in_client(conf);
  // The answer comes back raw: the quotes around a JSON string are kept, so a caller that needs
  // the bare task-1 has to strip them.
  EXPECT_EQ(api->createDiskBackup(1, 2, "/b", true), "\"task-1\"");
  EXPECT_EQ(api->RestoreDisk(1, 2, "/b", "f", true), "\"task-2\"");
  EXPECT_EQ(api->GetTaskStatus("task-1"), R"({"completed": false})");
  EXPECT_EQ(api->GetVMList(), R"({"data": []})");
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(PlatformOperationsTest, NetAttachLogsInfoAndIgnoresTheAnswer) {
  // The body false does not turn the result into a failure: with status 200 the operation reports
  // Ok, unlike those that need the bare word true.
  server.reply(kBroker + "/compute/netAttach", {200, "false"});
  auto api = logged_in_client(conf);
  EXPECT_EQ(api->NetAttachToVm(57, "EXTNET", 12), CurlApiStatus::Ok);
  EXPECT_THAT(log.lines(),
              ElementsAre("Info: CurlApiStatus CurlAPI::NetAttachToVm(const int64_t&, const string&, const "
                          "int64_t&): network with netType EXTNET and  netId 12 attached to VM 57\n"));
}

TEST_F(PlatformOperationsTest, BackupPathAlreadyRegisteredIsSuccessWithoutALine) {
  auto api = logged_in_client(conf);
  // A 400 becomes success when the body says the path is already in the list, and the request
  // layer's error line is missing as well. Registering the same path can therefore be repeated.
  server.reply(kBroker + "/grid/addCustomBackupPath",
               {400, R"({"error": "/mnt/b is already in the list of custom backup paths"})"});
  EXPECT_EQ(api->AddBackupPath(3, "/mnt/b"), CurlApiStatus::Ok);
  EXPECT_THAT(log.lines(), IsEmpty());

  // The same status with another reason stays a failure, so the body decides and not the code.
  server.reply(kBroker + "/grid/addCustomBackupPath", {400, "no such grid"});
  EXPECT_EQ(api->AddBackupPath(3, "/mnt/b"), CurlApiStatus::Failed);
  // The size is asserted before index 1 is read; the line at index 0 comes from the request layer.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1],
            "Error: CurlApiStatus CurlAPI::AddBackupPath(const int64_t&, const string&): unable to add backup "
            "path: /mnt/b to gridId: 3\n");
}

}  // namespace
}  // namespace curlapi_test
