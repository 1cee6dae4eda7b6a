#pragma once

// The HTTP client of the REST calls: one GET at a time per caller over a pool of reusable
// libcurl easy handles (each keeps its connections alive between requests), with the proxies of
// the environment. A request that receives nothing for `stall_timeout` (20 s unless told otherwise,
// as long as the gRPC channel waits for an unanswered ping), connecting included, fails as a
// time-out, and so does one still running after `timeout` (30 s for the service client), however
// its answer trickles in; the REST retry loop retries both within its budget, so an address that
// accepts and never answers cannot hold a call for ever. An answer whose body grows past
// `max_body_bytes` fails at once, not retried: the same address would send it again.
//
// Thread-safety: `get` may be called from any number of threads at once; each call takes a
// handle of its own from the pool. Lifetime: share it with `std::shared_ptr`; handles in use
// keep nothing that outlives the call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulv::client {

// Proxies by scheme and the hosts that bypass them; empty means none.
struct ProxySettings {
  std::string http{};      // HTTP_PROXY, else http_proxy, else ALL_PROXY, else all_proxy
  std::string https{};     // HTTPS_PROXY, else https_proxy, else ALL_PROXY, else all_proxy
  std::string no_proxy{};  // NO_PROXY, else no_proxy

  // Reads the variables through `lookup` (the process environment by default); an empty value
  // counts as unset.
  static ProxySettings from_environment(
      const std::function<const char*(const char*)>& lookup = nullptr);

  // The proxy for a request to a URL of this scheme ("" for none).
  const std::string& for_scheme(std::string_view scheme) const;

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// The longest one REST request of the service client may take, connecting included.
inline constexpr std::chrono::seconds kRestRequestTimeLimit{30};
// The largest answer body read: a repository record or a page of at most 100 of them is a few
// kilobytes, so this leaves a wide margin and still bounds an answer that never ends.
inline constexpr std::size_t kMaxRestBodyBytes = 16 * 1024 * 1024;

struct HttpTransportOptions {
  ProxySettings proxies{};
  // Cuts a request short after this long, whatever it receives; none waits as long as data keeps
  // coming.
  std::optional<std::chrono::milliseconds> timeout{};
  // Fails a request that connects or receives nothing for this long (whole seconds, at least 1).
  std::chrono::seconds stall_timeout{20};
  // Fails a request whose answer body would grow past this many bytes.
  std::size_t max_body_bytes = kMaxRestBodyBytes;
};

// An answer whose head and body both arrived.
struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// A request that failed in the HTTP client.
struct HttpFailure {
  std::string text;
  // The failure was a time-out or a failure to connect (name resolution and TLS set-up count as
  // connecting).
  bool timeout_or_connect = false;
  // The answer's head had arrived: the failure happened while reading the body.
  bool while_reading_body = false;
};

// "answer body larger than {} bytes": the text of an answer that passed `max_body_bytes`.
std::string body_too_large_text(std::size_t max_body_bytes);

class HttpTransport {
 public:
  explicit HttpTransport(HttpTransportOptions options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // The transport of every client that is given none: proxies read from the environment once,
  // on first use.
  static std::shared_ptr<HttpTransport> process_default();

  // Sends GET `url` with `headers` ("name: value" lines) and reads the whole answer.
  std::expected<HttpAnswer, HttpFailure> get(const std::string& url, std::string_view scheme,
                                             const std::vector<std::string>& headers);

  const HttpTransportOptions& options() const { return options_; }

 private:
  void* acquire();
  void release(void* handle);

  const HttpTransportOptions options_;
  std::mutex mu_;
  std::vector<void*> idle_;  // CURL* easy handles; guarded by mu_
};

}  // namespace tulv::client
