// The module's REST client of the Didaror Urorad platform.
//
// A `CurlAPI` serves one hook call: the hook makes it from a copy of the
// module's `de_conf`, logs in once (`Login`, then `SetToken` with the token of
// the answer), sends its requests and drops the client when it returns. One
// libcurl easy handle serves every request of a client, so the connection may
// be kept open between the login and the requests that follow. The bearer
// token lives in this object's memory only: it is never refreshed, written to
// a file, logged or shown in the verbose trace.
//
// Every request is a form POST (application/x-www-form-urlencoded, each value
// percent-encoded) to `url` + role prefix + endpoint, or to `login_url` +
// endpoint for the token request; answers are JSON texts or bare values that
// the callers read. The platform operations (platform_operations.cpp) each
// stand for one endpoint of the cloud-broker API.
//
// No operation throws: a failure is reported through the result (`Failed`, an
// id of -1 or an empty string), each after its Error line.
//
// Thread-safety: a client belongs to the thread that made it and is never
// shared; the libcurl callbacks run on that thread inside the transfer.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "didaror_urorad/curlapi/de_conf.h"

enum class RequestType : int {
  Get = 0,     // HTTP GET
  Post = 1,    // HTTP POST with a form body (every operation uses it)
  Delete = 2,  // HTTP method DELETE, no body
};

enum class APIRole : int {
  CloudBroker = 0,  // path prefix "/restmachine/cloudbroker" (every operation uses it)
  CloudApi = 1,     // path prefix "/restmachine/cloudapi"
};

enum class CurlApiStatus : int {
  Ok = 0,
  Failed = 1,
};

class CurlAPI {
 public:
  // Keeps its own copy of `conf` and makes the easy handle (not tested: a
  // null handle makes every later transfer fail). No token yet.
  explicit CurlAPI(de_conf conf) noexcept;
  // Releases the easy handle.
  ~CurlAPI();
  CurlAPI(const CurlAPI&) = delete;
  CurlAPI& operator=(const CurlAPI&) = delete;

  // Sends one request and judges its HTTP status.
  //
  // An endpoint containing "access_token" is the token request: it goes to
  // `login_url` + endpoint with no Authorization header, whatever the role,
  // and is skipped (Warning, Ok, no transfer) once a token is set. Any other
  // request needs a token (else Error and Failed, no transfer) and goes to
  // `url` + role prefix + endpoint with "Authorization: bearer <token>".
  // `body` is sent as the form of a Post; Get and Delete send no body.
  //
  // Ok: HTTP 200, or HTTP 400 whose body contains "already in the list of
  // custom backup paths" (any endpoint). Failed: no token, an unknown request
  // type, a transfer error (http_code stays 0), or any other status (Error
  // line naming the endpoint, the status and the answer body, or instead of
  // the body its length when LoggableAnswer holds it back). The answer body
  // is kept for the caller in `response`. The request's header list is
  // released on every path and never left with the handle.
  CurlApiStatus ProcessApiRequest(const std::string& endpoint, const std::string& body,
                                  const RequestType& type, const APIRole& role) noexcept;

  // Token request with the client credentials of `conf`. Returns the answer
  // body ("" when the request failed; the body of the latest transfer when a
  // token was already set and the request was skipped).
  std::string Login() noexcept;

  // Replaces the bearer token.
  void SetToken(const std::string& token);

  // `answer` (a platform's answer or a text from one) as a log line may show
  // it: as LoggableText (token_text.h) shows it, on one line, and as
  // NotShownText, by its length alone, also when it holds this client's
  // bearer token or client secret (as it is or as the form sent it).
  std::string LoggableAnswer(const std::string& answer) const;

  // The HTTP status of the latest request; 0 when no answer came (a transfer
  // error or time-out, or a request that was not sent).
  long LastHttpCode() const noexcept { return http_code; }

  // What the answer to a request that creates or starts something on the
  // platform (a VM, a disk, a disk export or a disk-restore task) says of
  // what was made. Only a refusal, a 4xx status, means that the platform made
  // nothing. Any other outcome may follow a request that the platform carried
  // out: no answer at all (0), a 5xx (a gateway may give one after the
  // platform has done the work), or a 200 whose body holds no id. The caller
  // then fails and never repeats the request, and says what may exist.
  static bool IsRefusal(long http_status) noexcept { return http_status >= 400 && http_status <= 499; }
  // IsRefusal of the latest request's status.
  bool LastRequestRefused() const noexcept { return IsRefusal(http_code); }

  // Every later request may take at most `most` (at least 1 ms), or its
  // configured time-out when that is shorter. A shutdown's clean-up cuts its
  // requests to the time it has left with it.
  void LimitRequestTime(std::chrono::milliseconds most);
  // While a later request runs, `hook` is called on the calling thread about
  // once a second and whenever data moves (libcurl's progress callback); an
  // empty function removes it.
  void SetProgressHook(std::function<void()> hook);

