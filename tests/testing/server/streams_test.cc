// GetBlob and the two watch streams, with their test controls, through a real gRPC channel.

#include <gtest/gtest.h>

#include "service_fixture.h"

namespace tulv::test_server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Keeps what one GetBlob stream delivered: the chunks as they arrived, so tests can check
// boundaries and eof flags, and the final status. Chunks received before a failure stay in the
// list.
struct BlobRead {
  std::vector<vcs::BlobChunk> chunks;
  grpc::Status status;
  std::string data() const {
    std::string out;
    for (const auto& c : chunks) out += c.data();
    return out;
  }
};

class StreamsTest : public ServiceTest {
 protected:
  // Reads one blob to the end of its stream under the current blob mode. It does not check the
  // status itself, because several tests expect a failure.
  BlobRead read_blob(const ObjectId& id) {
    vcs::GetBlobRequest req;
    req.set_repo_id(repo_->id());
    to_proto(id, req.mutable_blob_oid());
    // Calling the mutable accessor marks the range as present while leaving its fields at their
    // defaults. The tests expect the whole blob in return.
    req.mutable_range();
    auto ctx = context();
    auto reader = stub_->GetBlob(ctx.get(), req);
    BlobRead out;
    vcs::BlobChunk chunk;
    while (reader->Read(&chunk)) out.chunks.push_back(chunk);
    // Finish comes after Read has returned false, since gRPC wants the incoming messages drained
    // before the final status is collected.
    out.status = reader->Finish();
    return out;
  }
};

// With 10000 bytes and chunks of 4096, the blob arrives as 4096, 4096 and 1808 bytes, and only the
// third chunk may carry eof.
TEST_F(StreamsTest, GetBlobSendsChunksAndMarksTheLast) {
  std::string content(10000, 'a');
  // A different last byte makes the content uneven, so a misplaced final chunk would show in the
  // comparison.
  content[9999] = 'z';
  ObjectId id = repo_->put_blob(content);
  BlobMode mode;
  mode.chunk_size = 4096;
  server_.controls().set_blob_mode(mode);
  BlobRead read = read_blob(id);
  ASSERT_TRUE(read.status.ok()) << read.status.error_message();
  ASSERT_EQ(read.chunks.size(), 3u);
  EXPECT_FALSE(read.chunks[1].eof());
  EXPECT_TRUE(read.chunks[2].eof());
  EXPECT_EQ(read.data(), content);

  // An empty blob still sends one chunk, because the eof flag needs a message to travel in.
  BlobRead empty = read_blob(repo_->put_blob(""));
  ASSERT_EQ(empty.chunks.size(), 1u);
  EXPECT_TRUE(empty.chunks[0].eof());
  EXPECT_EQ(read_blob(ObjectId{}).status.error_code(), grpc::StatusCode::NOT_FOUND);
}

