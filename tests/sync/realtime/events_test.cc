// What another writer's commit does to a file system that follows its change: the local view
// brought up to date and the changed paths published on the watch channel.

#include <gtest/gtest.h>

#include "realtime_fixture.h"
#include "sync/watch_tasks.h"
#include "util/log_capture.h"

namespace tulv::sync::testing {
namespace {

using inode::WatchEvent;

class RealtimeEvents : public RealtimeFixture {
 protected:
  // Enters acme/site and loads src/main.cc; the watchers are open and a subscriber listens.
  void SetUp() override {
    RealtimeFixture::SetUp();
    build();
    path_ = enter();
    src_ = must(path_[1].ref, "src");
    main_ = must(src_.ref, "main.cc");
    ASSERT_TRUE(wait_streams(1));
    rx_.emplace(ll_->watch_channel().subscribe());
    // Bounds a failing test only; a passing one never waits for it.
    watchdog_ = std::jthread([this](std::stop_token own) {
      std::mutex mu;
      std::unique_lock lock(mu);
      std::condition_variable_any cv;
      if (!cv.wait_for(lock, own, kPatience, [] { return false; }) && !own.stop_requested()) {
        deadline_.request_stop();
      }
    });
  }
  void TearDown() override {
    watchdog_ = {};
    rx_.reset();
    main_ = {};
    src_ = {};
    path_.clear();
    RealtimeFixture::TearDown();
  }

  // The next event on the channel; none once the test ran out of patience.
  std::optional<WatchEvent> next() {
    auto got = rx_->recv(deadline_.get_token());
    if (!got) return std::nullopt;
    return *got;
  }
  // Events until the one for the whole batch's last path `last`.
  std::vector<WatchEvent> events_until(const std::string& last) {
    std::vector<WatchEvent> out;
    while (auto e = next()) {
      out.push_back(*e);
      if (e->path == last) break;
    }
    return out;
  }
  // Applies the operations as another writer, waits until the watcher recorded them, commits.
  void external_commit(std::vector<test_server::FileOp> ops) {
    std::vector<std::uint64_t> ids;
    for (auto& op : ops) ids.push_back(external_op(std::move(op)));
    ASSERT_TRUE(recorded_ops_.wait_for_values(ids));
    external_snapshot();
  }