  // libcurl write callback: hands the piece to Write of the client given as
  // user data. Takes every byte.
  static size_t WriteData(void* data, size_t size, size_t count, void* user_data);
  // Appends size * count bytes to `response`; returns size * count.
  size_t Write(void* data, size_t size, size_t count);

  // ---- Platform operations: one cloud-broker endpoint each ----
  //
  // Each sends its form as a Post of the role CloudBroker. A failed request
  // gives the request layer's Error line and then the operation's own. String
  // results are the whole answer body, "" on failure; ids are read from the
  // start of the answer, -1 on failure; out-arguments keep their earlier
  // content on failure.

  // "/compute/list"; the answer lists the VMs.
  std::string GetVMList() noexcept;
  // "/compute/get"; on Ok the answer (the VM's configuration) goes to `config`.
  CurlApiStatus GetVmConfig(const int64_t& vm_id, std::string& config) noexcept;
  // "/disks/get"; on Ok the answer goes to `info`.
  CurlApiStatus GetDiskInfo(const int64_t& disk_id, std::string& info) noexcept;
  // "/disks/create"; the new disk's id, from a decimal number at the start of
  // the answer; -1 when the request failed or the answer holds no number in range.
  int64_t CreateDisk(const int64_t& accountId, const int64_t& gid, const std::string& name,
                     const std::string& type, const int64_t& size, const int64_t& sep_id,
                     const std::string& pool) noexcept;
  // "/compute/" + action; Ok only when the answer is exactly "true".
  CurlApiStatus DiskAttDetAction(const int64_t& vm_id, const int64_t& disk_id,
                                 const std::string& action) noexcept;
  // DiskAttDetAction with the action "diskAttach".
  CurlApiStatus AttachDisk(const int64_t& vm_id, const int64_t& disk_id) noexcept;
  // "/disks/delete"; Ok only when the answer is exactly "true".
  CurlApiStatus DeleteDisk(const int64_t& disk_id, const bool& detach) noexcept;
  // "/compute/delete"; Ok only when the answer is exactly "true".
  CurlApiStatus DeleteVm(const int64_t& vm_id, const bool& permanently) noexcept;
  // "/kvmx86/createBlank"; the new VM's id as CreateDisk reads it; -1 on failure.
  // `sepId` is only read.
  int64_t CreateVm(const int64_t& rgId, const std::string& name, const int64_t& cpu,
                   const int64_t& ram, const int64_t& bootDisk, int64_t& sepId,
                   const std::string& pool) noexcept;
  // "/compute/stop" with force; Ok only when the answer is exactly "true".
  CurlApiStatus StopVm(const int64_t& vm_id) noexcept;
  // "/compute/netAttach"; Ok when the request succeeds (Info line), the
  // answer is not examined.
  CurlApiStatus NetAttachToVm(const int64_t& vm_id, const std::string& netType,
                              const int64_t& netId) noexcept;
  // "/grid/addCustomBackupPath"; Ok also when the path is registered already.
  CurlApiStatus AddBackupPath(const int64_t& grid_id, const std::string& path) noexcept;
  // "/backup/createDiskBackup"; the answer: the platform task's id as a JSON string.
  std::string createDiskBackup(const int64_t& vm_id, const int64_t& disk_id,
                               const std::string& backupPath, bool async) noexcept;
  // "/backup/deleteDiskBackup".
  CurlApiStatus DeleteDiskBackup(const std::string& backupPath,
                                 const std::string& backupFile) noexcept;
  // "/backup/restoreDiskFromBackup"; the answer: the platform task's id as a JSON string.
  std::string RestoreDisk(const int64_t& vm_id, const int64_t& disk_id,
                          const std::string& backupPath, const std::string& backupFile,
                          const bool& async) noexcept;
  // "/tasks/get"; the answer: the task as a JSON object.
  std::string GetTaskStatus(const std::string& auditId) noexcept;

 private:
  friend class CurlApiTestPeer;  // unit tests read response and http_code

  using FormField = std::pair<const char*, std::string>;
  // The fields as "key=value" joined by "&", each value percent-encoded
  // (RFC 3986 unreserved characters stay as they are).
  static std::string make_form(std::initializer_list<FormField> fields);

  // Sets the per-request options (steps after the URL and header list) that
  // do not depend on the request type: redirects, callbacks, time-out,
  // verbose trace and TLS.
  void set_transfer_options() noexcept;

  static int ProgressData(void* user_data, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  std::string token;
  std::optional<std::chrono::milliseconds> time_limit_;
  std::function<void()> progress_hook_;
  de_conf conf;
  CURL* curl_handle = nullptr;
  std::stringstream response;
  long http_code = 0;
};
