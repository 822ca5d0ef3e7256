// A scripted stand-in for the platform's REST service, for unit tests of the
// module's platform steps: a real HTTP/1.1 server on a free loopback port
// that answers each request from a per-path script and records what it got.
//
// Thread-safety: the server runs its own thread; script() and requests() may
// be called from the test thread at any time.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  // Answer only once the client has given up on the request and closed the
  // connection: a request whose answer comes after its time limit.
  bool after_client_gave_up = false;
};

struct ReceivedRequest {
  std::string path;
  std::string body;  // the form as sent
};

class ScriptedPlatform {
 public:
  ScriptedPlatform();   // starts listening on 127.0.0.1, free port
  ~ScriptedPlatform();  // stops and joins the server thread
  ScriptedPlatform(const ScriptedPlatform&) = delete;
  ScriptedPlatform& operator=(const ScriptedPlatform&) = delete;

  // Base URL, e.g. http://127.0.0.1:12345 (use as url and login_url).
  std::string url() const;

  // Requests whose path ends in `suffix` get the queued answers in turn; once
  // the queue is down to one answer, that answer repeats. A path with no
  // script gets 404.
  void script(const std::string& suffix, std::vector<ScriptedAnswer> answers);

  // Every request received so far, in order.
  std::vector<ReceivedRequest> requests() const;
  // How many requests' paths end in `suffix`.
  int count(const std::string& suffix) const;

 private:
  void serve();
  void handle(int fd);
  ScriptedAnswer answer_for(const std::string& path);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts_;
  std::vector<ReceivedRequest> received_;
};

// Form value `key` of an x-www-form-urlencoded body, percent-decoded ("" when absent).
std::string form_value(const std::string& body, const std::string& key);

}  // namespace qv_test