  std::vector<inode::LookupReply> path_;
  inode::LookupReply src_;
  inode::LookupReply main_;
  std::optional<util::BroadcastReceiver<WatchEvent>> rx_;
  std::stop_source deadline_;
  std::jthread watchdog_;
};

TEST_F(RealtimeEvents, AnotherWritersCommitPublishesExactlyItsPathsAndReadsSeeTheNewBytes) {
  external_commit({modify("src/main.cc", "int main() { return 2; }\n"), create("b.txt", "bee\n"),
                   create("a/new.txt", "new\n")});
  EXPECT_EQ(events_until("/acme/site/src/main.cc"),
            (std::vector<WatchEvent>{{"/acme/site/a/new.txt", false},
                                     {"/acme/site/b.txt", false},
                                     {"/acme/site/src/main.cc", false}}));
  auto again = must(src_.ref, "main.cc");
  EXPECT_NE(again.ref.ino(), main_.ref.ino());
  EXPECT_EQ(read_all(again.ref), "int main() { return 2; }\n");
  EXPECT_EQ(read_all(must(path_[1].ref, "b.txt").ref), "bee\n");
}

// Each call on the way from the commit to its event is a round trip the subscriber waits for:
// the change's answer names the new commit's root tree, and the previous one is known.
TEST_F(RealtimeEvents, AnotherWritersCommitIsFollowedWithOneChangeReadAndNoCommitRead) {
  const std::uint64_t get_changes = server_->controls().call_count("GetChange");
  const std::uint64_t get_commits = server_->controls().call_count("GetCommit");
  external_commit({modify("src/main.cc", "int main() { return 3; }\n")});
  EXPECT_EQ(events_until("/acme/site/src/main.cc"),
            (std::vector<WatchEvent>{{"/acme/site/src/main.cc", false}}));
  EXPECT_EQ(server_->controls().call_count("GetChange"), get_changes + 1);
  EXPECT_EQ(server_->controls().call_count("GetCommit"), get_commits);
  EXPECT_EQ(read_all(must(src_.ref, "main.cc").ref), "int main() { return 3; }\n");
}

TEST_F(RealtimeEvents, ASecondInstancesWriteReachesTheFirstInstancesChannel) {
  inode::RuntimeOptions runtime;
  runtime.task_spawner = spawner_.spawner();
  auto built = inode::TulvLL::new_with_runtime_options(options(), std::move(runtime));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  std::shared_ptr<inode::TulvLL> second = *built;
  // References along the path, held as the path layer pins the directories it walks.
  std::vector<inode::InodeRef> held;
  held.push_back(second->root());
  auto step = [&](std::string_view name) {
    auto r = second->lookup(held.back(), name);
    ASSERT_TRUE(r.has_value()) << name;
    held.push_back(std::move(r->ref));
  };
  step("acme");
  step("site");
  // The second instance writes to the change the first one follows.
  ASSERT_TRUE(second->data()->edit_change("acme", "site",
                                          data::RevSelector::change(client::ChangeId(followed()))));
  step("src");
  step("main.cc");
  const inode::InodeRef& file = held.back();
  ASSERT_TRUE(second->truncate(file, 0));
  ASSERT_TRUE(second->write(file.ino(), 0, bytes("int main() { return 9; }\n")));
  auto flushed = second->flush_file(file.ino());
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();

  EXPECT_EQ(events_until("/acme/site/src/main.cc"),
            (std::vector<WatchEvent>{{"/acme/site/src/main.cc", false}}));
  EXPECT_EQ(read_all(must(src_.ref, "main.cc").ref), "int main() { return 9; }\n");
}

TEST_F(RealtimeEvents, OwnCommitsPublishNothing) {
  // The first write forks a change of our own; entering the repository again follows it.
  ASSERT_TRUE(ll_->write(main_.ref.ino(), 0, bytes("int main() { return 6; }\n")));
  ASSERT_TRUE(ll_->flush_file(main_.ref.ino()));
  const int tasks = spawner_.started();
  must(path_[0].ref, "site");
  ASSERT_EQ(spawner_.started(), tasks + 2);
  ASSERT_TRUE(spawner_.wait_finished(base_finished_ + 2));
  ASSERT_TRUE(wait_streams(1));

  ASSERT_TRUE(ll_->write(main_.ref.ino(), 0, bytes("int main() { return 7; }\n")));
  ASSERT_TRUE(ll_->flush_file(main_.ref.ino()));
  // Another writer's operation recorded before our commit's event is handled would be drained
  // with it: the test lets the watcher see our commit first.
  ASSERT_TRUE(wait_acted_on_newest_log_entry());
  external_commit({create("z.txt", "zed\n")});
  // Events come in commit order: our own commit's would have come first.
  EXPECT_EQ(events_until("/acme/site/z.txt"),
            (std::vector<WatchEvent>{{"/acme/site/z.txt", false}}));
  EXPECT_EQ(read_all(must(src_.ref, "main.cc").ref), "int main() { return 7; }\n");
}

TEST_F(RealtimeEvents, LateEventsOfOwnCommitsNeverMoveTheRepositoryBack) {
  ASSERT_TRUE(ll_->write(main_.ref.ino(), 0, bytes("fork\n")));
  ASSERT_TRUE(ll_->flush_file(main_.ref.ino()));
  must(path_[0].ref, "site");
  ASSERT_TRUE(spawner_.wait_finished(base_finished_ + 2));
  ASSERT_TRUE(wait_streams(1));

  // Writes and mode changes in quick succession: the watcher sees the events of earlier commits
  // while later ones are already made. Every operation reads back what it just did.
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    const std::uint16_t perm = i % 2 == 0 ? 0755 : 0644;
    const std::string content = "int main() { return " + std::to_string(i) + "; }\n";
    auto file = must(src_.ref, "main.cc");
    auto changed = ll_->setattr(file.ref, std::nullopt, perm, std::nullopt, std::nullopt);
    ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
    file = must(src_.ref, "main.cc");
    ASSERT_TRUE(ll_->truncate(file.ref, 0));
    auto wrote = ll_->write(file.ref.ino(), 0, bytes(content));
    ASSERT_TRUE(wrote.has_value()) << wrote.error().to_string();
    auto flushed = ll_->flush_file(file.ref.ino());
    ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
    auto again = must(src_.ref, "main.cc");
    EXPECT_EQ(again.attr.perm, perm);
    EXPECT_EQ(read_all(again.ref), content);
  }
  ASSERT_TRUE(wait_acted_on_newest_log_entry());
  auto last = must(src_.ref, "main.cc");
  EXPECT_EQ(last.attr.perm, 0644);
  EXPECT_EQ(read_all(last.ref), "int main() { return 23; }\n");
  // Nothing was published for commits of our own.
  EXPECT_FALSE(rx_->try_recv().has_value());
}

TEST_F(RealtimeEvents, HintsThatComeAfterTheirCommitAndCannotBeListedMakeItAReset) {
  op_gate_.close();
  const std::uint64_t first = external_op(modify("README.md", "first\n"));
  ASSERT_TRUE(recorded_ops_.wait_for_values({first}));
  // The change-operation watcher is held: the second operation's hints come after its commit,
  // and the evolution-log watcher's own listing of them is refused.
  server_->controls().fail_next("WatchChangeOps", 1, grpc::StatusCode::UNAVAILABLE, "down");
  const std::uint64_t second = external_op(modify("src/main.cc", "int main() { return 8; }\n"));
  external_snapshot();
  auto event = next();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (WatchEvent{"/acme/site", true}));
  EXPECT_EQ(read_all(must(must(path_[1].ref, "src").ref, "main.cc").ref),
            "int main() { return 8; }\n");
  op_gate_.open();
  // No commit is known to hold that operation when its hints come: they stay for the next one,
  // which invalidates its paths again rather than never.
  ASSERT_TRUE(recorded_ops_.wait_for_values({first, second}));
  EXPECT_FALSE(registry_->entry("acme", "site")->hints.empty());
}

