// Another writer's commit that the evolution-log watcher meets before the change-operation
// watcher has the operations in it: the watcher reads them itself and publishes their paths.

#include <gtest/gtest.h>

#include <atomic>

#include "realtime_fixture.h"
#include "sync/change_ops.h"
#include "sync/sync_state.h"
#include "util/log_capture.h"

namespace tulv::sync::testing {
namespace {

using inode::WatchEvent;

class RealtimeCatchUp : public RealtimeFixture {
 protected:
  void TearDown() override {
    server_->controls().clear_faults();
    rx_.reset();
    RealtimeFixture::TearDown();
  }

  // The next event on the channel; none after the test's patience.
  std::optional<WatchEvent> next() {
    std::stop_source deadline;
    std::jthread watchdog([&](std::stop_token own) {
      std::mutex mu;
      std::unique_lock lock(mu);
      std::condition_variable_any cv;
      if (!cv.wait_for(lock, own, kPatience, [] { return false; })) deadline.request_stop();
    });
    auto got = rx_->recv(deadline.get_token());
    if (!got) return std::nullopt;
    return *got;
  }

  // A switch onto the followed change whose snapshot the service refuses: the view stays on its
  // commit while a new generation of watchers follows the change from its last operation on.
  // Events are read from then on.
  void switch_keeping_the_view() {
    server_->controls().fail_next("SnapshotChange", 1, grpc::StatusCode::FAILED_PRECONDITION, "no");
    SyncState sync;
    ASSERT_TRUE(edit_change(*ll_, sync, "acme", "site",
                            data::RevSelector::change(client::ChangeId(followed()))));
    ASSERT_TRUE(spawner_.wait_finished(base_finished_ + 4));
    ASSERT_TRUE(wait_streams(1));
    rx_.emplace(ll_->watch_channel().subscribe());
  }

  // A later commit of the other writer ends what is published for ours: by then the other
  // writer's docs/guide.md went out once and reads its bytes.
  void expect_guide_shown_once(const inode::LookupReply& docs) {
    external_op(create("q.txt", "queue\n"));
    external_snapshot();
    int shown = 0;
    while (auto e = next()) {
      if (*e == WatchEvent{"/acme/site/q.txt", false}) break;
      if (*e == WatchEvent{"/acme/site/docs/guide.md", false}) ++shown;
    }
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(read_all(must(docs.ref, "guide.md").ref), "# theirs\n");
  }

  // The repository's entries the tests hold, once a first write forked a change of our own and
  // entering the repository again followed it.
  struct OwnChange {
    std::vector<inode::LookupReply> path;
    inode::LookupReply src;
    inode::LookupReply main_cc;
    inode::LookupReply docs;
  };
  void fork_own_change(OwnChange& own) {
    own.path = enter();
    const auto& path = own.path;
    own.src = must(path[1].ref, "src");
    own.main_cc = must(own.src.ref, "main.cc");
    own.docs = must(path[1].ref, "docs");
    ASSERT_TRUE(wait_streams(1));
    ASSERT_TRUE(ll_->write(own.main_cc.ref.ino(), 0, bytes("fork\n")));
    ASSERT_TRUE(ll_->flush_file(own.main_cc.ref.ino()));
    must(path[0].ref, "site");
    ASSERT_TRUE(spawner_.wait_finished(base_finished_ + 2));
    ASSERT_TRUE(wait_streams(1));
    ASSERT_EQ(read_all(must(own.docs.ref, "guide.md").ref), "# guide\n");
  }

  // The change-operation watcher is held after another writer's first operation, so its second
  // (at docs/guide.md) reaches the service only; refused as stale for it, our write to main.cc is
  // sent again on top of it, and our commit holds it.
  void write_over_unbrought_op(const OwnChange& own) {
    op_gate_.close();
    const std::uint64_t first = external_op(create("w.txt", "w\n"));
    ASSERT_TRUE(recorded_ops_.wait_for_values({first}));
    external_op(modify("docs/guide.md", "# theirs\n"));
    ASSERT_TRUE(ll_->write(own.main_cc.ref.ino(), 0, bytes("ours\n")));
    ASSERT_TRUE(ll_->flush_file(own.main_cc.ref.ino()));
  }

