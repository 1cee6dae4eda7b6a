#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "scripted_service.h"
#include "util/log_capture.h"
#include "vcs_fixture.h"

namespace tulv::client {
namespace {

using test_server::BlobMode;
using testing::VcsFixture;

constexpr std::size_t kMiB = 1 << 20;

std::string sample(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

class VcsBlobs : public VcsFixture {
 protected:
  void SetUp() override {
    VcsFixture::SetUp();
    content_ = sample(3 * kMiB + 17);
    oid_ = testing::to_oid(repo_->put_blob(content_));
  }
  // The size a caller gives: none (the chunks are joined at the end), then the blob's own (they
  // are copied as they come).
  std::vector<std::optional<std::uint64_t>> unknown_and_known_size() const {
    return {std::nullopt, content_.size()};
  }
  std::string content_;
  Oid oid_;
};

TEST_F(VcsBlobs, StreamsAreJoinedUpToTheirEnd) {
  struct Case {
    const char* name;
    BlobMode mode;
  };
  BlobMode one_chunk;
  one_chunk.chunk_size = 4 * kMiB;
  BlobMode small_chunks;
  small_chunks.chunk_size = 64 * 1024;
  BlobMode no_eof;
  no_eof.omit_eof = true;
  BlobMode junk_after_eof;
  junk_after_eof.chunks_after_eof = 3;
  const Case cases[] = {{"default", BlobMode{}},
                        {"one chunk", one_chunk},
                        {"small chunks", small_chunks},
                        {"no end marker", no_eof},
                        {"chunks after the marker", junk_after_eof}};
  // A known size has the chunks copied as they come; a size known wrongly too large still gives
  // the blob.
  const std::optional<std::uint64_t> sizes[] = {std::nullopt, content_.size(), content_.size() + 5};
  for (const Case& c : cases) {
    for (std::optional<std::uint64_t> size : sizes) {
      const std::string name = fmt::format("{}, size {}", c.name, size.value_or(0));
      controls().set_blob_mode(c.mode);
      controls().clear_calls();
      auto blob = client_->get_blob(oid_, 0, 0, size);
      ASSERT_TRUE(blob.has_value()) << name << ": " << blob.error().to_string();
      EXPECT_EQ(blob->size(), content_.size()) << name;
      EXPECT_TRUE(*blob == content_) << name;
      EXPECT_EQ(controls().call_count("GetBlob"), 1u) << name;
    }
  }
  const auto* request = controls().calls("GetBlob").at(0).request<vcs::GetBlobRequest>();
  EXPECT_TRUE(request->has_range());
  EXPECT_EQ(request->range().ByteSizeLong(), 0u);
}

TEST_F(VcsBlobs, EmptyBlobIsEmpty) {
  Oid empty = testing::to_oid(repo_->put_blob(""));
  auto blob = client_->get_blob(empty);
  ASSERT_TRUE(blob.has_value()) << blob.error().to_string();
  EXPECT_TRUE(blob->empty());
}

// Sizes around the string's inline buffer and its first growth, where the joined buffer's length
// must still be the content's, not the capacity the string grew to.
TEST_F(VcsBlobs, JoinedLengthIsTheContentLengthAtEverySize) {
  for (std::size_t size : {1u, 15u, 16u, 21u, 29u, 30u, 31u, 100u}) {
    const std::string content = sample(size);
    auto blob = client_->get_blob(testing::to_oid(repo_->put_blob(content)));
    ASSERT_TRUE(blob.has_value()) << size << ": " << blob.error().to_string();
    EXPECT_EQ(blob->size(), size);
    EXPECT_TRUE(*blob == content) << size;
  }
}

TEST_F(VcsBlobs, RetryStartsOverAndKeepsNothingOfTheFailedAttempt) {
  for (std::optional<std::uint64_t> size : unknown_and_known_size()) {
    BlobMode broken;
    broken.fail_after_chunks = 2;
    broken.calls = 1;
    controls().set_blob_mode(broken);
    controls().clear_calls();
    log::CaptureSink sink(log::Level::Warn);
    auto blob = client_->get_blob(oid_, 0, 0, size);
    ASSERT_TRUE(blob.has_value()) << blob.error().to_string();
    EXPECT_TRUE(*blob == content_) << size.has_value();
    EXPECT_EQ(controls().call_count("GetBlob"), 2u);
    EXPECT_EQ(sink.events().size(), 1u);
  }
}

TEST_F(VcsBlobs, PermanentFailuresAtStartOrMidStreamAreNotRetried) {
  BlobMode denied;
  denied.fail_after_chunks = 1;
  denied.fail_status = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
  controls().set_blob_mode(denied);
  auto mid = client_->get_blob(oid_);
  ASSERT_FALSE(mid.has_value());
  EXPECT_EQ(mid.error().code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(controls().call_count("GetBlob"), 1u);

  controls().reset_blob_mode();
  controls().fail_next("GetBlob", 1, grpc::StatusCode::NOT_FOUND, "no such blob");
  auto start = client_->get_blob(oid_);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(controls().call_count("GetBlob"), 2u);
}

// Bytes that arrived whole (end marker seen) would arrive the same way again: they fail at once.
// A stream that ended without its marker may have been cut short, so it is tried again.
TEST_F(VcsBlobs, ContentThatIsNotTheBlobIsNeverReturned) {
  struct Case {
    const char* name;
    bool omit_eof;
    bool recovers;
    std::uint64_t calls;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"whole, with its end marker", false, false, 1, 0},
      {"without its end marker", true, true, 2, 1},
  };
  for (const Case& c : cases) {
    for (std::optional<std::uint64_t> size : unknown_and_known_size()) {
      BlobMode corrupt_once;
      corrupt_once.corrupt = true;
      corrupt_once.omit_eof = c.omit_eof;
      corrupt_once.calls = 1;
      controls().set_blob_mode(corrupt_once);
      controls().clear_calls();
      log::CaptureSink sink(log::Level::Warn);
      auto blob = client_->get_blob(oid_, 0, 0, size);
      EXPECT_EQ(controls().call_count("GetBlob"), c.calls) << c.name;
      auto warnings = sink.with_message("retrying gRPC call after transient error");
      ASSERT_EQ(warnings.size(), c.warnings) << c.name;
      if (c.recovers) {
        ASSERT_TRUE(blob.has_value()) << c.name << ": " << blob.error().to_string();
        EXPECT_TRUE(*blob == content_) << c.name << ", size known: " << size.has_value();
        EXPECT_EQ(warnings[0].field_text("grpc_code"), "Internal error") << c.name;
      } else {
        ASSERT_FALSE(blob.has_value()) << c.name << ", size known: " << size.has_value();
        EXPECT_EQ(blob.error().code(), grpc::StatusCode::INTERNAL) << c.name;
        EXPECT_TRUE(blob.error().message().starts_with("blob content does not match its id " +
                                                       oid_.to_hex()))
            << c.name << ": " << blob.error().message();
      }
    }
  }
}

TEST_F(VcsBlobs, ChunkAboveTheReceiveLimitIsOutOfRangeAndNotRetried) {
  BlobMode oversized;
  oversized.oversized_chunk = true;
  controls().set_blob_mode(oversized);
  auto blob = client_->get_blob(oid_);
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(controls().call_count("GetBlob"), 1u);
}

TEST_F(VcsBlobs, ChunkOfExactlyTheReceiveLimitIsAccepted) {
  // Tag, 4-byte length, data and the end marker (2 bytes) make 4,194,304 bytes.
  std::string content = sample(4 * kMiB - 7);
  Oid oid = testing::to_oid(repo_->put_blob(content));
  BlobMode one_chunk;
  one_chunk.chunk_size = content.size();
  controls().set_blob_mode(one_chunk);
  vcs::BlobChunk chunk;
  chunk.set_data(content);
  chunk.set_eof(true);
  ASSERT_EQ(chunk.ByteSizeLong(), 4u * kMiB);
  auto blob = client_->get_blob(oid);
  ASSERT_TRUE(blob.has_value()) << blob.error().to_string();
  EXPECT_TRUE(*blob == content);
}

TEST(VcsBlobStream, StreamLeftOpenAfterItsEndMarkerIsCancelled) {
  std::string content = "hello";
  std::atomic<bool> cancelled_seen{false};
  // Declared after what its handler uses: the handler may still run until the server shuts down.
  testing::ScriptedServer server;
  server.service().get_blob = [&](grpc::ServerContext* ctx, const vcs::GetBlobRequest&,
                                  grpc::ServerWriter<vcs::BlobChunk>* writer) {
    vcs::BlobChunk chunk;
    chunk.set_data(content);
    chunk.set_eof(true);
    writer->Write(chunk);
    // Never ends by itself; only the client's cancel lets it go.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cancelled_seen = ctx->IsCancelled();
    return grpc::Status::OK;
  };
  ClientConfig config;
  config.vcs_url = server.address();
  auto service = ServiceClient::create(config);
  ASSERT_TRUE(service.has_value());
  auto vcs = VcsClient::create(**service, "repo");
  auto start = std::chrono::steady_clock::now();
  auto blob = vcs->get_blob(blob_oid(content));
  ASSERT_TRUE(blob.has_value()) << blob.error().to_string();
  EXPECT_EQ(*blob, content);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tulv::client

namespace tulv::client {
namespace {

// A stream that never ends, without an end marker, and how many bytes it got out.
class EndlessBlobServer {
 public:
  EndlessBlobServer() {
    server_.service().get_blob = [this](grpc::ServerContext* ctx, const vcs::GetBlobRequest&,
                                        grpc::ServerWriter<vcs::BlobChunk>* writer) {
      ++streams_;
      vcs::BlobChunk chunk;
      chunk.set_data(std::string(256 * 1024, 'x'));
      // Until the client goes away, or a bound far above every one tested.
      for (int i = 0; i < 64 * 1024 && !ctx->IsCancelled(); ++i) {
        if (!writer->Write(chunk)) break;
      }
      return grpc::Status::OK;
    };
    ClientConfig config;
    config.vcs_url = server_.address();
    auto service = ServiceClient::create(config);
    EXPECT_TRUE(service.has_value());
    service_ = std::move(*service);
    vcs_ = VcsClient::create(*service_, "repo");
  }

  const VcsClient& vcs() const { return *vcs_; }
  int streams() const { return streams_.load(); }

 private:
  std::atomic<int> streams_{0};
  // Declared after what its handler uses: the handler may still run until the server shuts down.
  testing::ScriptedServer server_;
  std::shared_ptr<ServiceClient> service_;
  std::shared_ptr<VcsClient> vcs_;
};

TEST(VcsBlobStream, AStreamThatNeverEndsStopsAtTheBlobsKnownSize) {
  EndlessBlobServer server;
  const Oid oid = blob_oid("some content");
  // Each row: the size the caller knows (none: the bound of an unknown size is not tried here,
  // it is 4 GiB), the range asked for, and the bound the error names.
  struct Row {
    std::optional<std::uint64_t> size;
    std::uint64_t length;
    std::uint64_t bound;
  };
  for (const Row& row : {Row{3 * kMiB, 0, 3 * kMiB}, Row{0, 0, 0}, Row{std::nullopt, kMiB, kMiB},
                         Row{100 * kMiB, kMiB / 2, kMiB / 2}}) {
    const int before = server.streams();
    auto blob = server.vcs().get_blob(oid, 0, row.length, row.size);
    ASSERT_FALSE(blob.has_value());
    EXPECT_EQ(blob.error().status().error_code(), grpc::StatusCode::OUT_OF_RANGE)
        << blob.error().to_string();
    EXPECT_EQ(blob.error().status().error_message(),
              "blob stream longer than " + std::to_string(row.bound) + " bytes");
    // Not retried: the same stream would come again.
    EXPECT_EQ(server.streams() - before, 1);
  }
  EXPECT_EQ(kMaxBlobBytes, std::uint64_t{4} << 30);
}

}  // namespace
}  // namespace tulv::client
