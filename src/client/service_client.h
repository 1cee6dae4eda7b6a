#pragma once

// `ServiceClient`: one per organisation. It carries what every call to the service needs: the REST
// side's base address and default headers, the API key, one gRPC channel to the version-control
// address (connected lazily, shared by every repository of the organisation) and the retry
// settings.
//
// Built once by `ServiceClient::create` (no network traffic: only the trust roots are read when
// the address uses TLS), then only read; share it with `std::shared_ptr` across threads freely.
// The REST operations (client/rest/) read the base address, headers and retry settings from it.

#include <grpcpp/channel.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "client/error.h"
#include "client/retry.h"

namespace tulv::client {

class VcsMethods;

// The default deployment addresses and the product token of the user agent.
inline constexpr const char* kDefaultApiBaseUrl = "https://api.tulv.dev/v1";
inline constexpr const char* kDefaultVcsUrl = "https://vcs.tulv.dev";
inline constexpr const char* kProductToken = "tulv-dev/0.0.0";

// "tulv-dev/0.0.0 (<runtime> <version>)".
std::string default_user_agent();

// The input of `ServiceClient::create`; an absent member takes its default.
struct ClientConfig {
  std::optional<std::string> base_url;    // REST base address (default kDefaultApiBaseUrl)
  std::optional<std::string> user_agent;  // default `default_user_agent()`
  std::optional<std::string> api_key;     // absent: REST requests carry no authorization
  std::optional<std::string> vcs_url;     // gRPC address (default kDefaultVcsUrl)
  std::optional<RetryConfig> retry;       // all or nothing
  // Time and randomness of the retry loops; null means the real clock. Tests inject their own.
  std::shared_ptr<const RetryEnv> retry_env;
  // HTTP/2 keepalive of the gRPC channel: a connection whose calls have been silent this long is
  // pinged, and dropped when the ping is not answered in `keepalive_timeout`, failing its calls.
  // The default interval is a little over five minutes, since servers commonly refuse more
  // frequent pings and close the connection over them; tests shorten both.
  std::chrono::milliseconds keepalive_time{310'000};
  std::chrono::milliseconds keepalive_timeout{20'000};
};

struct HeaderEntry {
  std::string name;  // lower case
  std::string value;
  friend bool operator==(const HeaderEntry&, const HeaderEntry&) = default;
};

class ServiceClient {
 public:
  // Abandons the calls still waiting to retry (see `abandon_calls`).
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  static std::expected<std::shared_ptr<ServiceClient>, ClientBuildError> create(
      ClientConfig config);

  // The REST base address, parsed and normalised (for example "https://api.tulv.dev/v1").
  const std::string& base_url() const { return base_url_; }
  // accept, user-agent and, with a key, authorization: what every REST request carries.
  const std::vector<HeaderEntry>& default_headers() const { return default_headers_; }
  const std::optional<std::string>& api_key() const { return api_key_; }
  const RetryConfig& retry() const { return retry_; }
  const std::shared_ptr<const RetryEnv>& retry_env() const { return retry_env_; }

  // The gRPC channel: lazily connected, shared by every repository's client.
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // The service's methods registered on `channel()`.
  const std::shared_ptr<const VcsMethods>& methods() const { return methods_; }
  // The gRPC target the channel dials ("host:port") and whether it uses TLS.
  const std::string& vcs_target() const { return vcs_target_; }
  bool vcs_tls() const { return vcs_tls_; }

  // Requested by `abandon_calls`: every call of this organisation's clients (REST and gRPC, the
  // repository clients included) stops retrying, and a wait between attempts ends at once with
  // the last failure. For teardown; attempts in flight run to their end.
  std::stop_token stop_token() const { return stop_.get_token(); }
  void abandon_calls() { stop_.request_stop(); }

 private:
  ServiceClient() = default;

  std::string base_url_;
  std::vector<HeaderEntry> default_headers_;
  std::optional<std::string> api_key_;
  RetryConfig retry_;
  std::shared_ptr<const RetryEnv> retry_env_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<const VcsMethods> methods_;
  std::string vcs_target_;
  bool vcs_tls_ = false;
  std::stop_source stop_;
};

// The data layer's builder for one organisation: base address "{api_base_url}/v1", the key and
// the gRPC address as given, default user agent and retry settings.
std::expected<std::shared_ptr<ServiceClient>, ClientBuildError> build_org_client(
    std::string api_key, std::string_view api_base_url, std::string vcs_url);

// A parsed gRPC address. Exposed for tests.
struct VcsAddress {
  std::string scheme;  // lower case; empty when the address has none
  std::string target;  // "host:port" as gRPC dials it
  bool tls = false;
};
std::expected<VcsAddress, std::string> parse_vcs_url(std::string_view url);

// An absolute URL, normalised, or the parser's error. Exposed for tests.
std::expected<std::string, std::string> parse_base_url(std::string_view url);

}  // namespace tulv::client
