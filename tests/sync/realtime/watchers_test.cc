// Registration of realtime generations and the life of their two stream watchers, against the
// test service: bounded streams, reconnection from resume points, stops, stale generations.

#include <gtest/gtest.h>

#include "realtime_fixture.h"
#include "sync/realtime.h"
#include "sync/watch_tasks.h"
#include "util/log_capture.h"

namespace tulv::sync::testing {
namespace {

class RealtimeWatchers : public RealtimeFixture {};

TEST_F(RealtimeWatchers, ManyLookupsKeepOneGenerationAndTwoStreamsPerRepository) {
  build();
  auto path = enter();
  for (int i = 0; i < 1000; ++i) must(path[0].ref, "site");
  must(path[0].ref, "docs");
  ASSERT_TRUE(wait_streams(2));
  EXPECT_EQ(spawner_.started() - base_tasks_, 4);
  EXPECT_LE(server_->controls().peak_open_streams("WatchChangeOps"), 2);
  EXPECT_LE(server_->controls().peak_open_streams("WatchEvoLog"), 2);
  auto entry = registry_->entry("acme", "site");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->token.bytes(), followed());
  EXPECT_TRUE(entry->change_ops_task && entry->change_ops_task->valid());
  EXPECT_TRUE(entry->evolog_task && entry->evolog_task->valid());
}

TEST_F(RealtimeWatchers, AReplacedGenerationStopsAtOnceAndNeverRecords) {
  build();
  auto path = enter();
  ASSERT_TRUE(wait_streams(1));
  const auto first = registry_->entry("acme", "site");
  ASSERT_TRUE(first);

  ASSERT_TRUE(registry_->register_realtime_watchers(ll_, "acme", "site", true));
  // Both tasks of the first generation end without an event reaching them.
  ASSERT_TRUE(spawner_.wait_finished(base_finished_ + 2));
  const auto second = registry_->entry("acme", "site");
  ASSERT_TRUE(second);
  EXPECT_GT(second->generation, first->generation);
  EXPECT_TRUE(server_->controls().wait_open_streams_at_most("WatchChangeOps", 1, kPatience));
  EXPECT_TRUE(server_->controls().wait_open_streams_at_most("WatchEvoLog", 1, kPatience));

  google::protobuf::RepeatedPtrField<vcs::FsInvalidation> invalidations;
  invalidations.Add()->set_path("stale.txt");
  EXPECT_FALSE(registry_->record_invalidation_hints("acme", "site", first->token, first->generation,
                                                    invalidations, 99));
  EXPECT_FALSE(
      registry_->drain_invalidation_hints("acme", "site", first->token, first->generation));
  EXPECT_TRUE(registry_->record_invalidation_hints("acme", "site", second->token,
                                                   second->generation, invalidations, 99));
  auto drained =
      registry_->drain_invalidation_hints("acme", "site", second->token, second->generation);
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->paths().size(), 1u);
  EXPECT_EQ(drained->max_op_id(), 99u);
}

TEST_F(RealtimeWatchers, TheChangeOpWatcherRecordsTheOperationsOfItsChange) {
  build();
  auto path = enter();
  ASSERT_TRUE(wait_streams(1));
  const std::uint64_t op = external_op(modify("src/main.cc", "int main() { return 1; }\n"));
  ASSERT_TRUE(recorded_ops_.wait_for(1));
  EXPECT_EQ(recorded_ops_.values(), std::vector<std::uint64_t>{op});
  // The write path's expected last op id follows other writers' operations.
  auto target = ll_->data()->write_target("acme", "site");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->client->last_op_id(), op);
  auto entry = registry_->entry("acme", "site");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->hints.paths(),
            (std::map<std::string, bool, std::less<>>{{"src/main.cc", false}}));
}

