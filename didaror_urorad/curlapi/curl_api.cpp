#include "didaror_urorad/curlapi/curl_api.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <iomanip>
#include <memory>
#include <string_view>
#include <utility>

#include "common/logger/log_stream.h"
#include "common/utils/signal_guard.h"
#include "common/utils/signal_safe_points.h"
#include "didaror_urorad/token_text/token_text.h"

namespace {

constexpr const char* kProcessApiRequestSig =
    "CurlApiStatus CurlAPI::ProcessApiRequest(const string&, const string&, const RequestType&, "
    "const APIRole&)";
constexpr const char* kLoginSig = "std::string CurlAPI::Login()";

constexpr const char* kLoginEndpoint = "/v1/oauth/access_token";
constexpr const char* kKnownBackupPathText = "already in the list of custom backup paths";

// The cloud-broker requests that only read what the platform holds.
bool only_reads(const std::string& endpoint) {
  for (const char* read : {"/compute/list", "/compute/get", "/disks/get", "/tasks/get"}) {
    if (endpoint == read) return true;
  }
  return false;
}

// Owns a request's header list. The handle is told to forget the list before
// the list is released, so it never holds a released list between requests.
class HeaderList {
 public:
  explicit HeaderList(CURL* handle) : handle_(handle) {}
  ~HeaderList() {
    if (handed_over_ && handle_ != nullptr) {
      curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    }
    curl_slist_free_all(list_);
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // False when libcurl could not allocate the entry; the list is unchanged.
  bool append(const std::string& header) {
    curl_slist* grown = curl_slist_append(list_, header.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }

  void hand_to_handle() {
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list_);
    handed_over_ = true;
  }

 private:
  CURL* handle_;
  curl_slist* list_ = nullptr;
  bool handed_over_ = false;
};

bool starts_with_authorization(const std::string& line) {
  // Constant, not a local static made at the first call: the clean-up's trace
  // must never wait for the initialisation of one on a held main thread.
  constexpr std::string_view name = "authorization:";
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// Writes `text` to file descriptor 2 with write(2) alone. The trace runs on
// the main thread inside a transfer, and the shutdown clean-up traces its own
// login from the signal thread: a write that took the standard error stream's
// lock could leave the held main thread owning it, and the clean-up waiting
// for it forever. Standard error is unbuffered, so the order of lines stays.
void write_to_stderr(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error closed or broken: the trace is lost
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// One line of the verbose trace as it may be shown. A header shows
// "Name: ****" when it is an Authorization header or its value may hold a
// token (a redirect's Location, a cookie). Any other line that may hold one
// (a request line after a redirect, libcurl's note of the next URL, a status
// line) keeps what comes before a URL's query, where a token travels, or
// else its first word; only the token request's own line, whose path names
// the token service's endpoint, stays whole.
std::string shown_trace_line(const std::string& line, curl_infotype type) {
  const std::size_t colon = line.find(':');
  const bool header =
      type != CURLINFO_TEXT && colon != std::string::npos && colon > 0 && line.find(' ') > colon;
  if (header) {
    if (starts_with_authorization(line) || MayHoldToken(std::string_view(line).substr(colon + 1))) {
      return line.substr(0, colon + 1) + " ****";
    }
    return line;
  }
  if (!MayHoldToken(line)) return line;
  const std::size_t query = line.find('?');
  if (query != std::string::npos && !MayHoldToken(std::string_view(line).substr(0, query))) {
    return line.substr(0, query + 1) + "****";
  }
  const std::size_t login = line.find(kLoginEndpoint);
  if (type == CURLINFO_HEADER_OUT && login != std::string::npos &&
      !MayHoldToken(std::string(line).erase(login, std::string_view(kLoginEndpoint).size()))) {
    return line;
  }
  const std::size_t blank = line.find(' ');
  return blank == std::string::npos ? std::string("****") : line.substr(0, blank) + " ****";
}

// Verbose trace on standard error: libcurl's informational text and the
// request and answer headers, never a body (the token request's body holds
// the client secret), each line as shown_trace_line lets it be seen.
int trace_transfer(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const char* mark = nullptr;
  switch (type) {
    case CURLINFO_TEXT: mark = "* "; break;
    case CURLINFO_HEADER_OUT: mark = "> "; break;
    case CURLINFO_HEADER_IN: mark = "< "; break;
    default: return 0;  // bodies and TLS records stay out of the trace
  }
  std::string text(data, size);
  std::string out;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out += mark + shown_trace_line(line, type) + "\n";
    begin = end + 1;
  }
  write_to_stderr(out);
  return 0;
}

}  // namespace

namespace {

// libcurl takes a process-wide lock inside curl_easy_init and
// curl_easy_cleanup. The signal thread builds a client of its own for the
// shutdown clean-up while the main thread is held in a signal handler, so the
// main thread must never be held with that lock taken.
CURL* new_easy_handle() {
  qv_utils_common::SignalGuard guard;
  return curl_easy_init();
}

}  // namespace

CurlAPI::CurlAPI(de_conf conf_in) noexcept : conf(std::move(conf_in)), curl_handle(new_easy_handle()) {}

CurlAPI::~CurlAPI() {
  if (curl_handle != nullptr) {
    qv_utils_common::SignalGuard guard;
    curl_easy_cleanup(curl_handle);
  }
}

void CurlAPI::SetToken(const std::string& new_token) { token = new_token; }

void CurlAPI::LimitRequestTime(std::chrono::milliseconds most) {
  time_limit_ = std::max(most, std::chrono::milliseconds(1));
}

void CurlAPI::SetProgressHook(std::function<void()> hook) { progress_hook_ = std::move(hook); }

int CurlAPI::ProgressData(void* user_data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  CurlAPI* api = static_cast<CurlAPI*>(user_data);
  if (api->progress_hook_) api->progress_hook_();
  // libcurl holds none of its locks here: a shutdown or a pause that came
  // during the transfer holds the flow at this point.
  qv_utils_common::safe_point();
  return 0;  // never aborts the transfer
}

size_t CurlAPI::WriteData(void* data, size_t size, size_t count, void* user_data) {
  return static_cast<CurlAPI*>(user_data)->Write(data, size, count);
}

size_t CurlAPI::Write(void* data, size_t size, size_t count) {
  const size_t bytes = size * count;
  response.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  return bytes;
}

namespace {

std::string percent_encoded(const std::string& value) {
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), &curl_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace

std::string CurlAPI::make_form(std::initializer_list<FormField> fields) {
  std::string form;
  for (const auto& [key, value] : fields) {
    if (!form.empty()) form += '&';
    form += key;
    form += '=';
    form += percent_encoded(value);
  }
  return form;
}

void CurlAPI::set_transfer_options() noexcept {
  curl_easy_setopt(curl_handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl_handle, CURLOPT_WRITEFUNCTION, &CurlAPI::WriteData);
  curl_easy_setopt(curl_handle, CURLOPT_WRITEDATA, this);
  if (time_limit_) {
    // The configured time-out in milliseconds (0: none), cut to the limit.
    const long limit = static_cast<long>(std::min<std::int64_t>(time_limit_->count(), LONG_MAX / 2));
    const long configured = conf.timeout > 0 ? static_cast<long>(conf.timeout) * 1000L : 0L;
    curl_easy_setopt(curl_handle, CURLOPT_TIMEOUT_MS,
                     configured > 0 ? std::min(configured, limit) : limit);
  } else {
    curl_easy_setopt(curl_handle, CURLOPT_TIMEOUT, static_cast<long>(conf.timeout));
  }
  // The progress callback (about once a second, and with every step of the
  // transfer) is the request's safe point for the signals, and runs the hook.
  curl_easy_setopt(curl_handle, CURLOPT_XFERINFOFUNCTION, &CurlAPI::ProgressData);
  curl_easy_setopt(curl_handle, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(curl_handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl_handle, CURLOPT_DEBUGFUNCTION, &trace_transfer);
  curl_easy_setopt(curl_handle, CURLOPT_VERBOSE, conf.curl_verbose ? 1L : 0L);
  // The platform's certificate and host name are always verified. With
  // enable_ssl on, a configured CA bundle is the trust anchor; an empty one
  // leaves libcurl's default CA store in force, as it does with enable_ssl off.
  curl_easy_setopt(curl_handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (conf.enable_ssl && !conf.ca_info.empty()) {
    curl_easy_setopt(curl_handle, CURLOPT_CAINFO, conf.ca_info.c_str());
  }
}

std::string CurlAPI::LoggableAnswer(const std::string& answer) const {
  const auto holds = [&answer](const std::string& secret) {
    return !secret.empty() && answer.find(secret) != std::string::npos;
  };
  if (holds(token) || holds(conf.client_secret) || holds(percent_encoded(conf.client_secret))) {
    return NotShownText(answer);
  }
  return LoggableText(answer);
}

CurlApiStatus CurlAPI::ProcessApiRequest(const std::string& endpoint, const std::string& body,
                                         const RequestType& type, const APIRole& role) noexcept {
  HeaderList headers(curl_handle);
  headers.append("Accept: application/json");

  const bool login_request = endpoint.find("access_token") != std::string::npos;
  if (login_request) {
    if (!token.empty()) {
      QvLogStream(QvLogLvl::Warning) << kProcessApiRequestSig << ": extra login request was skipped\n";
      return CurlApiStatus::Ok;
    }
    const std::string login_address = conf.login_url + endpoint;
    curl_easy_setopt(curl_handle, CURLOPT_URL, login_address.c_str());
  } else {
    if (token.empty()) {
      QvLogStream(QvLogLvl::Error) << kProcessApiRequestSig << ": perform login request first\n";
      return CurlApiStatus::Failed;
    }
    std::string address = conf.url;
    switch (role) {
      case APIRole::CloudBroker: address += "/restmachine/cloudbroker"; break;
      case APIRole::CloudApi: address += "/restmachine/cloudapi"; break;
      default:
        QvLogStream(QvLogLvl::Error) << kProcessApiRequestSig << ": unknown API role: "
                                     << static_cast<int>(role) << "\n";
        break;
    }
    address += endpoint;
    curl_easy_setopt(curl_handle, CURLOPT_URL, address.c_str());
    headers.append("Authorization: bearer " + token);
  }
  headers.hand_to_handle();
  // libcurl sends a request again, on a new connection, when the kept-alive
  // one it went out on closes before any answer; the platform may have
  // carried the first one out all the same. A request that changes what the
  // platform holds (a VM, a disk, an interface, a task) therefore goes out
  // on a connection of its own, which libcurl never sends again on: it is
  // carried out at most once, and a lost answer is a failure of the caller.
  curl_easy_setopt(curl_handle, CURLOPT_FRESH_CONNECT,
                   login_request || only_reads(endpoint) ? 0L : 1L);

  switch (type) {
    case RequestType::Get:
      curl_easy_setopt(curl_handle, CURLOPT_HTTPGET, 1L);
      break;
    case RequestType::Post:
      curl_easy_setopt(curl_handle, CURLOPT_POST, 1L);
      curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDS, body.c_str());
      break;
    case RequestType::Delete:
      // Back to a plain request first, so no earlier body goes along.
      curl_easy_setopt(curl_handle, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl_handle, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    default:
      QvLogStream(QvLogLvl::Error) << kProcessApiRequestSig << ": unexpected request type\n";
      return CurlApiStatus::Failed;
  }

  set_transfer_options();

  response.str("");
  response.clear();
  http_code = 0;
  CURLcode transfer;
  {
    // A shutdown or a pause during the transfer holds the flow at a safe
    // point of the transfer, or right after it, never inside libcurl.
    qv_utils_common::SafePointZone zone;
    transfer = curl_easy_perform(curl_handle);
  }
  if (type == RequestType::Delete) {
    curl_easy_setopt(curl_handle, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  }
  if (transfer != CURLE_OK) {
    QvLogStream(QvLogLvl::Error) << kProcessApiRequestSig << ": curl request has failed\n";
    return CurlApiStatus::Failed;
  }
  curl_easy_getinfo(curl_handle, CURLINFO_RESPONSE_CODE, &http_code);

  if (http_code == 200) return CurlApiStatus::Ok;
  const std::string answer = response.str();
  if (http_code == 400 && answer.find(kKnownBackupPathText) != std::string::npos) {
    return CurlApiStatus::Ok;
  }
  QvLogStream(QvLogLvl::Error) << kProcessApiRequestSig << "request with url: " << std::quoted(endpoint)
                               << " has failed." << " http response code: " << http_code
                               << ", response data: " << LoggableAnswer(answer) << "\n";
  return CurlApiStatus::Failed;
}

std::string CurlAPI::Login() noexcept {
  const std::string form = make_form({{"grant_type", "client_credentials"},
                                      {"client_id", conf.client_id},
                                      {"client_secret", conf.client_secret},
                                      {"response_type", "id_token"}});
  if (ProcessApiRequest(kLoginEndpoint, form, RequestType::Post, APIRole::CloudBroker) !=
      CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kLoginSig << ": request has failed\n";
    return "";
  }
  return response.str();
}