TEST_F(RealtimeEvents, AnOperationWhoseTreeCannotBeListedWaitsForTheNextCommit) {
  const std::uint64_t first = external_op(modify("README.md", "readme\n"));
  ASSERT_TRUE(recorded_ops_.wait_for_values({first}));
  // The watcher's question about the change is held while the second operation comes, so it
  // meets an operation that the commit it processes may or may not hold.
  server_->controls().park_next("GetChange", 1);
  auto snap = repo_->snapshot(followed(), std::nullopt, std::string("external"));
  ASSERT_TRUE(snap.has_value());
  ASSERT_TRUE(server_->controls().wait_parked("GetChange", 1, kPatience));
  const std::uint64_t second = external_op(modify("docs/guide.md", "# theirs\n"));
  ASSERT_TRUE(recorded_ops_.wait_for_values({second}));
  // The new root is listed already; the listing of docs before the commit, never loaded here,
  // is refused once: whether the commit changed docs/guide.md is not known.
  auto root = client::Oid::from_bytes(test_server::as_bytes(snap->tree));
  ASSERT_TRUE(root);
  ASSERT_TRUE(ll_->data()->list_tree_shared("acme", "site", *root));
  server_->controls().fail_next("ListTree", 1, grpc::StatusCode::PERMISSION_DENIED, "refused");
  server_->controls().release("GetChange");
  ASSERT_TRUE(evolog_events_.wait_for_values({snap->evolog_id}));
  EXPECT_EQ(events_until("/acme/site/README.md"),
            (std::vector<WatchEvent>{{"/acme/site/README.md", false}}));
  EXPECT_FALSE(rx_->try_recv().has_value()) << "an operation not known to be in the commit";
  auto docs = must(path_[1].ref, "docs");
  EXPECT_EQ(read_all(must(docs.ref, "guide.md").ref), "# guide\n");
  // Kept: the next commit invalidates and publishes it.
  external_commit({modify("src/lib/util.cc", "// theirs\n")});
  EXPECT_EQ(events_until("/acme/site/src/lib/util.cc"),
            (std::vector<WatchEvent>{{"/acme/site/docs/guide.md", false},
                                     {"/acme/site/src/lib/util.cc", false}}));
  EXPECT_EQ(read_all(must(docs.ref, "guide.md").ref), "# theirs\n");
}

