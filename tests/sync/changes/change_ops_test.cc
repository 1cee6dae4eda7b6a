// Switching the write target (new and edited changes) and listing changes.

#include "sync/change_ops.h"

#include "sync/repo_ready.h"
#include "tests/sync/sync_fixture.h"
#include "util/log_capture.h"

namespace tulv::sync::testing {
namespace {

using ChangeOps = SyncFixture;

TEST_F(ChangeOps, NewChangeOnReadOnlyRepositorySendsNothing) {
  auto ll = build_with({data::RepoSpec{"site", std::nullopt, true}});
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  // Loads the repository and starts following it, so the state compared at the end is settled
  // before the request records are cleared.
  const auto before = current_change(*ll, sync_, "acme", "site");
  ASSERT_TRUE(before);
  const auto record = ll->realtime_record("acme", "site");
  server_->controls().clear_calls();
  rest_->clear_requests();

  auto created = new_change(*ll, sync_, "acme", "site", data::RevSelector::bookmark("main"), "x");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "repo is read-only");
  // The counts are checked before current_change runs again, so nothing that read might send can
  // be mixed in.
  EXPECT_EQ(grpc_calls(), 0u);
  EXPECT_EQ(rest_requests(), 0u);
  EXPECT_EQ(current_change(*ll, sync_, "acme", "site").value(), *before);
  ASSERT_TRUE(record);
  // An equal generation shows that the watcher was not restarted, even for the same change;
  // comparing the change alone would miss that.
  EXPECT_EQ(ll->realtime_record("acme", "site")->generation, record->generation);
  EXPECT_EQ(ll->realtime_record("acme", "site")->change, record->change);
}

TEST_F(ChangeOps, FailedCreationLeavesTheWriteTargetAlone) {
  auto ll = build_with({});
  const auto before = current_change(*ll, sync_, "acme", "site");
  ASSERT_TRUE(before);
  server_->controls().fail_next("CreateChange", 1, grpc::StatusCode::PERMISSION_DENIED, "no");

  auto created = new_change(*ll, sync_, "acme", "site", data::RevSelector::bookmark("main"), {});
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().to_string().starts_with("create_from_rev on Bookmark(\"main\"): "))
      << created.error().to_string();
  EXPECT_EQ(current_change(*ll, sync_, "acme", "site").value(), *before);
  // A successful new_change turns has_change on, so false here means no part of the switch was
  // recorded.
  EXPECT_EQ(ll->data()->repo_state("acme", "site")->read_write_state().has_change, false);
}

TEST_F(ChangeOps, FailedEditIsLoggedInItsSpanAndLeavesTheWriteTargetAlone) {
  auto ll = build_with({});
  const auto before = current_change(*ll, sync_, "acme", "site");
  ASSERT_TRUE(before);
  // Capturing starts after the repository has loaded, so the single event expected below belongs
  // to the edit.
  log::CaptureSink sink(log::Level::Debug);
  // Thirty-two k's parse as a well-formed change id that the service does not hold, so the failure
  // comes from resolving it and not from parsing.
  const client::ChangeId unknown = *client::ChangeId::parse(std::string(32, 'k'));

  auto edited = edit_change(*ll, sync_, "acme", "site", data::RevSelector::change(unknown));
  ASSERT_FALSE(edited);
  EXPECT_TRUE(edited.error().to_string().starts_with(
      "resolve_rev on " + data::RevSelector::change(unknown).debug_string() + " in acme/site: "))
      << edited.error().to_string();
  const auto events = sink.with_message("error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.front().level, log::Level::Debug);
  ASSERT_FALSE(events.front().spans.empty());
  EXPECT_EQ(events.front().spans.front(), "TulvLL::edit_change");
  // The log holds the debug form of the very error that is returned, so the two can be matched.
  EXPECT_EQ(events.front().field_text("error"), edited.error().debug_string());
  EXPECT_EQ(current_change(*ll, sync_, "acme", "site").value(), *before);
}

// A chain of changes behind site's head, for the listing's pages (the service's default page
// holds 100).
class ListChanges : public SyncFixture {
 protected:
  // More than one page and less than two, so a full listing takes exactly two calls.
  static constexpr int kChain = 150;

  // Each change is created on the commit of the one before, starting at main. head_ is overwritten
  // every round and ends as the newest change. The base SetUp must run first because it provides
  // repo_.
  void SetUp() override {
    SyncFixture::SetUp();
    test_server::ObjectId commit = main_commit();
    for (int i = 0; i < kChain; ++i) {
      auto change = repo_->create_change({commit}, "step");
      ASSERT_TRUE(change);
      commit = change->commit;
      head_ = change->id;
    }
    head_commit_ = commit;
  }

  test_server::ChangeKey head_{};
  test_server::ObjectId head_commit_{};
};

TEST_F(ListChanges, StopsPagingAtItsLimit) {
  // Configuring the repository at head_ makes the listing start at the top of the chain; at main
  // it would not see the chain.
  auto ll =
      build_with({data::RepoSpec{"site", data::RevSelector::change(change_id(head_)), false}});
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));

  struct Case {
    std::uint64_t limit;
    std::size_t changes;
    std::uint64_t pages;
  };
  // A limit of 100 fills one page and must not ask for another, while 101 needs a second page for
  // a single change. Zero means no limit: 150 steps plus main's change give 151, read as 100 and
  // 51.
  const Case kCases[] = {{2, 2, 1}, {100, 100, 1}, {101, 101, 2}, {0, kChain + 1, 2}};
  for (const Case& c : kCases) {
    // Calls add up over the loop, so each case measures from its own baseline.
    const std::uint64_t pages_before = calls("ListChanges");
    auto listed = list_changes(*ll, sync_, "acme", "site", c.limit);
    ASSERT_TRUE(listed) << "limit " << c.limit << ": " << listed.error().to_string();
    EXPECT_EQ(listed->size(), c.changes) << "limit " << c.limit;
    EXPECT_EQ(calls("ListChanges") - pages_before, c.pages) << "limit " << c.limit;
    ASSERT_FALSE(listed->empty());
    // The newest change comes first whatever the limit, so a short listing cuts off the oldest
    // ones.
    EXPECT_EQ(listed->front().change_id, change_id(head_).to_string());
    EXPECT_EQ(listed->front().commit_id, commit_id(head_commit_).to_hex());
  }
}

TEST_F(ListChanges, FailedPageFailsTheListing) {
  auto ll =
      build_with({data::RepoSpec{"site", data::RevSelector::change(change_id(head_)), false}});
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  server_->controls().delay_next("ListChanges", 1, std::chrono::milliseconds(0));
  server_->controls().fail_next("ListChanges", 1, grpc::StatusCode::PERMISSION_DENIED, "no");

  // Only an unlimited listing, or one above 100, reaches the second page, where the failure waits
  // behind the zero delay.
  auto listed = list_changes(*ll, sync_, "acme", "site", 0);
  ASSERT_FALSE(listed);
  // The error names the commit the listing started from, already resolved from the configured
  // change.
  EXPECT_TRUE(listed.error().to_string().starts_with(
      "list_changes on from=" + commit_id(head_commit_).to_hex() + " in acme/site: "))
      << listed.error().to_string();
}

}  // namespace
}  // namespace tulv::sync::testing
