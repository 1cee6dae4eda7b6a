#include "client/tls_settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "client/rest/http_transport.h"

namespace tulv::client {
namespace {

using namespace std::chrono_literals;

// IANA numbers of the nine suites, most preferred first, and of X25519, secp256r1, secp384r1.
const std::vector<std::uint16_t> kSuiteIds = {0x1302, 0x1301, 0x1303, 0xC02C, 0xC02B,
                                              0xCCA9, 0xC030, 0xC02F, 0xCCA8};
const std::vector<std::uint16_t> kGroupIds = {0x001D, 0x0017, 0x0018};
// Not a suite: the signal that the client supports secure renegotiation.
constexpr std::uint16_t kRenegotiationSignal = 0x00FF;

struct Hello {
  std::vector<std::uint16_t> suites;
  std::vector<std::uint16_t> groups;
};

std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b.at(at)) << 8) |
                                    static_cast<unsigned char>(b.at(at + 1)));
}

// The offered suites and groups of a ClientHello record (bounds-checked by `at`).
Hello parse_hello(const std::string& record) {
  Hello hello;
  std::size_t p = 5 + 4 + 2 + 32;  // record head, handshake head, version, random
  p += 1 + static_cast<unsigned char>(record.at(p));  // session id
  std::size_t suites_end = p + 2 + u16(record, p);
  for (p += 2; p < suites_end; p += 2) {
    if (u16(record, p) != kRenegotiationSignal) hello.suites.push_back(u16(record, p));
  }
  p += 1 + static_cast<unsigned char>(record.at(p));  // compression methods
  std::size_t extensions_end = p + 2 + u16(record, p);
  for (p += 2; p < extensions_end;) {
    std::uint16_t type = u16(record, p);
    std::size_t length = u16(record, p + 2);
    if (type == 0x000A) {  // supported groups
      std::size_t list_end = p + 6 + u16(record, p + 4);
      for (std::size_t g = p + 6; g < list_end; g += 2) hello.groups.push_back(u16(record, g));
    }
    p += 4 + length;
  }
  return hello;
}

// Accepts connections on a loopback port and keeps the first TLS record each sends, then hangs
// up: enough to see what the client offers without a server certificate.
class HelloCatcher {
 public:
  HelloCatcher() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HelloCatcher() { ::close(fd_); }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1/acme"; }

  // Waits up to 10 s for one connection; "" if none came or it closed before a whole record.
  std::string catch_one() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {};
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return {};
    std::string record;
    char buf[4096];
    while (record.size() < 5 || record.size() < std::size_t{5} + u16(record, 3)) {
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 10000) != 1) break;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      record.append(buf, static_cast<std::size_t>(n));
    }
    ::close(conn);
    return record;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(TlsSettings, RestRequestsOfferTheNineSuitesAndThreeGroupsInOrder) {
  HelloCatcher catcher;
  HttpTransport transport(HttpTransportOptions{.proxies = {}, .timeout = 10s});
  // Twice: the second request reuses the first one's handle, whose options were reset.
  for (int round = 0; round < 2; ++round) {
    std::string record;
    std::jthread server([&] { record = catcher.catch_one(); });
    auto answer = transport.get(catcher.url(), "https", {});
    server.join();
    EXPECT_FALSE(answer.has_value()) << "round " << round;
    ASSERT_GE(record.size(), 9u) << "round " << round;
    ASSERT_EQ(record[0], 0x16) << "a handshake record";
    ASSERT_EQ(record[5], 0x01) << "a ClientHello";
    Hello hello = parse_hello(record);
    EXPECT_EQ(hello.suites, kSuiteIds) << "round " << round;
    EXPECT_EQ(hello.groups, kGroupIds) << "round " << round;
  }
}

// gRPC hands the whole text to the TLS library's TLS 1.2 cipher list, which skips the TLS 1.3
// names: what it must keep is the six ECDHE suites in their order.
TEST(TlsSettings, GrpcCipherTextIsAllNineAndYieldsTheSixEcdheSuites) {
  EXPECT_EQ(std::string(kGrpcCipherSuites),
            std::string(kTls13CipherSuites) + ":" + kTls12CipherList);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, kGrpcCipherSuites), 1);
  std::vector<std::uint16_t> tls12;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    std::uint16_t id = SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i));
    if (id >> 8 != 0x13) tls12.push_back(id);
  }
  SSL_CTX_free(ctx);
  EXPECT_EQ(tls12, std::vector<std::uint16_t>(kSuiteIds.begin() + 3, kSuiteIds.end()));
}

}  // namespace
}  // namespace tulv::client