TEST_F(RealtimeEvents, AnOperationCheckedLateWhileItsCommitIsProcessedIsAppliedWithIt) {
  // Both operations come after the commit the watcher processes, while its question about the
  // change is held: the commit only may hold them, and their paths come after it.
  op_gate_.close();
  const std::uint64_t first = external_op(modify("README.md", "readme\n"));
  ASSERT_TRUE(recorded_ops_.wait_for_values({first}));
  server_->controls().park_next("GetChange", 1);
  const std::uint64_t commit = external_snapshot();
  ASSERT_TRUE(server_->controls().wait_parked("GetChange", 1, kPatience));
  const std::uint64_t guide = external_op(modify("docs/guide.md", "# theirs\n"));
  const std::uint64_t main = external_op(modify("src/main.cc", "int main() { return 4; }\n"));
  // Not read by the evolution-log watcher itself either: their paths come late.
  server_->controls().fail_next("WatchChangeOps", 1, grpc::StatusCode::UNAVAILABLE, "down");
  server_->controls().release("GetChange");
  ASSERT_TRUE(evolog_events_.wait_for_values({commit}));
  auto src = must(path_[1].ref, "src");
  EXPECT_EQ(read_all(must(src.ref, "main.cc").ref), "int main() {}\n");
  // The watcher is held while it checks the second against that commit (which does not hold
  // it), and the commit that does hold both is processed meanwhile.
  auto checking = std::make_shared<Gate>();
  auto checked = std::make_shared<Counter>();
  checking->close();
  struct Opens {
    std::shared_ptr<Gate> gate;
    ~Opens() { gate->open(); }
  } const opens{checking};
  on_late_check([=](std::uint64_t op_id) {
    if (op_id != main) return;
    checked->add(op_id);
    checking->pass();
  });
  op_gate_.open();
  ASSERT_TRUE(checked->wait_for(1));
  const std::uint64_t next_commit = external_snapshot();
  ASSERT_TRUE(evolog_events_.wait_for_values({next_commit}));
  checking->open();
  ASSERT_TRUE(recorded_ops_.wait_for_values({guide, main}));
  EXPECT_EQ(read_all(must(src.ref, "main.cc").ref), "int main() { return 4; }\n");
  EXPECT_EQ(read_all(must(must(path_[1].ref, "docs").ref, "guide.md").ref), "# theirs\n");
}

TEST_F(RealtimeEvents, AWatcherThatNeverSeesItsStartCommitStartsFromTheCommitHeld) {
  // The generation's own evolution-log watcher stops (and waits to start again); one whose start
  // commit the log never shows takes its place.
  ASSERT_EQ(server_->controls().end_streams("WatchEvoLog",
                                            grpc::Status(grpc::StatusCode::NOT_FOUND, "gone")),
            1);
  ASSERT_TRUE(wait_not_following());
  auto entry = registry_->entry("acme", "site");
  ASSERT_TRUE(entry);
  auto target = ll_->data()->write_target("acme", "site");
  ASSERT_TRUE(target);
  WatcherArgs args{"acme",
                   "site",
                   ll_,
                   registry_,
                   target->client,
                   entry->token,
                   entry->generation,
                   entry->stop.get_token()};
  const client::CommitId never(*client::Oid::from_hex(std::string(40, 'e')));
  ASSERT_TRUE(ll_->task_spawner()([args, never]() mutable { watch_evolog(std::move(args), never); },
                                  log::TaskSpan::None));
  external_commit({create("c.txt", "sea\n")});
  EXPECT_EQ(events_until("/acme/site/c.txt"),
            (std::vector<WatchEvent>{{"/acme/site/c.txt", false}}));
}

