#include "client/rest/http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "client/tls_settings.h"
#include "util/no_destructor.h"

namespace tulv::client {

namespace {

// Idle handles kept for reuse; more than this many at once are cleaned up after their request.
constexpr std::size_t kMaxIdleHandles = 16;

void global_init_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// The answer's body as it arrives, up to its cap.
struct BodySink {
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > sink->max_bytes - std::min(sink->max_bytes, sink->body.size())) {
    sink->too_large = true;
    return 0;  // fails the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

bool is_timeout_or_connect(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

ProxySettings ProxySettings::from_environment(
    const std::function<const char*(const char*)>& lookup) {
  auto read = [&](const char* name) -> std::string {
    const char* value = lookup ? lookup(name) : std::getenv(name);
    return value ? std::string(value) : std::string();
  };
  auto first = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (std::string value = read(name); !value.empty()) return value;
    }
    return std::string();
  };
  ProxySettings out;
  out.http = first({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
  out.https = first({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
  out.no_proxy = first({"NO_PROXY", "no_proxy"});
  return out;
}

const std::string& ProxySettings::for_scheme(std::string_view scheme) const {
  static const util::NoDestructor<std::string> kNone;
  if (scheme == "http") return http;
  if (scheme == "https") return https;
  return *kNone;
}

HttpTransport::HttpTransport(HttpTransportOptions options) : options_(std::move(options)) {
  global_init_once();
}

HttpTransport::~HttpTransport() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

std::string body_too_large_text(std::size_t max_body_bytes) {
  return fmt::format("answer body larger than {} bytes", max_body_bytes);
}

std::shared_ptr<HttpTransport> HttpTransport::process_default() {
  // Never destroyed: a body may still be sending when the process exits.
  static const util::NoDestructor<std::shared_ptr<HttpTransport>> transport(
      std::make_shared<HttpTransport>(HttpTransportOptions{
          .proxies = ProxySettings::from_environment(),
          .timeout = std::chrono::milliseconds(kRestRequestTimeLimit),
      }));
  return *transport;
}

void* HttpTransport::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void HttpTransport::release(void* handle) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

std::expected<HttpAnswer, HttpFailure> HttpTransport::get(const std::string& url,
                                                          std::string_view scheme,
                                                          const std::vector<std::string>& headers) {
  CURL* curl = static_cast<CURL*>(acquire());
  if (curl == nullptr) {
    return std::unexpected(HttpFailure{"error building request: out of memory", false, false});
  }
  // Keeps the handle's live connections and caches, forgets the previous request's options.
  curl_easy_reset(curl);

  HeaderList header_list;
  for (const auto& line : headers) {
    header_list.list = curl_slist_append(header_list.list, line.c_str());
  }
  BodySink sink{.body = {}, .max_bytes = options_.max_body_bytes, .too_large = false};
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Time-outs must not raise signals in a process that has other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Our segments are encoded so that nothing needs folding; folding "." would change the
  // resource asked for.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // An announced length above the cap fails before the body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::size_t>(
                       options_.max_body_bytes, std::numeric_limits<curl_off_t>::max())));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An explicit proxy, even an empty one, keeps libcurl from reading the environment itself,
  // which it does only for some of the variables and letter cases.
  curl_easy_setopt(curl, CURLOPT_PROXY, options_.proxies.for_scheme(scheme).c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, options_.proxies.no_proxy.c_str());
  // After the reset, which dropped them with the previous request's options.
  curl_easy_setopt(curl, CURLOPT_TLS13_CIPHERS, kTls13CipherSuites);
  curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, kTls12CipherList);
  curl_easy_setopt(curl, CURLOPT_SSL_EC_CURVES, kKeyExchangeGroups);
  // Nothing received for the stall time ends the attempt, however long the transfer as a whole.
  const long stall = static_cast<long>(std::max<std::int64_t>(options_.stall_timeout.count(), 1));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stall);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall);
  if (options_.timeout) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout->count()));
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The header list and error buffer die with this frame; the handle must not point at them.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  release(curl);

  if (rc != CURLE_OK) {
    std::string detail =
        sink.too_large || rc == CURLE_FILESIZE_EXCEEDED
            ? body_too_large_text(options_.max_body_bytes)
        // An answer without an HTTP/1 status line: a gRPC-only port answers so.
        : rc == CURLE_UNSUPPORTED_PROTOCOL && status == 0
            ? std::string(
                  "the address does not answer as an HTTP REST service (is it the gRPC "
                  "address?)")
        : error_buffer[0] != '\0' ? std::string(error_buffer)
                                  : std::string(curl_easy_strerror(rc));
    bool reading_body = status != 0;
    std::string text = reading_body
                           ? fmt::format("error reading response body: {}", detail)
                           : fmt::format("error sending request for url ({}): {}", url, detail);
    return std::unexpected(HttpFailure{std::move(text), is_timeout_or_connect(rc), reading_body});
  }
  return HttpAnswer{static_cast<std::uint16_t>(status), std::move(sink.body)};
}

}  // namespace tulv::client
