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

#include <boost/json.hpp>

#include "common/logger/log_stream.h"
#include "common/utils/signal_guard.h"

namespace {

constexpr const char* kProcessApiRequestSig =
    "CurlApiStatus CurlAPI::ProcessApiRequest(const string&, const string&, const RequestType&, "
    "const APIRole&)";
constexpr const char* kLoginSig = "std::string CurlAPI::Login()";

constexpr const char* kLoginEndpoint = "/v1/oauth/access_token";
constexpr const char* kKnownBackupPathText = "already in the list of custom backup paths";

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

// Verbose trace on standard error: libcurl's informational text and the
// request and answer headers, never a body (the token request's body holds
// the client secret). The value of an Authorization header is replaced.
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
    if (starts_with_authorization(line)) {
      line = line.substr(0, std::string("Authorization:").size()) + " ****";
    }
    if (!line.empty()) out += mark + line + "\n";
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

std::string CurlAPI::make_form(std::initializer_list<FormField> fields) {
  std::string form;
  for (const auto& [key, value] : fields) {
    if (!form.empty()) form += '&';
    form += key;
    form += '=';
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), &curl_free);
    if (escaped) form += escaped.get();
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
  if (progress_hook_) {
    curl_easy_setopt(curl_handle, CURLOPT_XFERINFOFUNCTION, &CurlAPI::ProgressData);
    curl_easy_setopt(curl_handle, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl_handle, CURLOPT_NOPROGRESS, 0L);
  } else {
    curl_easy_setopt(curl_handle, CURLOPT_NOPROGRESS, 1L);
  }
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

namespace {

// Whether a failed answer carries a token (a token service answering with an
// unexpected status), so that it must not reach the log. Any of three
// readings is enough:
//  - strict JSON (at most 32 levels deep, so the walk below stays bounded)
//    with a member "access_token" at any depth, inside objects or arrays,
//    whose value is neither null nor an empty string;
//  - a form ("name=value&..."): a field access_token, name and value
//    percent-decoded, with a non-empty value;
//  - the text, parsed or not: a key "access_token" (with its quotes)
//    followed by a colon and a value other than null or "". In a JSON text
//    only a key can stand so (quotes inside strings are escaped), so this
//    reads a valid answer as the walk does; it also covers what the parser
//    cannot show: an answer nested too deep, a cut or otherwise broken JSON
//    body, and a duplicate key whose last, empty value the parser keeps
//    while the text still holds the token.
// A diagnostic that only names the token in prose ("missing access_token
// parameter") matches none of them and is logged as it is.
constexpr std::string_view kTokenName = "access_token";

bool is_token_value(const boost::json::value& value) {
  return !value.is_null() && !(value.is_string() && value.get_string().empty());
}

bool json_holds_token(const boost::json::value& value) {
  if (value.is_object()) {
    for (const auto& member : value.get_object()) {
      if (member.key() == kTokenName && is_token_value(member.value())) return true;
      if (json_holds_token(member.value())) return true;
    }
  } else if (value.is_array()) {
    for (const auto& item : value.get_array()) {
      if (json_holds_token(item)) return true;
    }
  }
  return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view without_leading_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trimmed(std::string_view text) {
  text = without_leading_blanks(text);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string percent_decoded(std::string_view text) {
  // libcurl reads a length of 0 as "up to the terminating zero".
  if (text.empty()) return std::string();
  int length = 0;
  std::unique_ptr<char, decltype(&curl_free)> decoded(
      curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length), &curl_free);
  if (!decoded) return std::string(text);
  return std::string(decoded.get(), static_cast<std::size_t>(length));
}

bool form_holds_token(std::string_view answer) {
  while (!answer.empty()) {
    const std::size_t end = std::min(answer.find('&'), answer.size());
    const std::string_view field = answer.substr(0, end);
    answer.remove_prefix(std::min(end + 1, answer.size()));
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) continue;
    if (percent_decoded(trimmed(field.substr(0, equals))) != kTokenName) continue;
    if (!percent_decoded(trimmed(field.substr(equals + 1))).empty()) return true;
  }
  return false;
}

bool text_holds_token_member(std::string_view answer) {
  for (std::size_t at = answer.find(kTokenName); at != std::string_view::npos;
       at = answer.find(kTokenName, at + 1)) {
    const std::size_t after = at + kTokenName.size();
    if (at == 0 || after >= answer.size()) continue;
    if (answer[at - 1] != '"' || answer[after] != '"') continue;
    std::string_view rest = without_leading_blanks(answer.substr(after + 1));
    if (rest.empty() || rest.front() != ':') continue;
    rest = without_leading_blanks(rest.substr(1));
    if (rest.empty() || rest.starts_with("null")) continue;
    const char first = rest.front();
    if (first == ',' || first == '}' || first == ']') continue;
    if (first == '"' && (rest.size() == 1 || rest[1] == '"')) continue;
    return true;
  }
  return false;
}

bool carries_access_token(const std::string& answer) {
  if (text_holds_token_member(answer)) return true;
  boost::json::parse_options strict;
  strict.max_depth = 32;
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(answer, ec, boost::json::storage_ptr(), strict);
  if (!ec) return json_holds_token(parsed);
  return form_holds_token(answer);
}

}  // namespace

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
  const CURLcode transfer = curl_easy_perform(curl_handle);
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
  // An answer that carries a token is not written to the log.
  const bool holds_token = carries_access_token(answer);
  QvLogStream(QvLogLvl::Error) << kProcessApiRequestSig << "request with url: " << std::quoted(endpoint)
                               << " has failed." << " http response code: " << http_code
                               << ", response data: "
                               << (holds_token ? std::string("**** (holds an access token)") : answer)
                               << "\n";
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