TEST_F(RealtimeEvents, AnIgnoredLocalFileAtAChangedPathIsKept) {
  auto made = ll_->create(path_[1].ref.ino(), "notes.swp", 0644);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  ASSERT_TRUE(ll_->write(made->entry.ino(), 0, bytes("mine\n")));
  external_commit({create("notes.swp", "theirs\n"), modify("README.md", "readme\n")});
  EXPECT_EQ(
      events_until("/acme/site/notes.swp"),
      (std::vector<WatchEvent>{{"/acme/site/README.md", false}, {"/acme/site/notes.swp", false}}));
  EXPECT_EQ(read_all(must(path_[1].ref, "notes.swp").ref), "mine\n");
  EXPECT_EQ(read_all(must(path_[1].ref, "README.md").ref), "readme\n");
}

// Empty directories made here that another writer's commit fills follow the service's from then
// on. The repository names that commit before its paths are taken in, so a lookup at any moment
// meanwhile finds them: here while the second one's new listing is read, held at the service.
TEST_F(RealtimeEvents, AnEmptyLocalDirectoryAnotherWriterFillsIsFoundWhileItsCommitIsTakenIn) {
  ASSERT_TRUE(ll_->mkdir(path_[1].ref, "d", 0755).has_value());
  ASSERT_TRUE(ll_->mkdir(src_.ref, "e", 0755).has_value());
  const std::uint64_t first = external_op(create("d/x.txt", "x\n"));
  const std::uint64_t second = external_op(create("src/e/y.txt", "y\n"));
  ASSERT_TRUE(recorded_ops_.wait_for_values({first, second}));
  // The watcher is held before it takes the commit in, while the new root's listing is read
  // here: the only listing it then reads is src's.
  server_->controls().park_next("GetChange", 1);
  auto snap = repo_->snapshot(followed(), std::nullopt, std::string("external"));
  ASSERT_TRUE(snap.has_value());
  ASSERT_TRUE(server_->controls().wait_parked("GetChange", 1, kPatience));
  const auto root = client::Oid::from_hex(test_server::to_hex(snap->tree));
  ASSERT_TRUE(root && ll_->data()->list_tree_shared("acme", "site", *root).has_value());
  server_->controls().park_next("ListTree", 1);
  server_->controls().release("GetChange");
  ASSERT_TRUE(server_->controls().wait_parked("ListTree", 1, kPatience));
  auto d = ll_->lookup(path_[1].ref, "d");
  EXPECT_TRUE(d.has_value()) << d.error().to_string();
  server_->controls().release("ListTree");
  ASSERT_TRUE(evolog_events_.wait_for_values({snap->evolog_id}));
  EXPECT_EQ(read_all(must(must(path_[1].ref, "d").ref, "x.txt").ref), "x\n");
  EXPECT_EQ(read_all(must(must(src_.ref, "e").ref, "y.txt").ref), "y\n");
}

// A lookup that read the directory's listing from before such a commit, which lacks the
// directory, and asks the ephemeral store only after the commit was taken in (and the directory
// pruned there) still finds it: the blocking lookup, and the quick one (or it leaves the name to
// the blocking one).
TEST_F(RealtimeEvents,
       AnEmptyLocalDirectoryAnotherWriterFillsIsFoundByALookupThatReadTheOldListing) {
  const inode::Ino site = path_[1].ref.ino();
  for (const bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick" : "blocking");
    const std::string name = quick ? "q" : "b";
    ASSERT_TRUE(ll_->mkdir(path_[1].ref, name, 0755).has_value());
    const std::uint64_t op = external_op(create(name + "/x.txt", "x\n"));
    ASSERT_TRUE(recorded_ops_.wait_for_values({op}));
    server_->controls().park_next("GetChange", 1);
    const std::uint64_t event = external_snapshot();
    ASSERT_TRUE(server_->controls().wait_parked("GetChange", 1, kPatience));
    std::atomic<bool> taken_in = false;
    on_local_lookup([&](inode::Ino parent, std::string_view looked) {
      if (parent != site || looked != name || taken_in.exchange(true)) return;
      server_->controls().release("GetChange");
      EXPECT_TRUE(evolog_events_.wait_for_values({event}));
    });
    if (quick) {
      auto peeked = ll_->peek_lookup(site, name, {"acme", "site", ""});
      EXPECT_TRUE(peeked.is_busy() || peeked.has_value());
    } else {
      auto d = ll_->lookup(path_[1].ref, name);
      EXPECT_TRUE(d.has_value()) << d.error().to_string();
    }
    on_local_lookup(nullptr);
    ASSERT_TRUE(taken_in);
    EXPECT_EQ(read_all(must(must(path_[1].ref, name).ref, "x.txt").ref), "x\n");
  }
}

