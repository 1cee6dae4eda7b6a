// Listing, creating and moving bookmarks against the test service.

#include "sync/bookmarks.h"

#include <fmt/format.h>

#include <set>
#include <thread>

#include "sync/change_ops.h"
#include "sync/repo_ready.h"
#include "tests/sync/sync_fixture.h"

namespace tulv::sync::testing {
namespace {

using Bookmarks = SyncFixture;

// More bookmarks than the service's default page (100) holds.
constexpr int kMany = 150;

// The 150 names run from b000 to b149, and with main they make 151. ASSERT_TRUE needs a function
// that returns void, so a failed creation ends this helper but not the test that called it.
void add_bookmarks(test_server::Repository& repo, const test_server::ObjectId& at) {
  for (int i = 0; i < kMany; ++i) {
    ASSERT_TRUE(repo.create_bookmark(fmt::format("b{:03}", i), at));
  }
}

TEST_F(Bookmarks, ListReadsEveryPageAndStripsTheRefPrefix) {
  add_bookmarks(*repo_, main_commit());
  auto ll = build_with({});
  // Readying the repository before the baseline is read keeps any calls it makes out of the page
  // count below.
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  const std::uint64_t pages_before = calls("ListRefs");

  auto names = list_bookmarks(*ll, sync_, "acme", "site");
  ASSERT_TRUE(names) << names.error().to_string();
  std::set<std::string> expected{"main"};
  for (int i = 0; i < kMany; ++i) expected.insert(fmt::format("b{:03}", i));
  // Order is left open by comparing sets. A set would also hide a name returned twice at a page
  // boundary, which is why the size is compared as well.
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), expected);
  EXPECT_EQ(names->size(), expected.size());
  // 151 refs at 100 a page take two calls, 100 and then 51.
  EXPECT_EQ(calls("ListRefs") - pages_before, 2u);
}

TEST_F(Bookmarks, FailedSecondPageReturnsNothing) {
  add_bookmarks(*repo_, main_commit());
  auto ll = build_with({});
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  // The first page goes through; the second fails with a status the client does not retry.
  server_->controls().delay_next("ListRefs", 1, std::chrono::milliseconds(0));
  server_->controls().fail_next("ListRefs", 1, grpc::StatusCode::PERMISSION_DENIED, "no");

  auto names = list_bookmarks(*ll, sync_, "acme", "site");
  // The names of the good first page are dropped: a caller gets an error, never a partial list
  // that looks complete.
  ASSERT_FALSE(names);
  EXPECT_TRUE(names.error().to_string().starts_with("list_bookmarks on acme/site: "))
      << names.error().to_string();
  // This is a total, not a difference, so it also shows that readying the repository sent no
  // ListRefs and that the failed page was asked for once.
  EXPECT_EQ(calls("ListRefs"), 2u);
}

TEST_F(Bookmarks, CreateAndMoveOnReadOnlyRepositorySendNothing) {
  auto ll = build_with({data::RepoSpec{"site", std::nullopt, true}});
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  // Readiness may talk to the service, so the record is wiped here; the zero below then covers
  // only the two refused operations.
  server_->controls().clear_calls();
  const auto rev = data::RevSelector::change(change_id(main_change()));

  auto created = create_bookmark(*ll, sync_, "acme", "site", "snap", rev);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "repo is read-only");
  auto moved = move_bookmark(*ll, sync_, "acme", "site", "main", rev);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(), "repo is read-only");
  // No call of any kind means the refusal comes before the revision or the bookmark's ref is
  // looked up, not just before the write.
  EXPECT_EQ(grpc_calls(), 0u);
}

TEST_F(Bookmarks, CreateAtTheCurrentRevisionPointsAtItsCommit) {
  auto ll = build_with({});
  // No ensure_repo_ready is needed first: current_rev loads the repository itself. It yields a
  // change selector, which create_bookmark has to turn into a commit.
  auto rev = current_rev(*ll, sync_, "acme", "site");
  ASSERT_TRUE(rev) << rev.error().to_string();
  auto created = create_bookmark(*ll, sync_, "acme", "site", "snap", *rev);
  ASSERT_TRUE(created) << created.error().to_string();
  // The ref is read from the service's own repository under its full name, so the check does not
  // depend on what the client believes it wrote.
  auto ref = repo_->resolve_ref("refs/heads/snap");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->target, main_commit());
}