TEST_F(RealtimeWatchers, StreamsEndedOrFailedTransientlyReopenFromTheirResumePoints) {
  build();
  auto path = enter();
  ASSERT_TRUE(wait_streams(1));
  const std::uint64_t op1 = external_op(create("one.txt", "1"));
  ASSERT_TRUE(recorded_ops_.wait_for(1));
  const std::uint64_t event = external_snapshot();
  // Its own events: the history up to the start commit, then the new one.
  ASSERT_TRUE(evolog_events_.wait_for(1));
  while (evolog_events_.values().back() != event) {
    ASSERT_TRUE(evolog_events_.wait_for(evolog_events_.values().size() + 1));
  }

  struct Case {
    const char* method;
    grpc::Status status;
  };
  const std::vector<Case> cases = {
      {"WatchChangeOps", grpc::Status::OK},
      {"WatchChangeOps", grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting")},
      {"WatchEvoLog", grpc::Status::OK},
      {"WatchEvoLog", grpc::Status(grpc::StatusCode::INTERNAL, "hiccup")},
  };
  for (const Case& c : cases) {
    const std::size_t waits = waits_.values().size();
    const std::size_t calls = server_->controls().calls(c.method).size();
    ASSERT_EQ(server_->controls().end_streams(c.method, c.status), 1) << c.method;
    ASSERT_TRUE(waits_.wait_for(waits + 1)) << c.method;
    EXPECT_EQ(waits_.values().back(), 1'000'000'000u) << "the reconnect wait is 1 s";
    ASSERT_TRUE(server_->controls().wait_open_streams(c.method, 1, kPatience));
    auto log = server_->controls().calls(c.method);
    ASSERT_GT(log.size(), calls) << c.method;
    if (std::string(c.method) == "WatchChangeOps") {
      const auto* req = log.back().request<vcs::WatchChangeOpsRequest>();
      ASSERT_NE(req, nullptr);
      EXPECT_EQ(req->resume_op_id(), op1) << c.status.error_message();
    } else {
      const auto* req = log.back().request<vcs::WatchEvoLogRequest>();
      ASSERT_NE(req, nullptr);
      EXPECT_EQ(req->resume_event_id(), event) << c.status.error_message();
    }
  }
  // The reopened change-op stream still records.
  const std::uint64_t op2 = external_op(create("two.txt", "2"));
  ASSERT_TRUE(recorded_ops_.wait_for(2));
  EXPECT_EQ(recorded_ops_.values().back(), op2);
}

// A watcher stopped for good would leave the view behind for good: it warns, the generation no
// longer follows its change (conservative mode) while it waits, and it opens its stream again
// after a pause that doubles while the failures go on.
TEST_F(RealtimeWatchers, OtherCodesStopTheWatcherWithAWarningUntilItIsStartedAgain) {
  log::CaptureSink sink(log::Level::Warn);
  RealtimeSettings s = settings();
  // Shared with the watcher, which may still pass it after the test body returned.
  s.restart_delay = std::chrono::seconds(1);
  s.max_restart_delay = std::chrono::seconds(30);
  auto restarts = std::make_shared<Gate>();
  restarts->close();
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->open(); }
  } open_at_end{restarts};
  s.wait = [this, restarts](std::chrono::nanoseconds delay, std::stop_token stop) {
    waits_.add(static_cast<std::uint64_t>(delay.count()));
    if (delay >= std::chrono::seconds(1)) restarts->pass();
    return !stop.stop_requested();
  };
  build(std::move(s));
  auto path = enter();
  ASSERT_TRUE(wait_streams(1));
  const client::ChangeId change = ll_->data()->current_change("acme", "site")->change_id;
  ASSERT_TRUE(registry_->follows("acme", "site", change));
  const grpc::Status revoked(grpc::StatusCode::PERMISSION_DENIED, "revoked");
  ASSERT_EQ(server_->controls().end_streams("WatchChangeOps", revoked), 1);
  ASSERT_TRUE(waits_.wait_for(1));
  auto stopped = sink.with_message("change op watcher stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].field_text("org"), "acme");
  EXPECT_EQ(stopped[0].field_text("repo"), "site");
  EXPECT_NE(stopped[0].field_text("err").find("PermissionDenied"), std::string::npos)
      << stopped[0].field_text("err");
  EXPECT_FALSE(registry_->follows("acme", "site", change));
  server_->controls().fail_next("WatchChangeOps", 1, grpc::StatusCode::PERMISSION_DENIED,
                                "revoked");
  restarts->open();
  // Refused once more on reopening: the next pause is twice as long; then it follows again.
  ASSERT_TRUE(waits_.wait_for(2));
  EXPECT_EQ(waits_.values(), (std::vector<std::uint64_t>{1'000'000'000, 2'000'000'000}));
  ASSERT_TRUE(server_->controls().wait_open_streams("WatchChangeOps", 1, kPatience));
  const std::uint64_t op = external_op(create("after.txt", "a"));
  ASSERT_TRUE(recorded_ops_.wait_for_values({op}));
  EXPECT_TRUE(registry_->follows("acme", "site", change));
  EXPECT_EQ(spawner_.finished(), base_finished_);
  EXPECT_TRUE(sink.with_message("change op watcher reconnecting").empty());
}

TEST_F(RealtimeWatchers, AWaitingWatcherEndsAtOnceWhenItsGenerationIsReplaced) {
  RealtimeSettings s = settings();
  s.wait = sleeping_wait();
  s.reconnect_delay = std::chrono::hours(1);
  build(std::move(s));
  auto path = enter();
  ASSERT_TRUE(wait_streams(1));
  ASSERT_EQ(server_->controls().end_streams("WatchChangeOps", grpc::Status::OK), 1);
  ASSERT_EQ(server_->controls().end_streams("WatchEvoLog", grpc::Status::OK), 1);
  ASSERT_TRUE(registry_->register_realtime_watchers(ll_, "acme", "site", false));
  ASSERT_TRUE(spawner_.wait_finished(base_finished_ + 2));
}

TEST_F(RealtimeWatchers, AFailedChangeFetchKeepsThePreviousGeneration) {
  build();
  auto path = enter();
  ASSERT_TRUE(wait_streams(1));
  const auto before = registry_->entry("acme", "site");
  server_->controls().fail_next("GetChange", 1, grpc::StatusCode::NOT_FOUND, "gone");
  auto failed = registry_->register_realtime_watchers(ll_, "acme", "site", true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("get_change on "), std::string::npos)
      << failed.error().to_string();
  EXPECT_EQ(registry_->entry("acme", "site")->generation, before->generation);
  EXPECT_EQ(spawner_.started() - base_tasks_, 2);
  EXPECT_EQ(spawner_.finished(), base_finished_);
}

TEST_F(RealtimeWatchers, ARestartAfterASwitchFollowsTheNewChangeWithoutAServiceCall) {
  build();
  auto path = enter();
  ASSERT_TRUE(wait_streams(1));
  const auto first = registry_->entry("acme", "site");
  // Another change of the repository becomes the write target, as a switch makes it.
  auto created = repo_->create_change({}, std::string("other"));
  ASSERT_TRUE(created.has_value());
  auto switched = ll_->data()->edit_change(
      "acme", "site", data::RevSelector::change(client::ChangeId(created->id)));
  ASSERT_TRUE(switched.has_value());
  auto target = ll_->data()->write_target("acme", "site");
  target->client->set_last_op_id(12345);
  const std::uint64_t get_changes = server_->controls().call_count("GetChange");

  ASSERT_TRUE(restart_realtime_watcher(*ll_, "acme", "site"));
  EXPECT_EQ(server_->controls().call_count("GetChange"), get_changes);
  EXPECT_EQ(target->client->last_op_id(), 12345u);
  const auto second = registry_->entry("acme", "site");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->token.bytes(), created->id);
  EXPECT_GT(second->generation, first->generation);
  // The old generation is no longer current: its tasks end, and the lookup leaves the new one.
  ASSERT_TRUE(spawner_.wait_finished(base_finished_ + 2));
  EXPECT_FALSE(
      registry_->is_current_watcher(*ll_, "acme", "site", first->token, first->generation));
  EXPECT_TRUE(
      registry_->is_current_watcher(*ll_, "acme", "site", second->token, second->generation));
  must(path[0].ref, "site");
  EXPECT_EQ(registry_->entry("acme", "site")->generation, second->generation);
}

