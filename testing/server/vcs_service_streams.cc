// The three server streams: GetBlob and the two watch streams.

#include <algorithm>

#include "testing/server/proto_convert.h"
#include "testing/server/vcs_service.h"

namespace tulv::test_server {

namespace {

// How long a watch stream waits for events before it looks again whether it should end.
constexpr std::chrono::milliseconds kWatchPoll{50};
// One byte more than the largest message a client accepts by default.
constexpr std::size_t kOversizedChunk = (4u << 20) + 1;

}  // namespace

grpc::Status VcsService::GetBlob(grpc::ServerContext* ctx, const vcs::GetBlobRequest* req,
                                 grpc::ServerWriter<vcs::BlobChunk>* writer) {
  // Opened before admission, so the stream is registered while the call still waits there. It
  // needs no wake callback because this handler never waits for repository events; it polls the
  // slot between chunks.
  auto slot = controls_->open_stream("GetBlob", nullptr);
  if (auto st = admit_one(ctx, "GetBlob", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  auto id = object_id_from(req->blob_oid(), req->has_blob_oid(), "blob_oid");
  if (!id) return to_status(id.error());
  auto blob = (*repo)->blob(*id);
  if (!blob) return to_status(blob.error());
  const std::string& content = **blob;
  std::uint64_t offset = req->range().offset();
  // Must precede the subtraction below, which would wrap around. For 10 bytes, offset 10 is valid
  // and gives an empty range, while 11 is refused.
  if (offset > content.size()) {
    return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "range starts beyond the blob's end");
  }
  std::uint64_t length = content.size() - offset;
  // A length of zero means up to the end. With 10 bytes and offset 4, a length of 3 gives 3 bytes
  // and a length of 20 is cut to 6.
  if (req->range().length() != 0) length = std::min<std::uint64_t>(length, req->range().length());
  std::string_view data(content.data() + offset, length);

  // Taken only once the request has proved valid, so a refused call does not consume it.
  BlobMode mode = controls_->take_blob_mode();
  // A chunk size of zero would never advance `pos`, and the loop would not end.
  std::size_t chunk_size = std::max<std::size_t>(mode.chunk_size, 1);
  int sent = 0;
  std::size_t pos = 0;
  vcs::BlobChunk chunk;
  // The body runs at least once, so an empty range still yields a chunk that can carry the eof
  // mark.
  do {
    // A negative count turns this off; 0 fails before the first chunk and 2 after the second.
    if (mode.fail_after_chunks >= 0 && sent == mode.fail_after_chunks) return mode.fail_status;
    if (slot->end_requested()) return slot->end_status().value_or(grpc::Status::CANCELLED);
    std::size_t n = std::min(chunk_size, data.size() - pos);
    // The first chunk takes all the data, so the loop ends after it. Shorter data is padded with
    // zeros to 4194305 bytes.
    if (sent == 0 && mode.oversized_chunk) n = data.size() - pos;
    std::string piece(data.substr(pos, n));
    pos += n;
    if (sent == 0 && mode.oversized_chunk && piece.size() < kOversizedChunk) {
      piece.resize(kOversizedChunk, '\0');
    }
    if (sent == 0 && mode.corrupt) {
      // An empty piece gets a byte first, so that there is something to flip.
      if (piece.empty()) piece.push_back('\0');
      piece[0] = static_cast<char>(piece[0] ^ 0xFF);
    }
    chunk.set_data(std::move(piece));
    // `pos` counts blob bytes only, so padding does not affect the eof mark.
    chunk.set_eof(pos == data.size() && !mode.omit_eof);
    if (!writer->Write(chunk)) return grpc::Status::CANCELLED;
    ++sent;
  } while (pos < data.size());
  for (int i = 0; i < mode.chunks_after_eof; ++i) {
    chunk.set_data("junk after the end of the blob");
    chunk.set_eof(false);
    if (!writer->Write(chunk)) return grpc::Status::CANCELLED;
  }
  // Covers a limit the loop could not act on: after 2 chunks, a limit of 2 or 5 fails here, with
  // all data already sent.
  if (mode.fail_after_chunks >= 0 && sent <= mode.fail_after_chunks) return mode.fail_status;
  return grpc::Status::OK;
}

grpc::Status VcsService::WatchChangeOps(grpc::ServerContext* ctx,
                                        const vcs::WatchChangeOpsRequest* req,
                                        grpc::ServerWriter<vcs::OpEvent>* writer) {
  if (auto st = admit_one(ctx, "WatchChangeOps", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  auto change = change_key_from(req->change_id(), req->has_change_id(), "change_id");
  if (!change) return to_status(change.error());
  std::shared_ptr<Repository> r = *repo;
  // Opened before the replay is read, so that an operation applied once a test saw the stream
  // open is in the replay or in the live part, never in neither.
  auto slot = controls_->open_stream("WatchChangeOps", [r] { r->wake_watchers(); });
  // The replay sets the cursor, and the live loop continues from it.
  std::size_t cursor = 0;
  auto replay = r->op_replay(*change, req->resume_op_id(), cursor);
  if (!replay) return to_status(replay.error());
  vcs::OpEvent event;
  for (const OpEventRecord& e : *replay) {
    event.Clear();
    to_proto(e, &event);
    if (!writer->Write(event)) return grpc::Status::CANCELLED;
  }
  // Also handed to the wait, so that it can end early.
  auto stop = [&] { return slot->end_requested() || ctx->IsCancelled(); };
  while (!stop()) {
    for (const OpEventRecord& e : r->next_op_events(cursor, kWatchPoll, stop)) {
      // Live events cover other changes too. Resuming at 7 drops operation 7 and sends 8.
      if (e.change != *change || e.op_id <= req->resume_op_id()) continue;
      event.Clear();
      to_proto(e, &event);
      if (!writer->Write(event)) return grpc::Status::CANCELLED;
    }
  }
  // No end status is set when the client cancelled, hence the fallback.
  return slot->end_status().value_or(grpc::Status::CANCELLED);
}

grpc::Status VcsService::WatchEvoLog(grpc::ServerContext* ctx, const vcs::WatchEvoLogRequest* req,
                                     grpc::ServerWriter<vcs::EvoLogEvent>* writer) {
  if (auto st = admit_one(ctx, "WatchEvoLog", *req)) return *st;
  auto repo = repository(req->repo_id());
  if (!repo) return to_status(repo.error());
  auto change = change_key_from(req->change_id(), req->has_change_id(), "change_id");
  if (!change) return to_status(change.error());
  std::shared_ptr<Repository> r = *repo;
  // Opened before the replay for the same reason as in WatchChangeOps.
  auto slot = controls_->open_stream("WatchEvoLog", [r] { r->wake_watchers(); });
  std::size_t cursor = 0;
  auto replay = r->evo_replay(*change, req->resume_event_id(), cursor);
  if (!replay) return to_status(replay.error());
  // Tracks the highest id sent, so an event found in both the replay and the live part goes out
  // once.
  std::uint64_t last_sent = req->resume_event_id();
  vcs::EvoLogEvent event;
  for (const EvoEventRecord& e : *replay) {
    event.Clear();
    to_proto(e, &event);
    if (!writer->Write(event)) return grpc::Status::CANCELLED;
    last_sent = std::max(last_sent, e.id);
  }
  auto stop = [&] { return slot->end_requested() || ctx->IsCancelled(); };
  while (!stop()) {
    for (const EvoEventRecord& e : r->next_evo_events(cursor, kWatchPoll, stop)) {
      // After resuming at 3 and replaying 4 and 5, a live 5 is skipped and 6 is sent.
      if (e.change != *change || e.id <= last_sent) continue;
      event.Clear();
      to_proto(e, &event);
      if (!writer->Write(event)) return grpc::Status::CANCELLED;
      last_sent = e.id;
    }
  }
  return slot->end_status().value_or(grpc::Status::CANCELLED);
}

}  // namespace tulv::test_server
