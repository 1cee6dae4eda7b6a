#pragma once

// A plaintext HTTP/2 endpoint that answers every request with one fixed HTTP status and no gRPC
// status at all, as a proxy or gateway in front of the service might: the answers gRPC's own
// server can never give. Just enough of HTTP/2 for a gRPC client: the settings exchange, ping
// answers, and one HEADERS frame (":status", end of stream) per request stream.
//
// One connection at a time, served on a thread of its own; `stop` ends it (call it before
// destruction).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace tulv::client::testing {

class HttpStatusServer {
 public:
  explicit HttpStatusServer(int status) : status_(std::to_string(status)) {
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
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    int conn = connection_.exchange(-1);
    if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Request streams answered so far.
  int requests() const { return requests_.load(); }

 private:
  static bool read_exact(int fd, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  static void write_frame(int fd, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                          const std::string& payload) {
    std::string frame;
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    frame += static_cast<char>(n >> 16);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n);
    frame += static_cast<char>(type);
    frame += static_cast<char>(flags);
    frame += static_cast<char>(stream >> 24 & 0x7f);
    frame += static_cast<char>(stream >> 16);
    frame += static_cast<char>(stream >> 8);
    frame += static_cast<char>(stream);
    frame += payload;
    (void)!::write(fd, frame.data(), frame.size());
  }

  void serve() {
    while (!stopping_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      connection_ = fd;
      serve_connection(fd);
      if (connection_.exchange(-1) >= 0) ::close(fd);
    }
  }

  void serve_connection(int fd) {
    char preface[24];
    if (!read_exact(fd, preface, sizeof preface)) return;
    write_frame(fd, 4, 0, 0, "");  // our (empty) settings
    for (;;) {
      unsigned char head[9];
      if (!read_exact(fd, head, sizeof head)) return;
      std::size_t length = std::size_t{head[0]} << 16 | std::size_t{head[1]} << 8 | head[2];
      std::uint8_t type = head[3];
      std::uint8_t flags = head[4];
      std::uint32_t stream = (std::uint32_t{head[5]} & 0x7f) << 24 | std::uint32_t{head[6]} << 16 |
                             std::uint32_t{head[7]} << 8 | head[8];
      std::string payload(length, '\0');
      if (length > 0 && !read_exact(fd, payload.data(), length)) return;
      if (type == 4 && (flags & 1) == 0) write_frame(fd, 4, 1, 0, "");       // settings ack
      if (type == 6 && (flags & 1) == 0) write_frame(fd, 6, 1, 0, payload);  // ping ack
      if (type == 1) {
        ++requests_;
        // ":status" by its static-table name (index 8), literal value, not indexed; then the
        // end of the headers and of the stream.
        std::string block = "\x08";
        block += static_cast<char>(status_.size());
        block += status_;
        write_frame(fd, 1, 0x4 | 0x1, stream, block);
      }
    }
  }

  const std::string status_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connection_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace tulv::client::testing