TEST_F(RealtimeWatchers, AnEventOfTheChangeLeftBehindNeverMovesTheNewChangesExpectedId) {
  // The watcher has an operation of the followed change in hand and waits for the write handle
  // while a switch holds it.
  Gate at_handle;
  Counter waiting;
  RealtimeSettings s = settings();
  s.hooks.before_op_handle = [&](std::uint64_t op_id) {
    waiting.add(op_id);
    at_handle.pass();
  };
  build(std::move(s));
  auto path = enter();
  ASSERT_TRUE(wait_streams(1));
  at_handle.close();
  const std::uint64_t op = external_op(modify("src/main.cc", "int main() { return 2; }\n"));
  ASSERT_TRUE(waiting.wait_for_values({op}));

  auto created = repo_->create_change({}, std::string("fresh"));
  ASSERT_TRUE(created.has_value());
  const client::ChangeId fresh(created->id);
  ASSERT_TRUE(ll_->data()->edit_change("acme", "site", data::RevSelector::change(fresh)));
  auto target = ll_->data()->write_target("acme", "site");
  ASSERT_TRUE(target);
  ASSERT_EQ(target->client->last_op_id(), 0u);
  at_handle.open();
  // The watcher is done with the operation: it handled it, or it ended.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (recorded_ops_.values().empty() && unrecorded_ops_.values().empty() &&
         spawner_.finished() == base_finished_) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The new change has no operation, so our writes to it expect none.
  EXPECT_EQ(target->client->last_op_id(), 0u);
  auto written = target->client->create_file(fresh, "fresh.txt", "fresh\n", std::nullopt);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
}