// Each case sets one kind of misbehaviour and states the status, the joined data and the last eof
// flag a client then sees. The ten bytes of content travel as chunks of 4, 4 and 2.
TEST_F(StreamsTest, GetBlobMisbehavesAsAsked) {
  const std::string content = "0123456789";
  ObjectId id = repo_->put_blob(content);
  struct Case {
    const char* name;
    BlobMode mode;
    grpc::StatusCode code;
    std::string data;
    // The flag on the last chunk received, not whether eof was seen at all. In the "after eof"
    // case it is false because junk chunks follow the marked one.
    bool last_eof;
  };
  // Starts from the default mode with a chunk size of 4 and applies one edit, so a case differs
  // from normal service in a single setting.
  auto mode = [](auto edit) {
    BlobMode m;
    m.chunk_size = 4;
    edit(m);
    return m;
  };
  // Failing after two chunks leaves "0123" and "4567", so the client holds eight bytes and an
  // error. Corruption inverts only the first byte, '0' or 0x30 becoming 0xCF, and the stream still
  // ends with OK and eof, so the content alone reveals it.
  const Case cases[] = {
      {"no eof", mode([](BlobMode& m) { m.omit_eof = true; }), grpc::StatusCode::OK, content,
       false},
      {"after eof", mode([](BlobMode& m) { m.chunks_after_eof = 2; }), grpc::StatusCode::OK,
       content + "junk after the end of the blob" + "junk after the end of the blob", false},
      {"fail after 2", mode([](BlobMode& m) { m.fail_after_chunks = 2; }),
       grpc::StatusCode::UNAVAILABLE, "01234567", false},
      {"fail at once", mode([](BlobMode& m) { m.fail_after_chunks = 0; }),
       grpc::StatusCode::UNAVAILABLE, "", false},
      {"corrupt", mode([](BlobMode& m) { m.corrupt = true; }), grpc::StatusCode::OK,
       std::string(1, static_cast<char>('0' ^ 0xFF)) + content.substr(1), true},
  };
  for (const Case& c : cases) {
    server_.controls().set_blob_mode(c.mode);
    BlobRead read = read_blob(id);
    EXPECT_EQ(read.status.error_code(), c.code) << c.name;
    EXPECT_EQ(read.data(), c.data) << c.name;
    // The "fail at once" case delivers no chunks, and calling back() on an empty vector is
    // undefined.
    if (!read.chunks.empty()) {
      EXPECT_EQ(read.chunks.back().eof(), c.last_eof) << c.name;
    }
  }
  // A mode limited to a number of calls reverts afterwards.
  BlobMode once;
  // Zero is a real setting that fails the stream before its first chunk, unlike leaving the field
  // unset.
  once.fail_after_chunks = 0;
  once.calls = 1;
  server_.controls().set_blob_mode(once);
  // The first read uses up the single call the mode was given, so the second gets the whole blob.
  EXPECT_FALSE(read_blob(id).status.ok());
  EXPECT_EQ(read_blob(id).data(), content);
}

