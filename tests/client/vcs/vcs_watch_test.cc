/*
 * Checks the watch streams, which stay open and hand out events one by one through a blocking
 * `next()`. An empty result means the stream has ended, an item holding an error means it failed,
 * and otherwise the item is an event. Tests wait for the service to report the stream as open
 * before they write, end it or cut the connection, since opening and reading run apart from the
 * test's own steps. Where one thread reads while another cancels, the reader is joined before its
 * result is used.
 */
#include <gtest/gtest.h>

#include <thread>

#include "freezable_proxy.h"
#include "vcs_fixture.h"

namespace tulv::client {
namespace {

using testing::VcsFixture;
using namespace std::chrono_literals;

using VcsWatch = VcsFixture;

TEST_F(VcsWatch, ChangeOpsStreamCarriesAnotherWritersOperations) {
  ChangeId change = new_change();
  auto stream = client_->watch_change_ops(change, 0);
  ASSERT_TRUE(controls().wait_open_streams("WatchChangeOps", 1, 5s));
  // Writing through `repo_` goes around the client, so the operation counts as somebody else's.
  auto applied = repo_->apply_ops(change.bytes(), std::nullopt,
                                  {test_server::CreateFile{"new.txt", {"x", std::nullopt}, 0}});
  ASSERT_TRUE(applied.has_value());
  auto event = stream->next();
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(event->has_value()) << event->error().to_string();
  EXPECT_EQ((*event)->op_id(), applied->last_op_id);
  ASSERT_EQ((*event)->invalidations_size(), 1);
  EXPECT_EQ((*event)->invalidations(0).path(), "new.txt");
  const auto* request =
      controls().calls("WatchChangeOps").at(0).request<vcs::WatchChangeOpsRequest>();
  EXPECT_EQ(request->repo_id(), repo_->id());
  EXPECT_EQ(ChangeId::from_wire(request->change_id()), change);
}

TEST_F(VcsWatch, EvoLogReplaysTheCurrentCommitFirst) {
  auto stream = client_->watch_evo_log(main_change_, 0);
  // No write is made here, so the event can come only from the service's replay.
  auto event = stream->next();
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(event->has_value()) << event->error().to_string();
  EXPECT_EQ(Oid::from_wire((*event)->commit_oid()), main_commit_.oid());
}

TEST_F(VcsWatch, FailureToOpenArrivesAsTheFirstItemAndIsNotRetried) {
  // UNAVAILABLE is a code that unary reads retry; for opening a watch it must reach the caller
  // after one call.
  controls().fail_next("WatchEvoLog", 1, grpc::StatusCode::UNAVAILABLE, "not now");
  auto stream = client_->watch_evo_log(main_change_, 0);
  auto first = stream->next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(stream->next().has_value());
  EXPECT_EQ(controls().call_count("WatchEvoLog"), 1u);

  // A watch on an id the service does not know still returns a stream; the refusal is found by
  // reading it.
  auto unknown = client_->watch_change_ops(ChangeId(), 0);
  auto item = unknown->next();
  ASSERT_TRUE(item.has_value() && !item->has_value());
  EXPECT_EQ(item->error().code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(VcsWatch, StreamEndedByTheServiceReportsItsStatus) {
  auto stream = client_->watch_change_ops(main_change_, 0);
  ASSERT_TRUE(controls().wait_open_streams("WatchChangeOps", 1, 5s));
  EXPECT_EQ(
      controls().end_streams("WatchChangeOps", grpc::Status(grpc::StatusCode::INTERNAL, "reset")),
      1);
  auto item = stream->next();
  ASSERT_TRUE(item.has_value() && !item->has_value());
  EXPECT_EQ(item->error().code(), grpc::StatusCode::INTERNAL);
  EXPECT_FALSE(stream->next().has_value());

  auto clean = client_->watch_change_ops(main_change_, 0);
  ASSERT_TRUE(controls().wait_open_streams("WatchChangeOps", 1, 5s));
  // Ending with OK gives no item at all, unlike the INTERNAL end above, which gives one error and
  // then the end.
  controls().end_streams("WatchChangeOps", grpc::Status::OK);
  EXPECT_FALSE(clean->next().has_value());
}

TEST_F(VcsWatch, CancelFromAnotherThreadEndsABlockedRead) {
  auto stream = client_->watch_change_ops(main_change_, 0);
  ASSERT_TRUE(controls().wait_open_streams("WatchChangeOps", 1, 5s));
  // The outer optional tells whether the thread stored anything, the inner one whether `next()`
  // returned an item.
  std::optional<std::optional<VcsResult<vcs::OpEvent>>> result;
  std::thread reader([&] { result = stream->next(); });
  // The cancel may come before the reader has entered `next()` or while it blocks there; the read
  // must end in both cases.
  stream->cancel();
  reader.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value()) << "a cancelled stream ends without an error item";
}

TEST_F(VcsWatch, StopTokenCancelsTheStream) {
  std::stop_source stop;
  auto stream = client_->watch_evo_log(main_change_, 0);
  stream->cancel_on(stop.get_token());
  // Taking the replayed item first leaves the reader below with nothing to receive, so the stop
  // request is what ends its read.
  ASSERT_TRUE(stream->next().has_value());  // the replayed current commit
  std::thread reader([&] { EXPECT_FALSE(stream->next().has_value()); });
  ASSERT_TRUE(controls().wait_open_streams("WatchEvoLog", 1, 5s));
  stop.request_stop();
  reader.join();
  // Destroys the stream after its token has fired but while the stop source still exists. The
  // reader uses the stream by reference, so the join has to come first.
  stream.reset();
}

TEST_F(VcsWatch, DeadConnectionFailsTheStreamInsteadOfHangingIt) {
  testing::FreezableProxy proxy(server_->port());
  ClientConfig config;
  config.api_key = testing::kApiKey;
  config.vcs_url = proxy.address();
  // Short values let a dead connection be noticed in roughly 400 ms, far below the guard's limit.
  config.keepalive_time = 200ms;
  config.keepalive_timeout = 200ms;
  auto service = ServiceClient::create(config);
  ASSERT_TRUE(service.has_value());
  auto vcs = VcsClient::create(**service, repo_->id());
  auto stream = vcs->watch_change_ops(main_change_, 0);
  ASSERT_TRUE(controls().wait_open_streams("WatchChangeOps", 1, 5s));
  proxy.freeze();
  // A guard only: should keepalive not work, the read would wait forever.
  std::atomic<bool> done{false};
  std::thread guard([&] {
    // 300 sleeps of 100 ms make the 30 s limit; checking `done` each round lets the join finish
    // soon after the read returns.
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) stream->cancel();
  });
  auto item = stream->next();
  done = true;
  guard.join();
  // A cancelled stream ends without an item, so an empty result here means the guard fired,
  // whereas keepalive gives an UNAVAILABLE error.
  ASSERT_TRUE(item.has_value()) << "the stream was still open after 30 s";
  ASSERT_FALSE(item->has_value());
  EXPECT_EQ(item->error().code(), grpc::StatusCode::UNAVAILABLE) << item->error().to_string();
}

}  // namespace
}  // namespace tulv::client
