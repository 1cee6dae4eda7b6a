#include <fmt/format.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <optional>

#include "client/blob_chunk_reader.h"
#include "client/vcs_client.h"

namespace tulv::client {
namespace {

// What one attempt received: the blob's bytes, whether its end marker came, and, for a whole
// blob, the id of those bytes.
struct Received {
  std::string content;
  bool marked_end = false;
  Oid id;
};

using Answer = std::expected<Received, grpc::Status>;

grpc::Status too_long(std::uint64_t max_bytes) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      fmt::format("blob stream longer than {} bytes", max_bytes));
}

// One attempt: open the stream, keep the chunks up to the end-of-file marker or the end of the
// stream, then join them; a whole blob of known size (`expected_size`) is copied and hashed as
// its chunks arrive instead. A stream that passes `max_bytes` is cut off at once, so a stream that
// never ends holds no more than that. Everything is local to the attempt, so a failed attempt
// leaves nothing behind.
Answer get_blob_attempt(const CallTarget& target, const vcs::GetBlobRequest& request, bool hash,
                        std::optional<std::uint64_t> expected_size, std::uint64_t max_bytes,
                        std::optional<std::chrono::nanoseconds> time_limit) {
  auto context = target.new_context(time_limit);
  // Raw buffers: each chunk is read in place, without an intermediate message.
  auto reader =
      open_reader<grpc::ByteBuffer>(*target.channel, target.methods->get_blob, *context, request);
  BlobPieces pieces = expected_size ? BlobPieces(*expected_size) : BlobPieces();
  grpc::ByteBuffer buffer;
  bool eof = false;
  grpc::Status failure;
  while (reader->Read(&buffer)) {
    failure = pieces.add(buffer, eof);
    if (failure.ok() && pieces.size() > max_bytes) failure = too_long(max_bytes);
    if (!failure.ok() || eof) break;
  }
  if (!failure.ok() || eof) {
    // What follows the marker (or a bad chunk) is never read: cancel the call, then drain it so
    // that Finish cannot wait on unread messages.
    context->TryCancel();
    while (reader->Read(&buffer)) {
    }
    reader->Finish();
    if (!failure.ok()) return std::unexpected(std::move(failure));
  } else {
    grpc::Status status = reader->Finish();
    if (!status.ok()) return std::unexpected(attempt_status(std::move(status)));
  }
  Received received;
  received.marked_end = eof;
  received.content = pieces.join(hash ? &received.id : nullptr);
  return received;
}

grpc::Status mismatch(const Oid& oid, std::size_t size) {
  return grpc::Status(
      grpc::StatusCode::INTERNAL,
      fmt::format("blob content does not match its id {} ({} bytes received)", oid.to_hex(), size));
}

}  // namespace

VcsResult<std::string> VcsClient::get_blob(const Oid& oid, std::uint64_t offset,
                                           std::uint64_t length,
                                           std::optional<std::uint64_t> size) const {
  TULV_OP_SPAN(span, "get_blob", {"offset", offset}, {"length", length},
               {"repo_id", target_.repo_id});
  CallTarget target = clone();
  const bool whole = offset == 0 && length == 0;
  // What the stream may carry: the range asked for, else the blob's size, else the bound of a
  // blob whose size the caller does not know.
  const std::uint64_t max_bytes = length > 0 ? length : size.value_or(kMaxBlobBytes);
  // Only a known size gives a time the stream should take; one of unknown size is bounded by
  // its bytes alone.
  std::optional<std::chrono::nanoseconds> time_limit;
  if (length > 0 || size) {
    time_limit = attempt_time_limit(target.retry, max_bytes);
  }
  auto answer = retry_grpc(target.retry, *target.retry_env, target.stop, [&]() -> Answer {
    vcs::GetBlobRequest request;
    request.set_repo_id(target.repo_id);
    oid.to_wire(request.mutable_blob_oid());
    auto* range = request.mutable_range();
    range->set_offset(offset);
    range->set_length(length);
    auto received = get_blob_attempt(target, request, whole, whole ? size : std::nullopt, max_bytes,
                                     time_limit);
    // A stream cut short before its end marker may be whole on the next attempt; a blob that
    // arrived whole but is another blob's bytes will arrive the same way again, so it fails after
    // the loop.
    if (received && whole && !received->marked_end && received->id != oid) {
      return std::unexpected(mismatch(oid, received->content.size()));
    }
    return received;
  });
  if (!answer) {
    return span.finish<std::string>(std::unexpected(VcsError::grpc(std::move(answer.error()))));
  }
  if (whole && answer->id != oid) {
    return span.finish<std::string>(
        std::unexpected(VcsError::grpc(mismatch(oid, answer->content.size()))));
  }
  return std::move(answer->content);
}

}  // namespace tulv::client
