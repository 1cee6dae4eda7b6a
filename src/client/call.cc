#include "client/call.h"

#include <fmt/format.h>
#include <grpc/compression.h>

namespace tulv::client {
namespace {

constexpr std::string_view kTooLargePrefix = "Received message larger than max";
constexpr std::string_view kNoUnaryMessage = "No message returned for unary request";
// gRPC's text for an answer whose HTTP status is an error and which carries no gRPC status.
constexpr std::string_view kHttpStatusPrefix = "Received http2 header with status: ";
// gRPC's texts for a TLS handshake that failed on a protocol error (an address that does not
// speak TLS, a certificate that is not trusted): unlike a connection cut during the handshake,
// it fails the same way every time.
constexpr std::string_view kFatalHandshakeTexts[] = {
    "Ssl handshake failed: SSL_ERROR_SSL", "Handshake failed with fatal error SSL_ERROR_SSL"};

bool is_fatal_handshake(std::string_view message) {
  for (std::string_view text : kFatalHandshakeTexts) {
    if (message.find(text) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

VcsMethods::VcsMethods(const std::shared_ptr<grpc::Channel>& channel)
    : get_change("/tulv.vcs.VCSService/GetChange", RpcType::NORMAL_RPC, channel),
      get_commit("/tulv.vcs.VCSService/GetCommit", RpcType::NORMAL_RPC, channel),
      get_xattrs("/tulv.vcs.VCSService/GetXattrs", RpcType::NORMAL_RPC, channel),
      set_xattrs("/tulv.vcs.VCSService/SetXattrs", RpcType::NORMAL_RPC, channel),
      clear_xattrs("/tulv.vcs.VCSService/ClearXattrs", RpcType::NORMAL_RPC, channel),
      resolve_ref("/tulv.vcs.VCSService/ResolveRef", RpcType::NORMAL_RPC, channel),
      list_refs("/tulv.vcs.VCSService/ListRefs", RpcType::NORMAL_RPC, channel),
      create_change("/tulv.vcs.VCSService/CreateChange", RpcType::NORMAL_RPC, channel),
      snapshot_change("/tulv.vcs.VCSService/SnapshotChange", RpcType::NORMAL_RPC, channel),
      create_bookmark("/tulv.vcs.VCSService/CreateBookmark", RpcType::NORMAL_RPC, channel),
      move_bookmark("/tulv.vcs.VCSService/MoveBookmark", RpcType::NORMAL_RPC, channel),
      apply_ops("/tulv.vcs.VCSService/ApplyOps", RpcType::CLIENT_STREAMING, channel),
      list_changes("/tulv.vcs.VCSService/ListChanges", RpcType::NORMAL_RPC, channel),
      list_tree("/tulv.vcs.VCSService/ListTree", RpcType::NORMAL_RPC, channel),
      get_blob("/tulv.vcs.VCSService/GetBlob", RpcType::SERVER_STREAMING, channel),
      watch_evo_log("/tulv.vcs.VCSService/WatchEvoLog", RpcType::SERVER_STREAMING, channel),
      watch_change_ops("/tulv.vcs.VCSService/WatchChangeOps", RpcType::SERVER_STREAMING, channel) {}

std::chrono::nanoseconds attempt_time_limit(const RetryConfig& retry, std::uint64_t bytes) {
  return retry.attempt_time_limit + std::chrono::seconds(bytes / kSlowestLinkBytesPerSecond);
}

std::unique_ptr<grpc::ClientContext> CallTarget::new_context(
    std::optional<std::chrono::nanoseconds> time_limit) const {
  auto context = std::make_unique<grpc::ClientContext>();
  if (time_limit) {
    context->set_deadline(
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(*time_limit));
  }
  // The value was checked against gRPC's metadata rule when the client was built.
  context->AddMetadata("authorization", authorization);
  context->set_compression_algorithm(GRPC_COMPRESS_GZIP);
  return context;
}

grpc::Status attempt_status(grpc::Status status) {
  const std::string& message = status.error_message();
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      std::string_view(message).starts_with(kTooLargePrefix)) {
    return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, message, status.error_details());
  }
  // gRPC 1.51 reports a unary answer that ends OK without a message as UNIMPLEMENTED, which
  // would not be retried; it is a broken answer like any other truncated one.
  if (message == kNoUnaryMessage && (status.error_code() == grpc::StatusCode::UNIMPLEMENTED ||
                                     status.error_code() == grpc::StatusCode::INTERNAL)) {
    return missing_response_status();
  }
  // gRPC reports it as Unavailable, which would be retried for the whole budget; it is the
  // code of the failed handshake underneath instead, which is not.
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE && is_fatal_handshake(message)) {
    return grpc::Status(grpc::StatusCode::UNKNOWN,
                        fmt::format("TLS handshake with the service failed: {}", message),
                        status.error_details());
  }
  if (std::string_view(message).starts_with(kHttpStatusPrefix)) {
    // The code is already gRPC's mapping of the HTTP status; only the wording is ours.
    std::string_view http_status = std::string_view(message).substr(kHttpStatusPrefix.size());
    return grpc::Status(
        status.error_code(),
        fmt::format("grpc-status header missing, mapped from HTTP status code {}", http_status),
        status.error_details());
  }
  return status;
}

grpc::Status missing_response_status() {
  return grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
}

void OpSpan::fail(const VcsError& error) const {
  TULV_LOG(log::Level::Debug, target_, "", {"error", log::debug(error.debug_string())});
}

std::string optional_debug(const std::optional<std::string>& text) {
  return text ? "Some(" + quoted(*text) + ")" : "None";
}

std::string optional_debug(const std::optional<std::uint32_t>& number) {
  return number ? "Some(" + std::to_string(*number) + ")" : "None";
}

}  // namespace tulv::client
