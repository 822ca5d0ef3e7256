/*
 * Runs the two local servers that the REST client is tested against. The HTTP server has one
 * acceptor thread that starts a worker per connection; a worker parses requests, records them and
 * answers from the scripted replies, keeping the connection open between requests. Replies,
 * recorded requests, open sockets and the stop flag are shared under one mutex. Shutdown sets the
 * flag, wakes blocked threads through socket shutdown, the condition variable and a pipe, and
 * joins them before the descriptors close. The TLS server is an openssl child process with its own
 * temporary certificate directory.
 */
#include "tests/unit/didaror_urorad/canned_server_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace curlapi_test {

namespace {

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// send may take only part of the data, so the loop resumes at the first unsent byte. MSG_NOSIGNAL
// makes a client that hung up show as an error instead of a SIGPIPE that would kill the test
// process.
bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// A loopback port that is free right now.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back in network byte order.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool can_connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
  for (const auto& entry : headers) {
    if (lower(entry.first) == lower(name)) return true;
  }
  return false;
}

// Fields keep their order and duplicates. "a=1&b" gives {a,1} and {b,""}, "a=b=c" gives {a,"b=c"},
// and a trailing "&" adds an empty pair. An empty body gives no fields at all, which needs the
// early return.
std::vector<std::pair<std::string, std::string>> RecordedRequest::form() const {
  std::vector<std::pair<std::string, std::string>> fields;
  if (body.empty()) return fields;
  size_t begin = 0;
  while (true) {
    size_t end = body.find('&', begin);
    const std::string field = body.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const size_t eq = field.find('=');
    if (eq == std::string::npos) {
      fields.emplace_back(field, "");
    } else {
      fields.emplace_back(field.substr(0, eq), field.substr(eq + 1));
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return fields;
}

CannedHttpServer::CannedHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(wake_pipe_) != 0) {
    throw std::runtime_error("canned server: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

CannedHttpServer::~CannedHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Wakes workers blocked in recv. The descriptors are only shut down here; the worker that owns
    // one closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  const char byte = 'x';
  [[maybe_unused]] ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
  // The acceptor goes first because it alone appends to workers_, so the list is final when the
  // loop below walks it. The mutex must be free by now, since a finishing worker takes it.
  acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string CannedHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void CannedHttpServer::reply(const std::string& path, CannedReply canned) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[path] = std::move(canned);
}

std::vector<RecordedRequest> CannedHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int CannedHttpServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void CannedHttpServer::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listening socket, so that a stop request wins over a waiting connection.
    if (fds[1].revents != 0) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held from the stop check until the worker is stored. The destructor therefore either finds
    // this socket in open_fds_ and shuts it down, or has already set stopping_ and the connection
    // is dropped here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    const int number = ++connections_;
    workers_.emplace_back([this, fd, number] {
      serve(fd, number);
      // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
      // number that the kernel has given out again.
      std::lock_guard<std::mutex> done(mutex_);
      std::erase(open_fds_, fd);
      ::close(fd);
    });
  }
}

void CannedHttpServer::serve(int fd, int connection) {
  std::string buffer;
  char chunk[4096];
  auto read_more = [&]() {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (true) {
    size_t head_end;
    // The head may arrive in pieces, and one recv may bring bytes of the body or of the next
    // request; those stay in buffer for the steps below.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return;
    }
    RecordedRequest request;
    request.connection = connection;
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const size_t sp1 = request_line.find(' ');
    const size_t sp2 = request_line.find(' ', sp1 + 1);
    request.method = request_line.substr(0, sp1);
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4:
    // "/x". A query string stays part of it.
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The head was cut before its blank line, so the last header has no line end after it; npos
    // there ends the loop.
    while (line_end != std::string::npos) {
      const size_t begin = line_end + 2;
      line_end = head.find("\r\n", begin);
      const std::string line = head.substr(begin, line_end == std::string::npos ? std::string::npos : line_end - begin);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    const std::string length_text = request.header("Content-Length");
    // Without a Content-Length the body counts as empty; no other body framing is read.
    const size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    while (buffer.size() < length) {
      if (!read_more()) return;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    CannedReply canned{404, "no such path", "", 0};
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Recorded before the delay and the answer, so a client that has its answer, or gave up
      // waiting, can already be found in requests().
      requests_.push_back(request);
      const auto it = replies_.find(request.target);
      if (it != replies_.end()) canned = it->second;
      if (canned.delay_ms > 0) {
        // The wait releases the mutex, so other connections go on during a delay, and the
        // destructor can cut it short.
        stop_cv_.wait_for(lock, std::chrono::milliseconds(canned.delay_ms), [this] { return stopping_; });
      }
      if (stopping_) return;
    }
    std::string answer = "HTTP/1.1 " + std::to_string(canned.status) + " " + reason(canned.status) + "\r\n";
    answer += "Content-Type: application/json\r\n";
    // Tells the client where the body ends, which a connection that stays open depends on.
    answer += "Content-Length: " + std::to_string(canned.body.size()) + "\r\n";
    if (!canned.location.empty()) answer += "Location: " + canned.location + "\r\n";
    answer += "\r\n" + canned.body;
    if (!send_all(fd, answer)) return;
    if (lower(request.header("Connection")) == "close") return;
  }
}

// An early return leaves pid_ at -1, so a failed certificate, fork or child start shows up as
// started() being false.
TlsTestServer::TlsTestServer() {
  dir_ = (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("curlapi-tls-%%%%%%%%"))
             .string();
  boost::filesystem::create_directories(dir_);
  const std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
      " -keyout '" + dir_ + "/key.pem' -out '" + dir_ + "/cert.pem' >/dev/null 2>&1";
  if (std::system(make_cert.c_str()) != 0) return;
  port_ = free_port();
  const std::string accept = "127.0.0.1:" + std::to_string(port_);
  const std::string cert = dir_ + "/cert.pem";
  const std::string key = dir_ + "/key.pem";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
             key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return;
  pid_ = pid;
  // Tries up to 200 times, 20 ms apart, so about 4 seconds, because the child needs time before it
  // listens. A child that exits early ends the wait at once.
  for (int i = 0; i < 200 && !can_connect(port_); ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its number may be reused; the destructor must not signal
      // it.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TlsTestServer::~TlsTestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  boost::system::error_code ignored;
  boost::filesystem::remove_all(dir_, ignored);
}

std::string TlsTestServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace curlapi_test
