// Shared pieces of the REST client tests: a peer that reads the client's
// latest answer, a capture of the log lines, and clients set up against a
// canned server.
//
// Thread-safety: test thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "didaror_urorad/curlapi/curl_api.h"
#include "tests/unit/didaror_urorad/canned_server_helpers.h"

// Reads the private state of a client.
class CurlApiTestPeer {
 public:
  static std::string response(const CurlAPI& api) { return api.response.str(); }
  static long http_code(const CurlAPI& api) { return api.http_code; }
};

namespace curlapi_test {

// While it lives, every log line goes to this capture (and nowhere else) as
// "<Level>: <text>" without the date-time prefix.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return *lines_; }
  void clear() { lines_->clear(); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

inline constexpr const char* kTestToken = "tok-7f3a9c1e5b2d";
inline constexpr const char* kTestSecret = "s3cr&t=pa ss+word";

// What a log line shows in place of an answer that may hold a token.
inline std::string not_shown(const std::string& answer) {
  return "(" + std::to_string(answer.size()) + " bytes, not shown: it may hold a token)";
}

// Settings whose URLs point at `server`: the API under /api, the token
// service under /auth; 5 seconds per request.
de_conf conf_for(const CannedHttpServer& server);

// A client that already holds kTestToken.
std::unique_ptr<CurlAPI> logged_in_client(const de_conf& conf);

}  // namespace curlapi_test