// The fixture's channel keeps gRPC's default receive limit of 4 MB, so the client library turns
// the message down. The excess comes from the mode, as the blob itself has five bytes.
TEST_F(StreamsTest, AnOversizedChunkExceedsTheClientsMessageLimit) {
  BlobMode mode;
  mode.oversized_chunk = true;
  server_.controls().set_blob_mode(mode);
  BlobRead read = read_blob(repo_->put_blob("small"));
  EXPECT_EQ(read.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(StreamsTest, WatchChangeOpsReplaysAfterTheResumeIdThenFollows) {
  ChangeKey change = new_change();
  vcs::ApplyOpsResponse first, second;
  ASSERT_TRUE(apply(change, std::nullopt, {create_op("a", "1")}, &first).ok());
  ASSERT_TRUE(apply(change, std::nullopt, {DeletePath{"a", true}}, &second).ok());

  vcs::WatchChangeOpsRequest req;
  req.set_repo_id(repo_->id());
  to_proto(change, req.mutable_change_id());
  // The resume id is exclusive: the replay starts with the operation after it, so the first event
  // read is the delete and not the create.
  req.set_resume_op_id(first.last_op_id());
  auto ctx = context();
  auto reader = stub_->WatchChangeOps(ctx.get(), req);
  vcs::OpEvent event;
  ASSERT_TRUE(reader->Read(&event));
  EXPECT_EQ(event.op_id(), second.last_op_id());
  ASSERT_EQ(event.invalidations_size(), 1);
  EXPECT_EQ(event.invalidations(0).path(), "a");
  // Mirrors the true given to DeletePath above.
  EXPECT_TRUE(event.invalidations(0).recursive());

  // Another writer's operation arrives live; one on another change does not.
  ASSERT_TRUE(repo_->apply_ops(new_change(), std::nullopt, {create_op("x", "x")}).has_value());
  // Applied after the operation on the other change. Had that one leaked into this stream, Read
  // would return it first and the op id check would fail.
  auto third = repo_->apply_ops(change, std::nullopt, {create_op("b/c", "2")});
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(reader->Read(&event));
  EXPECT_EQ(event.op_id(), third->last_op_id);
  EXPECT_EQ(event.change_id().value(), as_bytes(change));
  EXPECT_EQ(event.invalidations(0).path(), "b/c");

  ASSERT_EQ(server_.controls().open_streams("WatchChangeOps"), 1);
  // Returns how many streams it ended, and the status given here is what the client's Finish
  // reports.
  EXPECT_EQ(server_.controls().end_streams(
                "WatchChangeOps", grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away")),
            1);
  EXPECT_FALSE(reader->Read(&event));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "going away");
}

TEST_F(StreamsTest, WatchEvoLogFromZeroEndsItsReplayAtTheCurrentCommit) {
  ChangeKey change = new_change();
  ASSERT_TRUE(repo_->apply_ops(change, std::nullopt, {create_op("a", "1")}).has_value());
  auto snap = repo_->snapshot(change, std::nullopt, std::nullopt);
  ASSERT_TRUE(snap.has_value());

  // No resume id is set, so the replay covers the change's whole history: its first commit, then
  // the snapshot.
  vcs::WatchEvoLogRequest req;
  req.set_repo_id(repo_->id());
  to_proto(change, req.mutable_change_id());
  auto ctx = context();
  auto reader = stub_->WatchEvoLog(ctx.get(), req);
  vcs::EvoLogEvent event;
  ASSERT_TRUE(reader->Read(&event));  // the change's first commit
  EXPECT_EQ(event.change_id().value(), as_bytes(change));
  ASSERT_TRUE(reader->Read(&event));
  EXPECT_EQ(event.id(), snap->evolog_id);
  EXPECT_EQ(event.commit_oid().value(), as_bytes(snap->commit));

  ASSERT_TRUE(repo_->apply_ops(change, std::nullopt, {create_op("a", "2")}).has_value());
  auto next = repo_->snapshot(change, std::nullopt, std::nullopt);
  // Blocks until the live event arrives. The deadline in the fixture's context bounds the wait.
  ASSERT_TRUE(reader->Read(&event));
  EXPECT_EQ(event.id(), next->evolog_id);
  EXPECT_EQ(event.commit_oid().value(), as_bytes(next->commit));

  // Ending cleanly closes the stream with OK; a new stream resumes after the id it gives.
  server_.controls().end_streams("WatchEvoLog", grpc::Status::OK);
  EXPECT_FALSE(reader->Read(&event));
  EXPECT_TRUE(reader->Finish().ok());
  // The request is otherwise unchanged. Resuming after the first snapshot skips it and the
  // change's first commit, leaving the second snapshot as the next event.
  req.set_resume_event_id(snap->evolog_id);
  auto again_ctx = context();
  auto again = stub_->WatchEvoLog(again_ctx.get(), req);
  ASSERT_TRUE(again->Read(&event));
  EXPECT_EQ(event.id(), next->evolog_id);
  // The stream would stay open waiting for further commits, so the client has to end it.
  // Cancelling is not immediate, hence the loop that drains whatever still arrives before Finish.
  again_ctx->TryCancel();
  while (again->Read(&event)) {
  }
  EXPECT_EQ(again->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(StreamsTest, WatchStreamsOfUnknownChangesAreNotFound) {
  vcs::WatchEvoLogRequest req;
  req.set_repo_id(repo_->id());
  to_proto(ChangeKey{}, req.mutable_change_id());
  auto ctx = context();
  auto reader = stub_->WatchEvoLog(ctx.get(), req);
  vcs::EvoLogEvent event;
  // A streaming call has no status to return when it is opened, so an unknown change shows as a
  // failed first Read, with the reason coming from Finish.
  EXPECT_FALSE(reader->Read(&event));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(StreamsTest, FaultScriptsFailDelayAndParkCalls) {
  TestControls& controls = server_.controls();
  controls.fail_next("ResolveRef", 2, grpc::StatusCode::UNAVAILABLE, "try later");
  vcs::ResolveRefRequest req;
  req.set_repo_id(repo_->id());
  req.set_ref_name("refs/heads/main");
  vcs::ResolveRefResponse resp;
  for (int i = 0; i < 2; ++i) {
    grpc::Status st = stub_->ResolveRef(context().get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "try later");
  }
  EXPECT_TRUE(stub_->ResolveRef(context().get(), req, &resp).ok());
  // Calls failed by the script count too: two failures and one success.
  EXPECT_EQ(controls.call_count("ResolveRef"), 3u);

  // A parked call waits until the test releases it.
  controls.park_next("ResolveRef", 1);
  grpc::Status parked_status;
  std::thread caller([&] {
    vcs::ResolveRefResponse r;
    parked_status = stub_->ResolveRef(context().get(), req, &r);
  });
  // Waiting for the call to be parked comes before the release, which could otherwise run before
  // the call had reached the server.
  ASSERT_TRUE(controls.wait_parked("ResolveRef", 1, seconds(10)));
  // A parked unary call does not count as an open stream, while a parked GetBlob does, as the next
  // test shows.
  EXPECT_EQ(controls.open_streams("ResolveRef"), 0);
  controls.release("ResolveRef");
  // The other thread writes parked_status, so it may be read only after the join.
  caller.join();
  EXPECT_TRUE(parked_status.ok());
  EXPECT_EQ(controls.parked("ResolveRef"), 0);

  // The call log keeps each request with its metadata.
  auto calls = controls.calls("ResolveRef");
  // The three calls from the first part plus the parked one.
  ASSERT_EQ(calls.size(), 4u);
  ASSERT_NE(calls.back().request<vcs::ResolveRefRequest>(), nullptr);
  EXPECT_EQ(calls.back().request<vcs::ResolveRefRequest>()->ref_name(), "refs/heads/main");
  auto auth = calls.back().metadata.find("authorization");
  ASSERT_NE(auth, calls.back().metadata.end());
  EXPECT_EQ(auth->second, "Bearer test-api-key");
}

TEST_F(StreamsTest, CountsConcurrentlyOpenStreams) {
  TestControls& controls = server_.controls();
  ObjectId id = repo_->put_blob("data");
  // Parking holds all three streams open together, so the peak of three does not depend on how the
  // threads happen to overlap.
  controls.park_next("GetBlob", 3);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back([&] { read_blob(id); });
  ASSERT_TRUE(controls.wait_parked("GetBlob", 3, seconds(10)));
  EXPECT_EQ(controls.open_streams("GetBlob"), 3);
  controls.release("GetBlob");
  for (auto& t : readers) t.join();
  EXPECT_EQ(controls.open_streams("GetBlob"), 0);
  // The peak stays at three after the current count has gone back to zero.
  EXPECT_EQ(controls.peak_open_streams("GetBlob"), 3);
}

TEST_F(StreamsTest, StoppingTheServerEndsOpenStreams) {
  vcs::WatchChangeOpsRequest req;
  req.set_repo_id(repo_->id());
  to_proto(main_change_, req.mutable_change_id());
  auto ctx = context();
  auto reader = stub_->WatchChangeOps(ctx.get(), req);
  // Without this wait the server could stop before the stream had opened, and the checks below
  // would pass without testing an open stream.
  ASSERT_TRUE(server_.controls().wait_open_streams("WatchChangeOps", 1, seconds(10)));
  server_.stop();
  vcs::OpEvent event;
  EXPECT_FALSE(reader->Read(&event));
  // Only a failure is required, not a particular code.
  EXPECT_FALSE(reader->Finish().ok());
}

}  // namespace
}  // namespace tulv::test_server
