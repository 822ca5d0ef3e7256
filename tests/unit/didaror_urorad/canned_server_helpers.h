// Test servers for the REST client: a canned-answer HTTP/1.1 server on a
// loopback port that records every request it receives and answers each path
// with a scripted status and body, and a TLS server (openssl s_server with a
// fresh self-signed certificate) for the certificate checks.
//
// Thread-safety: the servers run their own threads or process; the public
// members may be called from the test's thread at any time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace curlapi_test {

// One request as it crossed the wire.
struct RecordedRequest {
  std::string method;
  std::string target;  // the request target, e.g. "/restmachine/cloudbroker/compute/get"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::string body;
  int connection = 0;  // number of the connection it came on, from 1

  // Value of the first header named `name` (case-insensitive); "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // The form body split at "&" and the first "=", values left encoded.
  std::vector<std::pair<std::string, std::string>> form() const;
};

struct CannedReply {
  CannedReply(int status_in = 200, std::string body_in = "", std::string location_in = "", int delay_in = 0)
      : status(status_in), body(std::move(body_in)), location(std::move(location_in)), delay_ms(delay_in) {}

  int status = 200;
  std::string body;
  std::string location;  // sent as a Location header when not empty
  int delay_ms = 0;      // wait before answering
};

class CannedHttpServer {
 public:
  // Listens on 127.0.0.1 at a free port. Unscripted paths get 404.
  CannedHttpServer();
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // The answer for requests whose target is exactly `path`.
  void reply(const std::string& path, CannedReply canned);
  std::vector<RecordedRequest> requests() const;
  // Number of TCP connections accepted so far.
  int connections() const;

 private:
  void accept_loop();
  void serve(int fd, int connection);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, CannedReply> replies_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  int connections_ = 0;
  std::thread acceptor_;
};

// openssl s_server on 127.0.0.1 with a self-signed certificate for
// "localhost" and 127.0.0.1, answering every GET with 200 and a status page.
class TlsTestServer {
 public:
  TlsTestServer();  // check started() before use
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  bool started() const { return pid_ > 0; }
  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  // PEM file of the server's certificate, usable as a CA bundle.
  std::string certificate_file() const { return dir_ + "/cert.pem"; }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace curlapi_test
