/*
 * Provides the log capture and the client setup for the REST client tests. The capture installs a
 * Recorder as the default logger, and both share one vector of lines, so what the logger writes is
 * readable through the capture.
 */
#include "tests/unit/didaror_urorad/curl_api_helpers.h"

#include "common/logger/log_stream.h"

namespace curlapi_test {

namespace {

// Keeps each line without its "[date time] " prefix.
class Recorder : public QvDestination::QvLogger {
 public:
  explicit Recorder(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  int write_log_impl(const std::string& line) override {
    const size_t end = line.find("] ");
    // "[2026-01-01 00:00:00] Info: x" is kept as "Info: x"; a line without "] " is kept whole.
    lines_->push_back(end == std::string::npos ? line : line.substr(end + 2));
    return 0;
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

}  // namespace

LogCapture::LogCapture() : lines_(std::make_shared<std::vector<std::string>>()) {
  QvLogStream::set_default_loggers(std::make_unique<Recorder>(lines_));
}

LogCapture::~LogCapture() { QvLogStream::set_default_loggers(); }

de_conf conf_for(const CannedHttpServer& server) {
  de_conf conf;
  conf.url = server.base_url() + "/api";
  conf.login_url = server.base_url() + "/auth";
  conf.client_id = "qv-module";
  conf.client_secret = kTestSecret;
  conf.timeout = 5;
  return conf;
}

std::unique_ptr<CurlAPI> logged_in_client(const de_conf& conf) {
  auto api = std::make_unique<CurlAPI>(conf);
  api->SetToken(kTestToken);
  return api;
}

}  // namespace curlapi_test