// Our new file, never sent, is removed while another writer's commit that fills its local
// directory is being taken in: the repository names that commit before the view shows it, and
// the directory must be found all along.
TEST_F(RealtimeEvents, ALocalDirectoryOurUnlinkEmptiesWhileAnotherWritersCommitFillsItIsFound) {
  auto dir = ll_->mkdir(path_[1].ref, "p", 0755);
  ASSERT_TRUE(dir.has_value());
  ASSERT_TRUE(ll_->create(dir->ref.ino(), "new.txt", 0100644).has_value());
  const std::uint64_t op = external_op(create("p/x.txt", "x\n"));
  ASSERT_TRUE(recorded_ops_.wait_for_values({op}));
  server_->controls().park_next("GetChange", 1);
  const std::uint64_t event = external_snapshot();
  ASSERT_TRUE(server_->controls().wait_parked("GetChange", 1, kPatience));

  ASSERT_TRUE(ll_->unlink(dir->ref, "new.txt").has_value());
  auto found = ll_->lookup(path_[1].ref, "p");
  EXPECT_TRUE(found.has_value()) << found.error().to_string();
  server_->controls().release("GetChange");
  ASSERT_TRUE(evolog_events_.wait_for_values({event}));
  EXPECT_EQ(read_all(must(must(path_[1].ref, "p").ref, "x.txt").ref), "x\n");
}

TEST_F(RealtimeEvents, ACommitWithoutHintsPublishesTheWholeRepository) {
  ASSERT_EQ(server_->controls().end_streams(
                "WatchChangeOps", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "revoked")),
            1);
  ASSERT_TRUE(wait_not_following());
  external_op(modify("src/main.cc", "int main() { return 3; }\n"));
  external_snapshot();
  auto event = next();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (WatchEvent{"/acme/site", true}));
  EXPECT_EQ(read_all(must(must(path_[1].ref, "src").ref, "main.cc").ref),
            "int main() { return 3; }\n");
}

TEST_F(RealtimeEvents, AHintOutsideTheRepositoryFallsBackToAFullReset) {
  log::CaptureSink sink(log::Level::Warn);
  auto entry = registry_->entry("acme", "site");
  google::protobuf::RepeatedPtrField<vcs::FsInvalidation> invalidations;
  invalidations.Add()->set_path("../../etc/passwd");
  ASSERT_TRUE(registry_->record_invalidation_hints("acme", "site", entry->token, entry->generation,
                                                   invalidations, 1000));
  external_commit({modify("src/main.cc", "int main() { return 4; }\n")});
  auto event = next();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (WatchEvent{"/acme/site", true}));
  EXPECT_EQ(
      sink.with_message("selective realtime cache invalidation failed; falling back to full repo "
                        "reset")
          .size(),
      1u);
  EXPECT_EQ(read_all(must(must(path_[1].ref, "src").ref, "main.cc").ref),
            "int main() { return 4; }\n");
}

TEST_F(RealtimeEvents, UnflushedLocalWritesAtAChangedPathAreDroppedWithAWarning) {
  log::CaptureSink sink(log::Level::Warn);
  ASSERT_TRUE(ll_->write(main_.ref.ino(), 0, bytes("local, never flushed\n")));
  external_commit({modify("src/main.cc", "int main() { return 5; }\n")});
  EXPECT_EQ(events_until("/acme/site/src/main.cc").size(), 1u);
  auto warned =
      sink.with_message("dropping unflushed content after the change was updated elsewhere");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("path"), "src/main.cc");
  EXPECT_EQ(read_all(must(src_.ref, "main.cc").ref), "int main() { return 5; }\n");
}

}  // namespace
}  // namespace tulv::sync::testing
