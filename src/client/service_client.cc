/*
 * Turns a `ClientConfig` into a ready `ServiceClient`. `create` checks the header values first,
 * then the REST base address, then the gRPC address, and only after that touches library logging,
 * trust roots and the channel, so a bad setting fails before any of those. Each failure returns a
 * `ClientBuildError`, and the half-filled client goes away with its shared pointer. The two
 * address parsers keep no state and report errors as text, which `create` wraps.
 * `build_org_client` fills a config and takes the same path.
 */
#include "client/service_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <grpc/compression.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "client/call.h"
#include "client/header_value.h"
#include "client/library_logging.h"
#include "client/trust_roots.h"

namespace tulv::client {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// gRPC takes these settings as int: zero and negative durations become 1 ms and those past
// INT32_MAX are capped, while the default of 310'000 passes unchanged.
int clamp_ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::int64_t>(d.count(), 1, INT32_MAX));
}

grpc::ChannelArguments channel_arguments(const ClientConfig& config) {
  grpc::ChannelArguments args;
  // Without keepalive a call on a connection that died silently waits forever.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, clamp_ms(config.keepalive_time));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, clamp_ms(config.keepalive_timeout));
  // Pings are sent only while calls are open; an idle connection may close by itself. gRPC's
  // own limits on pings sent without data would otherwise hold the keepalive back.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Zero lifts the limit on the count.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS,
              clamp_ms(config.keepalive_time));
  // gzip is the one compression this client knows, and the one it offers to the service.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
              (1u << GRPC_COMPRESS_NONE) | (1u << GRPC_COMPRESS_GZIP));
  return args;
}

}  // namespace

// Tokens share ownership of the stop state, so a retry loop still holding one sees this request
// even after the client is gone.
ServiceClient::~ServiceClient() { stop_.request_stop(); }

std::string default_user_agent() {
  return fmt::format("{} (gcc {}.{}.{})", kProductToken, __GNUC__, __GNUC_MINOR__,
                     __GNUC_PATCHLEVEL__);
}

// curl allocates the handle and both strings, so after the handle exists every branch only sets
// `result` and falls through to the single cleanup at the end. An early return in between would
// leak them.
std::expected<std::string, std::string> parse_base_url(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::unexpected("out of memory");
  // curl wants a terminated string, which a view does not promise.
  std::string text(url);
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::expected<std::string, std::string> result;
  char* host = nullptr;
  if (rc == CURLUE_OK && curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      host != nullptr && *host == '\0') {
    result = std::unexpected("empty host");
  } else if (rc != CURLUE_OK) {
    result = std::unexpected(curl_url_strerror(rc));
  } else {
    // Reading the whole URL back from the handle yields curl's normalised form instead of the
    // caller's spelling.
    char* normalised = nullptr;
    rc = curl_url_get(handle, CURLUPART_URL, &normalised, 0);
    if (rc != CURLUE_OK) {
      result = std::unexpected(curl_url_strerror(rc));
    } else {
      result = std::string(normalised);
      curl_free(normalised);
    }
  }
  curl_free(host);
  curl_url_cleanup(handle);
  return result;
}

std::expected<VcsAddress, std::string> parse_vcs_url(std::string_view url) {
  VcsAddress address;
  std::string_view rest = url;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, sep);
    if (!valid_scheme(scheme)) return std::unexpected("invalid scheme");
    address.scheme = lower(scheme);
    rest.remove_prefix(sep + 3);
  }
  // The authority ends at the path, query or fragment.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information ends at the last '@' and must not reach the target: "user:pw@host:81"
  // continues as "host:81".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // The byte limits shut out spaces, control characters and everything beyond ASCII, so an
  // international host name has to arrive already in its ASCII form.
  for (char c : authority) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return std::unexpected("invalid uri character");
    }
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid authority");
    // The brackets stay part of the host, since the target needs them to tell address colons from
    // the port: "[::1]:50051" splits into "[::1]" and "50051".
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid authority");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("empty host");
  address.tls = address.scheme == "https";
  // This default also serves an address that ends in a bare colon, because an empty port is never
  // parsed.
  std::uint32_t port_number = address.tls ? 443 : 80;
  if (!port.empty()) {
    // The whole port must be consumed, so "80a" fails at the `end` check; "-1" fails because the
    // type is unsigned, and 65536 fails the range check.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (ec != std::errc() || end != port.data() + port.size() || port_number > 65535) {
      return std::unexpected("invalid port");
    }
  }
  address.target = fmt::format("{}:{}", host, port_number);
  return address;
}

std::expected<std::shared_ptr<ServiceClient>, ClientBuildError> ServiceClient::create(
    ClientConfig config) {
  // The constructor is private, which rules out `std::make_shared`.
  std::shared_ptr<ServiceClient> client(new ServiceClient());
  std::string base_url = config.base_url.value_or(kDefaultApiBaseUrl);
  std::string user_agent = config.user_agent ? *config.user_agent : default_user_agent();
  std::string vcs_url = config.vcs_url.value_or(kDefaultVcsUrl);

  if (!is_valid_header_value(user_agent))
    return std::unexpected(ClientBuildError::invalid_header());
  client->default_headers_.push_back({"accept", "*/*"});
  client->default_headers_.push_back({"user-agent", std::move(user_agent)});
  if (config.api_key) {
    // The key is copied here, not moved, because `config.api_key` is handed to the client further
    // down.
    std::string bearer = "Bearer " + *config.api_key;
    if (!is_valid_header_value(bearer)) return std::unexpected(ClientBuildError::invalid_header());
    client->default_headers_.push_back({"authorization", std::move(bearer)});
  }

  auto parsed_base = parse_base_url(base_url);
  if (!parsed_base) return std::unexpected(ClientBuildError::base_url(parsed_base.error()));
  client->base_url_ = std::move(*parsed_base);

  auto address = parse_vcs_url(vcs_url);
  if (!address) return std::unexpected(ClientBuildError::invalid_vcs_url(address.error()));

  // Before the first channel starts gRPC's threads, whose diagnostics must not reach standard
  // error.
  route_library_logging();
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (address->tls) {
    auto roots = load_trust_roots();
    if (!roots) return std::unexpected(ClientBuildError::tls(roots.error()));
    // Roots given here take the place of gRPC's own default root certificates, so the channel
    // accepts just the set that `load_trust_roots` gathered.
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(*roots);
    credentials = grpc::SslCredentials(options);
    if (!credentials) return std::unexpected(ClientBuildError::tls("TLS setup rejected"));
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  // Channels connect on their first call, not here.
  client->channel_ = grpc::CreateCustomChannel("dns:///" + address->target, credentials,
                                               channel_arguments(config));
  // The methods are registered on the channel, so it has to exist first.
  client->methods_ = std::make_shared<const VcsMethods>(client->channel_);
  client->vcs_target_ = address->target;
  client->vcs_tls_ = address->tls;
  client->api_key_ = std::move(config.api_key);
  // A given retry config replaces the defaults as a whole; nothing is merged field by field.
  client->retry_ = config.retry.value_or(RetryConfig{});
  client->retry_env_ = config.retry_env ? std::move(config.retry_env) : RetryEnv::system();
  return client;
}

std::expected<std::shared_ptr<ServiceClient>, ClientBuildError> build_org_client(
    std::string api_key, std::string_view api_base_url, std::string vcs_url) {
  ClientConfig config;
  config.base_url = fmt::format("{}/v1", api_base_url);
  config.api_key = std::move(api_key);
  config.vcs_url = std::move(vcs_url);
  return ServiceClient::create(std::move(config));
}

}  // namespace tulv::client
