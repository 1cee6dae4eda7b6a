#pragma once

// Raw HTTP/1.1 over a loopback socket, for tests that send what no well-behaved client would:
// repeated headers, bytes that are not UTF-8, connections that never send anything.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tulv::test_server {

// A connected socket, closed on destruction; `fd()` is -1 when the connection failed.
class ProbeSocket {
 public:
  explicit ProbeSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ProbeSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;

  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything the server sends until it closes the connection; "<timeout>" after 20 s of
  // silence, so that a server that keeps the connection open fails the test instead of hanging it.
  std::string read_to_end() {
    std::string out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) return out + "<timeout>";
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

struct ProbeAnswer {
  int status = 0;  // 0 when no status line came back
  std::string body;
};

inline ProbeAnswer parse_answer(const std::string& raw) {
  ProbeAnswer answer;
  if (raw.starts_with("HTTP/1.1 ") && raw.size() >= 12) answer.status = std::stoi(raw.substr(9, 3));
  if (auto end = raw.find("\r\n\r\n"); end != std::string::npos) answer.body = raw.substr(end + 4);
  return answer;
}

// Sends `request` (which should ask for "connection: close") and reads the whole answer.
inline ProbeAnswer http_exchange(std::uint16_t port, std::string_view request) {
  ProbeSocket socket(port);
  if (socket.fd() < 0 || !socket.send(request)) return {};
  return parse_answer(socket.read_to_end());
}

inline std::string get_request(std::string_view target, std::string_view api_key) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " +
         std::string(api_key) + "\r\nconnection: close\r\n\r\n";
}

}  // namespace tulv::test_server
