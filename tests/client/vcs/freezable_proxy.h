#pragma once

// A loopback TCP proxy that can stop passing bytes while keeping its connections open: the
// network path of a connection that died without a reset.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tulv::client::testing {

class FreezableProxy {
 public:
  explicit FreezableProxy(int target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~FreezableProxy() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The accept thread is the only one that adds pumps, so once it has ended the list is final.
    accept_thread_.join();
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
    for (int fd : fds_) ::close(fd);
  }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // From now on bytes are swallowed in both directions.
  void freeze() { frozen_ = true; }

 private:
  void accept_loop() {
    while (!stopping_) {
      int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) return;
      int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
      ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(upstream);
      threads_.emplace_back([this, client, upstream] { pump(client, upstream); });
      threads_.emplace_back([this, client, upstream] { pump(upstream, client); });
    }
  }

  void pump(int from, int to) {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0 || stopping_) return;
      if (frozen_) continue;
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = ::write(to, buffer + sent, static_cast<std::size_t>(n - sent));
        if (w <= 0) return;
        sent += w;
      }
    }
  }

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> fds_;  // guarded by mu_
  // Pumps, added by the accept thread under mu_; read without it only once that thread ended.
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace tulv::client::testing