  std::optional<util::BroadcastReceiver<WatchEvent>> rx_;
};

// The change-operation stream is held from opening while another writer applies and commits: the
// commit is published path by path, the view shows it, and the operation, once the stream brings
// it, is neither published again nor left marked.
TEST_F(RealtimeCatchUp, ACommitWhoseOperationsTheStreamHasNotBroughtIsPublishedByPath) {
  build();
  server_->controls().park_next("WatchChangeOps", 1);
  auto path = enter();
  auto src = must(path[1].ref, "src");
  auto main_cc = must(src.ref, "main.cc");
  ASSERT_EQ(read_all(main_cc.ref), "int main() {}\n");
  ASSERT_TRUE(server_->controls().wait_parked("WatchChangeOps", 1, kPatience));
  ASSERT_TRUE(server_->controls().wait_open_streams("WatchEvoLog", 1, kPatience));
  rx_.emplace(ll_->watch_channel().subscribe());

  const std::uint64_t op = external_op(modify("src/main.cc", "int main() { return 4; }\n"));
  external_snapshot();
  EXPECT_EQ(next(), (WatchEvent{"/acme/site/src/main.cc", false}));
  EXPECT_EQ(read_all(must(src.ref, "main.cc").ref), "int main() { return 4; }\n");

  server_->controls().release("WatchChangeOps");
  ASSERT_TRUE(wait_streams(1));
  auto client = ll_->data()->write_target("acme", "site")->client;
  EXPECT_FALSE(client->unseen().marks(client::ChangeId(followed()), "src/main.cc"));
  // The stream brings the operation again; a later commit's event is the next one published.
  const std::uint64_t later = external_op(create("b.txt", "bee\n"));
  ASSERT_TRUE(recorded_ops_.wait_for_values({later}));
  EXPECT_GE(client->last_op_id(), op);
  external_snapshot();
  EXPECT_EQ(next(), (WatchEvent{"/acme/site/b.txt", false}));
}

// Our own write lands on top of another writer's operation that the change-operation stream has
// not brought yet, so our commit holds it while the view was never invalidated at its path. A
// later commit of the other writer is then caught up from the operation our commit covers; when
// the stream at last brings the earlier operation, it is applied to the view and published.
TEST_F(RealtimeCatchUp, AnOperationOurCommitHoldsIsAppliedWhenTheStreamBringsItAfterACatchUp) {
  build();
  OwnChange own;
  ASSERT_NO_FATAL_FAILURE(fork_own_change(own));
  const inode::LookupReply& docs = own.docs;
  rx_.emplace(ll_->watch_channel().subscribe());

  ASSERT_NO_FATAL_FAILURE(write_over_unbrought_op(own));
  external_op(create("z.txt", "zed\n"));
  const std::uint64_t commit = external_snapshot();
  ASSERT_TRUE(evolog_events_.wait_for_values({commit}));

  op_gate_.open();
  const std::uint64_t last = external_op(create("q.txt", "queue\n"));
  ASSERT_TRUE(recorded_ops_.wait_for_values({last}));
  EXPECT_EQ(read_all(must(docs.ref, "guide.md").ref), "# theirs\n");
  bool published = false;
  while (auto e = next()) {
    if ((published = *e == WatchEvent{"/acme/site/docs/guide.md", false})) break;
  }
  EXPECT_TRUE(published);
}

// As above, but the generation is replaced once our commit was acted on and before the stream
// brought the operation our write stepped over: the new generation's stream starts past it and
// its catch-up starts at what our commit covers, so only the generation that saw our commit can
// take it in. The view must show it, and the next commit publishes nothing stale.
TEST_F(RealtimeCatchUp, AnOperationOurResendSteppedOverIsShownWhenTheGenerationIsReplaced) {
  build();
  OwnChange own;
  ASSERT_NO_FATAL_FAILURE(fork_own_change(own));
  const inode::LookupReply& docs = own.docs;

  ASSERT_NO_FATAL_FAILURE(write_over_unbrought_op(own));
  // Our commit's event clears what the resend marked: the commit holds the operation.
  auto client = ll_->data()->write_target("acme", "site")->client;
  const client::ChangeId change(followed());
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (client->unseen().marks(change, "docs/guide.md")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  ASSERT_TRUE(registry_->register_realtime_watchers(ll_, "acme", "site", false));
  op_gate_.open();
  ASSERT_TRUE(spawner_.wait_finished(base_finished_ + 4));
  external_op(create("q.txt", "queue\n"));
  const std::uint64_t commit = external_snapshot();
  ASSERT_TRUE(evolog_events_.wait_for_values({commit}));
  EXPECT_EQ(read_all(must(docs.ref, "guide.md").ref), "# theirs\n");
}

// The generation is replaced before the evolution-log watcher met our commit: the new one starts
// from that commit, so its event is no news to it, yet the operation our write stepped over is in
// it and the view does not show it. The new generation takes it in when it meets its start.
TEST_F(RealtimeCatchUp, AnOperationOurResendSteppedOverIsShownByTheGenerationStartedAtOurCommit) {
  build();
  OwnChange own;
  ASSERT_NO_FATAL_FAILURE(fork_own_change(own));
  const inode::LookupReply& docs = own.docs;

  // The evolution-log watcher reconnects and is held there, before our commit's event.
  server_->controls().park_next("WatchEvoLog", 1);
  server_->controls().end_streams("WatchEvoLog", grpc::Status(grpc::StatusCode::UNAVAILABLE, ""));
  ASSERT_TRUE(server_->controls().wait_parked("WatchEvoLog", 1, kPatience));
  ASSERT_NO_FATAL_FAILURE(write_over_unbrought_op(own));
  const auto ours = newest_log_entry();
  ASSERT_TRUE(ours.has_value());

  ASSERT_TRUE(registry_->register_realtime_watchers(ll_, "acme", "site", false));
  op_gate_.open();
  server_->controls().release("WatchEvoLog");
  ASSERT_TRUE(evolog_events_.wait_for_values({*ours}));
  EXPECT_EQ(read_all(must(docs.ref, "guide.md").ref), "# theirs\n");
}

// Another writer's operation reaches the stream of the generation that a switch onto the same
// change then replaces: its path is marked and our writes expect it, but the switch cannot make a
// commit of it (its snapshot is refused), so the view keeps the old bytes and the new
// generation's stream starts past the operation. Our next commit holds it: the view must show it
// then, and publish its path once.
TEST_F(RealtimeCatchUp, AnOperationTheReplacedGenerationReceivedIsShownWithOurCommit) {
  build();
  OwnChange own;
  ASSERT_NO_FATAL_FAILURE(fork_own_change(own));
  const std::uint64_t theirs = external_op(modify("docs/guide.md", "# theirs\n"));
  ASSERT_TRUE(recorded_ops_.wait_for_values({theirs}));

  ASSERT_NO_FATAL_FAILURE(switch_keeping_the_view());
  auto path = enter();
  auto src = must(path[1].ref, "src");
  auto main_cc = must(src.ref, "main.cc");
  auto docs = must(path[1].ref, "docs");
  ASSERT_EQ(read_all(must(docs.ref, "guide.md").ref), "# guide\n");

  ASSERT_TRUE(ll_->write(main_cc.ref.ino(), 0, bytes("ours\n")));
  ASSERT_TRUE(ll_->flush_file(main_cc.ref.ino()));
  ASSERT_TRUE(wait_acted_on_newest_log_entry());
  auto client = ll_->data()->write_target("acme", "site")->client;
  const std::string read = read_all(must(docs.ref, "guide.md").ref);
  EXPECT_TRUE(read == "# theirs\n" ||
              client->unseen().marks(client::ChangeId(followed()), "docs/guide.md"))
      << "docs/guide.md reads " << read << " and is not marked";

  ASSERT_NO_FATAL_FAILURE(expect_guide_shown_once(docs));
}

// The same, with the operation arriving while the switch runs: after the repository follows the
// change again and before the registration replaces the watchers, which therefore meets it in the
// old generation's ledger (and the new generation's stream may bring it again).
TEST_F(RealtimeCatchUp, AnOperationArrivingDuringTheSwitchIsShownWithOurCommitOnce) {
  std::atomic<bool> armed = false;
  std::atomic<std::uint64_t> theirs = 0;
  std::atomic<bool> seen = false;
  RealtimeSettings s = settings();
  s.hooks.before_restart = [&] {
    if (!armed.exchange(false)) return;
    theirs = external_op(modify("docs/guide.md", "# theirs\n"));
    seen = recorded_ops_.wait_for_values({theirs});
  };
  build(std::move(s));
  OwnChange own;
  ASSERT_NO_FATAL_FAILURE(fork_own_change(own));

  armed = true;
  ASSERT_NO_FATAL_FAILURE(switch_keeping_the_view());
  ASSERT_NE(theirs.load(), 0u);
  ASSERT_TRUE(seen.load()) << "the replaced generation never recorded the operation";
  auto path = enter();
  auto src = must(path[1].ref, "src");
  auto main_cc = must(src.ref, "main.cc");
  auto docs = must(path[1].ref, "docs");

  ASSERT_TRUE(ll_->write(main_cc.ref.ino(), 0, bytes("ours\n")));
  ASSERT_TRUE(ll_->flush_file(main_cc.ref.ino()));
  ASSERT_TRUE(wait_acted_on_newest_log_entry());

  ASSERT_NO_FATAL_FAILURE(expect_guide_shown_once(docs));
}

// The same, with the replaced generation's ledger past its cap of 4 paths: what it received is
// not known op by op there any more. `max_kept_ops` 2 drops five operations whole; an operation
// of more paths than it keeps past the cap keeps only its first ones, docs/guide.md not among
// them.
struct PastCapCase {
  const char* name;
  std::size_t max_kept_ops;
  // The operation at docs/guide.md makes this many files first; this many operations, a file
  // each, come after it.
  int files_before_guide;
  int ops_after;
};

class RealtimeCatchUpPastCap : public RealtimeCatchUp,
                               public ::testing::WithParamInterface<PastCapCase> {};

const PastCapCase kPastCapCases[] = {
    {.name = "DroppedWhole", .max_kept_ops = 2, .files_before_guide = 0, .ops_after = 4},
    {.name = "WitnessedOnly",
     .max_kept_ops = kMaxKeptOps,
     .files_before_guide = 10,
     .ops_after = 0},
};

INSTANTIATE_TEST_SUITE_P(Ledger, RealtimeCatchUpPastCap, ::testing::ValuesIn(kPastCapCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RealtimeCatchUpPastCap, WhatTheReplacedGenerationLostIsShownWithOurCommit) {
  RealtimeSettings s = settings();
  s.max_hints = 4;
  s.max_kept_ops = GetParam().max_kept_ops;
  build(std::move(s));
  OwnChange own;
  ASSERT_NO_FATAL_FAILURE(fork_own_change(own));
  std::vector<test_server::FileOp> guide_op;
  for (int i = 0; i < GetParam().files_before_guide; ++i) {
    guide_op.push_back(create("many/" + std::to_string(i), "m\n"));
  }
  guide_op.push_back(modify("docs/guide.md", "# theirs\n"));
  auto applied = repo_->apply_ops(followed(), std::nullopt, guide_op);
  ASSERT_TRUE(applied.has_value());
  std::vector<std::uint64_t> theirs{applied->last_op_id};
  for (int i = 0; i < GetParam().ops_after; ++i) {
    theirs.push_back(external_op(create("later/" + std::to_string(i), "l\n")));
  }
  ASSERT_TRUE(recorded_ops_.wait_for_values(theirs));

  ASSERT_NO_FATAL_FAILURE(switch_keeping_the_view());
  auto path = enter();
  auto src = must(path[1].ref, "src");
  auto main_cc = must(src.ref, "main.cc");
  // docs/ stays loaded; each read looks the path up again, as a reset of the whole repository
  // gives every loaded name a new number.
  auto docs = must(path[1].ref, "docs");
  const auto read_guide = [&] {
    auto again = must(path[1].ref, "docs");
    return read_all(must(again.ref, "guide.md").ref);
  };
  ASSERT_EQ(read_guide(), "# guide\n");

  auto written = ll_->write(main_cc.ref.ino(), 0, bytes("ours\n"));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  ASSERT_TRUE(ll_->flush_file(main_cc.ref.ino()));
  ASSERT_TRUE(wait_acted_on_newest_log_entry());
  auto client = ll_->data()->write_target("acme", "site")->client;
  const std::string read = read_guide();
  EXPECT_TRUE(read == "# theirs\n" ||
              client->unseen().marks(client::ChangeId(followed()), "docs/guide.md"))
      << "docs/guide.md reads " << read << " and is not marked";

  external_op(create("q.txt", "queue\n"));
  external_snapshot();
  ASSERT_TRUE(wait_acted_on_newest_log_entry());
  EXPECT_EQ(read_guide(), "# theirs\n");
  // Every event of both commits is out: docs/guide.md went out once, by its path or by a
  // recursive event above it.
  const auto covers = [](const WatchEvent& e, std::string_view path) {
    return e.path == path ||
           (e.recursive && path.starts_with(e.path) && path.substr(e.path.size()).starts_with('/'));
  };
  int guide = 0;
  bool queue = false;
  std::string seen;
  while (auto e = rx_->try_recv()) {
    seen += " " + e->path + (e->recursive ? " (recursive)" : "");
    guide += covers(*e, "/acme/site/docs/guide.md") ? 1 : 0;
    queue = queue || covers(*e, "/acme/site/q.txt");
  }
  EXPECT_EQ(guide, 1) << "events:" << seen;
  EXPECT_TRUE(queue) << "events:" << seen;
}

// A generation registered after another writer's commit was taken in (the view's commit then
// covers no known id) catches up only what the view lacks: that commit's operation is not taken
// for a new one, so our unflushed write at its path stays and no event repeats its path.
TEST_F(RealtimeCatchUp, ANewGenerationDoesNotTakeAnOperationTheViewHoldsForANewOne) {
  log::CaptureSink sink(log::Level::Warn);
  build();
  auto path = enter();
  auto src = must(path[1].ref, "src");
  ASSERT_TRUE(wait_streams(1));
  rx_.emplace(ll_->watch_channel().subscribe());
  const std::uint64_t op = external_op(modify("src/main.cc", "int main() { return 4; }\n"));
  ASSERT_TRUE(recorded_ops_.wait_for_values({op}));
  external_snapshot();
  ASSERT_EQ(next(), (WatchEvent{"/acme/site/src/main.cc", false}));

  // The new generation's change-operation stream is held from opening.
  server_->controls().park_next("WatchChangeOps", 1);
  ASSERT_TRUE(registry_->register_realtime_watchers(ll_, "acme", "site", false));
  ASSERT_TRUE(server_->controls().wait_parked("WatchChangeOps", 1, kPatience));
  auto main_cc = must(src.ref, "main.cc");
  ASSERT_TRUE(ll_->write(main_cc.ref.ino(), 0, bytes("mine\n")));
  external_op(modify("README.md", "readme\n"));
  external_snapshot();
  EXPECT_EQ(next(), (WatchEvent{"/acme/site/README.md", false}));
  EXPECT_FALSE(rx_->try_recv().has_value());
  EXPECT_TRUE(sink.with_message("dropping unflushed content after the change was updated elsewhere")
                  .empty());
  EXPECT_EQ(read_all(must(src.ref, "main.cc").ref), "mine\nain() { return 4; }\n");
}

}  // namespace
}  // namespace tulv::sync::testing