TEST_F(RealtimeWatchers, TheWatcherOfTheChangeLeftBehindNeverClearsTheNewChangesMarks) {
  // The evolution-log watcher has a commit that holds another writer's operation in hand and
  // waits while a switch moves the repository to a change with an older operation of another
  // writer that no commit holds yet.
  Gate after_drain;
  Counter drained;
  RealtimeSettings s = settings();
  s.hooks.after_evolog_drain = [&](std::uint64_t event_id) {
    drained.add(event_id);
    after_drain.pass();
  };
  build(std::move(s));
  auto path = enter();
  ASSERT_TRUE(wait_streams(1));
  auto created = repo_->create_change({}, std::string("fresh"));
  ASSERT_TRUE(created.has_value());
  const client::ChangeId fresh(created->id);
  auto theirs = repo_->apply_ops(created->id, std::nullopt, {create("src/main.cc", "theirs\n")});
  ASSERT_TRUE(theirs.has_value());
  const std::uint64_t old_op = external_op(modify("src/main.cc", "int main() { return 1; }\n"));
  ASSERT_LT(theirs->last_op_id, old_op);
  ASSERT_TRUE(recorded_ops_.wait_for_values({old_op}));
  // A commit of our own holds it: the write state covers it.
  after_drain.close();
  ASSERT_TRUE(ll_->data()->edit_change("acme", "site",
                                       data::RevSelector::change(client::ChangeId(followed()))));
  ASSERT_TRUE(drained.wait_for(1));
  const std::uint64_t event = drained.values().front();

  // With no commit of its operations made, the switch claims none: the new watcher marks them.
  server_->controls().fail_next("SnapshotChange", 20, grpc::StatusCode::PERMISSION_DENIED, "no");
  ASSERT_TRUE(ll_->data()->edit_change("acme", "site", data::RevSelector::change(fresh)));
  server_->controls().clear_faults();
  ASSERT_TRUE(registry_->register_realtime_watchers(ll_, "acme", "site", true));
  auto target = ll_->data()->write_target("acme", "site");
  ASSERT_TRUE(target);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!target->client->unseen().marks(fresh, "src/main.cc")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  after_drain.open();
  // Past its drain the watcher always finishes acting on the event.
  ASSERT_TRUE(evolog_events_.wait_for_values({event}));

  // The new change's other writer's bytes are not shown here: our write waits for them.
  EXPECT_TRUE(target->client->unseen().marks(fresh, "src/main.cc"));
  auto written = target->client->modify_file(fresh, "src/main.cc", "ours\n");
  EXPECT_FALSE(written.has_value());
}

TEST_F(RealtimeWatchers, ASwitchToAnEmptyRootEndsTheGenerationAtOnce) {
  build();
  auto path = enter();
  ASSERT_TRUE(wait_streams(1));
  const auto first = registry_->entry("acme", "site");
  ASSERT_TRUE(ll_->data()->edit_change("acme", "site", data::RevSelector::empty_root()));
  ASSERT_TRUE(restart_realtime_watcher(*ll_, "acme", "site"));
  EXPECT_FALSE(registry_->entry("acme", "site"));
  ASSERT_TRUE(spawner_.wait_finished(base_finished_ + 2));
  EXPECT_TRUE(server_->controls().wait_open_streams_at_most("WatchChangeOps", 0, kPatience));
  EXPECT_TRUE(server_->controls().wait_open_streams_at_most("WatchEvoLog", 0, kPatience));
  // Back on a change, the next entry follows it again.
  ASSERT_TRUE(ll_->data()->edit_change("acme", "site", data::RevSelector::change(first->token)));
  must(path[0].ref, "site");
  EXPECT_EQ(registry_->entry("acme", "site")->token, first->token);
  EXPECT_EQ(spawner_.started() - base_tasks_, 4);
}

}  // namespace
}  // namespace tulv::sync::testing