TEST_F(Bookmarks, CreateAtTheEmptyRootSendsTheZeroCommitWithoutResolving) {
  auto ll = build_with({});
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  server_->controls().clear_calls();

  // Whatever the service answers decides the outcome; what matters is what was sent.
  (void)create_bookmark(*ll, sync_, "acme", "site", "void", data::RevSelector::empty_root());
  // Both counts are unsigned, so a zero sum means neither lookup was made.
  EXPECT_EQ(calls("GetChange") + calls("ResolveRef"), 0u);
  const auto sent = server_->controls().calls("CreateBookmark");
  ASSERT_FALSE(sent.empty());
  const auto* request = sent.front().request<vcs::CreateBookmarkRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->bookmark_name(), "void");
  // The id is twenty raw zero bytes, not hex text. The count constructor is needed because a plain
  // literal would end at its first zero byte.
  EXPECT_EQ(request->commit_oid().value(), std::string(20, '\0'));
}

TEST_F(Bookmarks, MoveOfAMissingBookmarkFailsAtItsRefAndSendsNoMove) {
  auto ll = build_with({});
  auto moved = move_bookmark(*ll, sync_, "acme", "site", "ghost",
                             data::RevSelector::change(change_id(main_change())));
  ASSERT_FALSE(moved);
  // A move reads the ref first to learn its update sequence, so a missing bookmark fails in that
  // step and the error carries the full ref name.
  EXPECT_TRUE(moved.error().to_string().starts_with("resolve_ref on refs/heads/ghost: "))
      << moved.error().to_string();
  EXPECT_EQ(calls("MoveBookmark"), 0u);
}

TEST_F(Bookmarks, MoveSendsTheUpdateSequenceItRead) {
  auto other = repo_->create_change({main_commit()}, "other");
  ASSERT_TRUE(other);
  // Moved once already, so its sequence is not the first one.
  ASSERT_TRUE(repo_->create_bookmark("topic", main_commit()));
  // A new bookmark has sequence 0, which this move has to name. With the sequence past 0
  // afterwards, a client that always sent 0 would be caught.
  ASSERT_TRUE(repo_->move_bookmark("topic", 0, main_commit()));
  // Taken before the client's move, since that move changes the sequence as well.
  const std::uint64_t seq = repo_->resolve_ref("refs/heads/topic")->update_seq;
  auto ll = build_with({});

  auto moved = move_bookmark(*ll, sync_, "acme", "site", "topic",
                             data::RevSelector::change(change_id(other->id)));
  ASSERT_TRUE(moved) << moved.error().to_string();
  const auto sent = server_->controls().calls("MoveBookmark");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().request<vcs::MoveBookmarkRequest>()->expected_update_seq(), seq);
  EXPECT_EQ(repo_->resolve_ref("refs/heads/topic")->target, other->commit);
}

TEST_F(Bookmarks, MoveRacedByAnotherWriterFails) {
  auto other = repo_->create_change({main_commit()}, "other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(repo_->create_bookmark("topic", main_commit()));
  auto ll = build_with({});
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  // The move is held at the service while another writer moves the bookmark first.
  server_->controls().park_next("MoveBookmark", 1);
  // A default std::expected<void> holds success, so the failure asserted at the end must have come
  // from the thread's assignment.
  std::expected<void, storage::FsError> moved;
  // The call blocks while the service holds it, so it needs its own thread to leave this one free
  // to act as the other writer.
  std::thread mover([&] {
    moved = move_bookmark(*ll, sync_, "acme", "site", "topic",
                          data::RevSelector::change(change_id(other->id)));
  });
  // Once the request is parked, the client has already read sequence 0. Moving the bookmark before
  // this point could let the client read the newer sequence and succeed.
  ASSERT_TRUE(server_->controls().wait_parked("MoveBookmark", 1, std::chrono::seconds(10)));
  // This uses up sequence 0, which leaves the parked request with a stale expectation.
  ASSERT_TRUE(repo_->move_bookmark("topic", 0, other->commit));
  // The release has to come before the join, which would otherwise wait on a call that is still
  // held. After the join, moved can be read without a race.
  server_->controls().release("MoveBookmark");
  mover.join();
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().to_string().starts_with("move_bookmark on topic: "))
      << moved.error().to_string();
}

}  // namespace
}  // namespace tulv::sync::testing
