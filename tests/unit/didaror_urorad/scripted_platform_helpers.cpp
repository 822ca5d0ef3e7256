/*
 * Runs a small HTTP server on a loopback port that gives tests canned answers and keeps the
 * requests it read in full. The constructor listens before it starts the thread, so a client can
 * connect as soon as the object exists. The thread in serve() takes one connection at a time to
 * handle(), which records the request, picks an answer through answer_for() and sends it. Scripts
 * and records are shared with the test's thread under mutex_, and stopping_ ends the loops.
 * form_value() needs no server: it reads fields out of a recorded body.
 */
#include "tests/unit/didaror_urorad/scripted_platform_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace qv_test {

namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

ScriptedPlatform::ScriptedPlatform() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() below reads back which one.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedPlatform::~ScriptedPlatform() {
  // The idle loop sees the flag within its 50 ms poll. The descriptor is closed after the join, so
  // the thread never polls a closed one.
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string ScriptedPlatform::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedPlatform::script(const std::string& suffix, std::vector<ScriptedAnswer> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[suffix] = std::deque<ScriptedAnswer>(answers.begin(), answers.end());
}

std::vector<ReceivedRequest> ScriptedPlatform::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

int ScriptedPlatform::count(const std::string& suffix) const {
  int n = 0;
  // requests() takes mutex_ itself and returns a copy; locking here too would deadlock, as the
  // mutex is not recursive.
  for (const ReceivedRequest& r : requests()) n += ends_with(r.path, suffix) ? 1 : 0;
  return n;
}

ScriptedAnswer ScriptedPlatform::answer_for(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Suffixes are tried in string order, not by length: with both "/get" and "/tasks/get" scripted,
  // "/tasks/get" is answered from "/get".
  for (auto& [suffix, queue] : scripts_) {
    if (!ends_with(path, suffix) || queue.empty()) continue;
    ScriptedAnswer answer = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return answer;
  }
  return {404, "{\"error\":\"no script\"}"};
}

void ScriptedPlatform::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    handle(fd);
    ::close(fd);
  }
}

// One request per connection; the answer closes it.
void ScriptedPlatform::handle(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
    // Searched from the start after each read, since the blank line may be split between two
    // reads.
    header_end = data.find("\r\n\r\n");
  }
  const std::string head = data.substr(0, header_end);
  std::size_t length = 0;
  for (std::size_t pos = 0; pos < head.size();) {
    std::size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    std::string lower;
    for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // 15 is the length of "content-length:"; strtoul() skips the blank after it.
    if (lower.rfind("content-length:", 0) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  // The read that ended the header may have brought part of the body already.
  std::string body = data.substr(header_end + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    // Recorded before the answer goes out, so a client that has its answer finds the request in
    // requests(). The block frees the lock that answer_for() takes next.
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({path, body});
  }
  const ScriptedAnswer answer = answer_for(path);
  while (answer.after_client_gave_up && !stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 0) continue;
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                            std::to_string(answer.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + answer.body;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL turns a connection closed by the client into an error return; SIGPIPE would end
    // the test program.
    ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string form_value(const std::string& body, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t amp = body.find('&', pos);
    std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1), out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // An escape needs two more characters: "%5F" is decoded, a trailing "%5" is kept as it
        // stands.
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::strtol(raw.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        } else {
          out += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      return out;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

}  // namespace qv_test
