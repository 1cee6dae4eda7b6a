#include <fmt/format.h>
#include <grpcpp/support/sync_stream.h>

#include "client/blob_chunk_reader.h"
#include "client/vcs_client.h"

namespace tulv::client {
namespace {

using Answer = std::expected<std::string, grpc::Status>;

// One attempt: open the stream, join the chunks up to the end-of-file marker or the end of the
// stream. The buffer is local to the attempt, so a failed attempt leaves nothing behind.
Answer get_blob_attempt(const CallTarget& target, const vcs::GetBlobRequest& request) {
  auto context = target.new_context();
  // Raw buffers: each chunk's data is appended to the blob without an intermediate message.
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          target.channel.get(), target.methods->get_blob, context.get(), request));
  std::string content;
  grpc::ByteBuffer buffer;
  bool stop_early = false;
  grpc::Status failure;
  while (reader->Read(&buffer)) {
    bool eof = false;
    failure = append_blob_chunk(buffer, content, eof);
    if (!failure.ok() || eof) {
      stop_early = true;
      break;
    }
  }
  if (stop_early) {
    // What follows the marker (or a bad chunk) is never read: cancel the call, then drain it so
    // that Finish cannot wait on unread messages.
    context->TryCancel();
    while (reader->Read(&buffer)) {
    }
    reader->Finish();
    if (!failure.ok()) return std::unexpected(std::move(failure));
    return content;
  }
  grpc::Status status = reader->Finish();
  if (!status.ok()) return std::unexpected(attempt_status(std::move(status)));
  return content;
}

}  // namespace

VcsResult<std::string> VcsClient::get_blob(const Oid& oid, std::uint64_t offset,
                                           std::uint64_t length) const {
  TULV_OP_SPAN(span, "get_blob", {"offset", offset}, {"length", length},
               {"repo_id", target_.repo_id});
  CallTarget target = clone();
  const bool whole = offset == 0 && length == 0;
  auto answer = retry_grpc(target.retry, *target.retry_env, [&]() -> Answer {
    vcs::GetBlobRequest request;
    request.set_repo_id(target.repo_id);
    oid.to_wire(request.mutable_blob_oid());
    auto* range = request.mutable_range();
    range->set_offset(offset);
    range->set_length(length);
    auto content = get_blob_attempt(target, request);
    // A stream cut short, or bytes that are another blob's, must never be taken for this blob.
    if (content && whole && blob_oid(*content) != oid) {
      return std::unexpected(
          grpc::Status(grpc::StatusCode::INTERNAL,
                       fmt::format("blob content does not match its id {} ({} bytes received)",
                                   oid.to_hex(), content->size())));
    }
    return content;
  });
  if (!answer) {
    return span.finish<std::string>(std::unexpected(VcsError::grpc(std::move(answer.error()))));
  }
  return std::move(*answer);
}

}  // namespace tulv::client
