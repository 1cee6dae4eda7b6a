#pragma once

// A loopback HTTP/1.1 listener whose answers never end: after the head ("200 OK", no length, so
// the body runs until the connection closes) it either floods the body as fast as the client
// reads it or trickles one byte per `trickle_every`, until the client goes away or `stop` is
// called. The answers a well-behaved REST service never gives.
//
// Connections are served one at a time on a thread of its own; call `stop` before destruction.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tulv::client::testing {

class EndlessAnswerServer {
 public:
  enum class Mode { Flood, Trickle };

  explicit EndlessAnswerServer(
      Mode mode, std::chrono::milliseconds trickle_every = std::chrono::milliseconds(100))
      : mode_(mode), trickle_every_(trickle_every) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    int conn = connection_.exchange(-1);
    if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int requests() const { return requests_.load(); }
  // Body bytes written into the connection so far, over all requests.
  std::uint64_t body_bytes_sent() const { return sent_.load(); }

 private:
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void serve() {
    while (!stopping()) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      connection_ = fd;
      serve_connection(fd);
      if (connection_.exchange(-1) >= 0) ::close(fd);
    }
  }

  void serve_connection(int fd) {
    // The request's head, up to its blank line (a GET has no body).
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::read(fd, &c, 1) != 1) return;
      head += c;
    }
    ++requests_;
    const std::string answer_head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    if (::send(fd, answer_head.data(), answer_head.size(), MSG_NOSIGNAL) < 0) return;
    const std::string flood(64 * 1024, ' ');
    for (;;) {
      if (mode_ == Mode::Flood) {
        ssize_t n = ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent_ += static_cast<std::uint64_t>(n);
      } else {
        if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) return;
        ++sent_;
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, trickle_every_, [this] { return stopping_; })) return;
      }
    }
  }

  const Mode mode_;
  const std::chrono::milliseconds trickle_every_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> connection_{-1};
  std::atomic<int> requests_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace tulv::client::testing
