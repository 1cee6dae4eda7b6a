#pragma once

// The pieces every gRPC operation of the service client is made of: the service's method table
// registered on a channel, `CallTarget` (the per-call copy of a repository's client that builds a
// fresh `grpc::ClientContext` for each attempt), a unary attempt that checks the answer as it is
// decoded, the status corrections that make gRPC's own statuses read as this client reports them,
// and `OpSpan`, the DEBUG span every operation runs in.
//
// Thread-safety: `VcsMethods` and `CallTarget` are immutable and shareable; a
// `grpc::ClientContext` belongs to one attempt on one thread.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/error.h"
#include "client/grpc_internal_api.h"
#include "client/retry.h"
#include "client/wire_decode.h"
#include "util/log.h"

namespace tulv::client {

inline constexpr std::string_view kVcsTarget = "tulv_dev::client::vcs";

// How long one attempt may run: `RetryConfig::attempt_time_limit` (30 s) for a unary call, and
// that plus the time `bytes` take at `kSlowestLinkBytesPerSecond` for an attempt that carries
// them (a blob stream of known size, an ApplyOps request), so a large transfer on a slow link
// still arrives. A server that keeps the connection alive (answering its pings) but never
// finishes an answer, or trickles it, ends the attempt with DeadlineExceeded; the retry loop
// starts no attempt more than 30 s after the call began, so every such call settles.
inline constexpr std::uint64_t kSlowestLinkBytesPerSecond = 256 * 1024;
std::chrono::nanoseconds attempt_time_limit(const RetryConfig& retry, std::uint64_t bytes = 0);

// The most a blob stream of unknown size may carry: the largest Buffer the JavaScript host can
// hold, so nothing readable is refused while a stream that never ends still stops.
inline constexpr std::uint64_t kMaxBlobBytes = std::uint64_t{4} << 30;

// The methods of tulv.vcs.VCSService, registered once on a channel.
class VcsMethods {
 public:
  explicit VcsMethods(const std::shared_ptr<grpc::Channel>& channel);

  using M = RpcMethod;
  const M get_change;
  const M get_commit;
  const M get_xattrs;
  const M set_xattrs;
  const M clear_xattrs;
  const M resolve_ref;
  const M list_refs;
  const M create_change;
  const M snapshot_change;
  const M create_bookmark;
  const M move_bookmark;
  const M apply_ops;
  const M list_changes;
  const M list_tree;
  const M get_blob;
  const M watch_evo_log;
  const M watch_change_ops;
};

// Everything one call of a repository needs: the shared channel and method table, the
// authorization value, the repository id and the retry settings. Copies share the channel.
struct CallTarget {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<const VcsMethods> methods;
  std::string authorization;  // "Bearer <key>", or empty
  std::string repo_id;
  RetryConfig retry;
  std::shared_ptr<const RetryEnv> retry_env;
  // Requested when the organisation's client is torn down: retry waits end at once.
  std::stop_token stop;

  // A fresh context for one attempt: the credential, gzip-compressed requests, and when given,
  // the deadline `time_limit` from now. Streams that stay open (the realtime watchers) have none.
  std::unique_ptr<grpc::ClientContext> new_context(
      std::optional<std::chrono::nanoseconds> time_limit = std::nullopt) const;
};

// The status a failed attempt reports, with gRPC's own wording replaced where this client names
// the failure differently: an answer above the receive limit is OUT_OF_RANGE (gRPC says
// RESOURCE_EXHAUSTED, which would be retried), a unary answer without a message reads
// "Missing response message.", and an HTTP error status without a gRPC status reads
// "grpc-status header missing, mapped from HTTP status code {}", and a TLS handshake that failed
// on a protocol error is Unknown "TLS handshake with the service failed: ..." (gRPC says
// UNAVAILABLE, which would be retried although it fails the same way every time).
grpc::Status attempt_status(grpc::Status status);

// The status of an answer that ends OK without a message, for calls where gRPC does not notice.
grpc::Status missing_response_status();

// One unary attempt: a fresh context, the request, the answer decoded with the wire checks.
template <class Request, class Response>
std::expected<Response, grpc::Status> unary_attempt(const CallTarget& target,
                                                    const RpcMethod& method,
                                                    const Request& request) {
  auto context = target.new_context(attempt_time_limit(target.retry));
  Decoded<Response> answer;
  grpc::Status status = blocking_unary_call(*target.channel, method, *context, request, answer);
  if (!status.ok()) return std::unexpected(attempt_status(std::move(status)));
  if (!answer.status.ok()) return std::unexpected(std::move(answer.status));
  return std::move(answer.message);
}

// A unary call through the retry loop; `build` makes a fresh request for every attempt.
template <class Response, class Build>
std::expected<Response, VcsError> unary_call(const CallTarget& target, const RpcMethod& method,
                                             Build&& build) {
  auto result = retry_grpc(
      target.retry, *target.retry_env, target.stop, [&]() -> std::expected<Response, grpc::Status> {
        auto request = build();
        return unary_attempt<decltype(request), Response>(target, method, request);
      });
  if (!result) return std::unexpected(VcsError::grpc(std::move(result.error())));
  return std::move(*result);
}

// The DEBUG span of one operation, entered for the operation's whole run. `fail` logs the error
// once, inside the span. Fields are only built when someone listens at DEBUG: use TULV_OP_SPAN.
class OpSpan {
 public:
  OpSpan(log::Span span, std::string_view target)
      : span_(std::move(span)), enter_(span_.enter()), target_(target) {}
  OpSpan(const OpSpan&) = delete;
  OpSpan& operator=(const OpSpan&) = delete;

  void fail(const VcsError& error) const;
  // Logs the error of a failed result and passes the result on.
  template <class T>
  std::expected<T, VcsError> finish(std::expected<T, VcsError> result) const {
    if (!result) fail(result.error());
    return result;
  }

 private:
  log::Span span_;
  log::SpanEnter enter_;
  std::string_view target_;
};

// "Some(<value's debug form>)" or "None": the debug form of an optional value.
std::string optional_debug(const std::optional<std::string>& text);
std::string optional_debug(const std::optional<std::uint32_t>& number);

}  // namespace tulv::client

#define TULV_OP_SPAN(var, name, ...)                                                               \
  ::tulv::client::OpSpan var(                                                                      \
      ::tulv::log::enabled(::tulv::log::Level::Debug)                                              \
          ? ::tulv::log::Span::create(::tulv::log::Level::Debug, name, ::tulv::client::kVcsTarget, \
                                      {__VA_ARGS__})                                               \
          : ::tulv::log::Span::create(::tulv::log::Level::Debug, name,                             \
                                      ::tulv::client::kVcsTarget),                                 \
      ::tulv::client::kVcsTarget)
