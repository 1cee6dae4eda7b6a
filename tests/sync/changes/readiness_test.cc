// Readiness of a repository on first use by a change or bookmark operation, and the reads of
// where it stands.

#include "sync/change_ops.h"
#include "sync/repo_ready.h"
#include "tests/sync/sync_fixture.h"

namespace tulv::sync::testing {
namespace {

using Readiness = SyncFixture;

TEST_F(Readiness, EmptyRootRepositoryStartsNoWatcherAndReadsAsZero) {
  auto ll = build_with({data::RepoSpec{"site", data::RevSelector::empty_root(), false}});
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  EXPECT_TRUE(watchers_->started().empty());
  // The empty root has nothing to resolve, so loading it asks the service for neither a change nor
  // a ref.
  EXPECT_EQ(calls("GetChange") + calls("ResolveRef"), 0u);

  auto rev = current_rev(*ll, sync_, "acme", "site");
  ASSERT_TRUE(rev) << rev.error().to_string();
  EXPECT_EQ(*rev, data::RevSelector::empty_root());
  auto current = current_change(*ll, sync_, "acme", "site");
  ASSERT_TRUE(current) << current.error().to_string();
  // Default-constructed ids are the zero ids, so callers get a valid pair and not an error for a
  // repository without a commit.
  EXPECT_EQ(*current, (data::ChangeAndCommit{client::ChangeId(), client::CommitId()}));
  // Checked again because the reads above ready the repository too, and they must not start a
  // watcher either.
  EXPECT_TRUE(watchers_->started().empty());
}

TEST_F(Readiness, ConfiguredBookmarkLoadsThereWithoutListingRecords) {
  auto feature = repo_->create_change({main_commit()}, "feature");
  ASSERT_TRUE(feature);
  ASSERT_TRUE(repo_->create_bookmark("feature", feature->commit));
  auto ll = build_with({data::RepoSpec{"site", data::RevSelector::bookmark("feature"), false}});

  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  // A configured revision already says where to load, so the records that would supply a default
  // bookmark are not listed.
  EXPECT_EQ(rest_listings(), 0u);
  auto current = current_change(*ll, sync_, "acme", "site");
  ASSERT_TRUE(current) << current.error().to_string();
  EXPECT_EQ(current->change_id, change_id(feature->id));
  EXPECT_EQ(current->commit_id, commit_id(feature->commit));
  // The watcher follows the change behind the bookmark, not the bookmark's name. Comparing the
  // whole vector also shows that the later read started no second one.
  EXPECT_EQ(watchers_->started(), std::vector<client::ChangeId>{change_id(feature->id)});
}

TEST_F(Readiness, UnconfiguredRepositoryLoadsAtItsRecordsDefaultBookmark) {
  auto ll = build_with({});
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  // Only a lower bound: the default bookmark must come from a listing, but how many listings that
  // takes is left open.
  EXPECT_GE(rest_listings(), 1u);
  auto current = current_change(*ll, sync_, "acme", "site");
  ASSERT_TRUE(current) << current.error().to_string();
  EXPECT_EQ(current->change_id, change_id(main_change()));
  EXPECT_EQ(current->commit_id, commit_id(main_commit()));
}

TEST_F(Readiness, UnknownRepositoryIsNotFound) {
  auto ll = build_with({});
  auto ready = ensure_repo_ready(*ll, sync_, "acme", "nope");
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().to_string(), "repo 'acme/nope' not found");
  // list_changes readies the repository itself and passes that error on unchanged, without the
  // "list_changes on" prefix its own failures carry.
  auto listed = list_changes(*ll, sync_, "acme", "nope", 5);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().to_string(), "repo 'acme/nope' not found");
  EXPECT_TRUE(watchers_->started().empty());
}

TEST_F(Readiness, LoadedAndFollowedRepositoryAsksTheServiceNothing) {
  auto ll = build_with({});
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  // The baseline is taken after the first load, which does need the service. Everything after it
  // must be answered from local state.
  const std::size_t grpc = grpc_calls();
  const std::size_t rest = rest_requests();

  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  ASSERT_TRUE(current_rev(*ll, sync_, "acme", "site"));
  ASSERT_TRUE(current_commit_oid(*ll, sync_, "acme", "site"));
  EXPECT_EQ(grpc_calls(), grpc);
  EXPECT_EQ(rest_requests(), rest);
  // Still the one watcher from the first load: readying a repository that is already followed does
  // not start another.
  EXPECT_EQ(watchers_->started().size(), 1u);
}

TEST_F(Readiness, CurrentRevNamesTheLoadedChange) {
  auto ll = build_with({});
  auto rev = current_rev(*ll, sync_, "acme", "site");
  ASSERT_TRUE(rev) << rev.error().to_string();
  // The repository was loaded through the main bookmark, yet the answer is a change selector, so
  // it keeps naming this change even if the bookmark moves.
  EXPECT_EQ(*rev, data::RevSelector::change(change_id(main_change())));
  auto commit = current_commit_oid(*ll, sync_, "acme", "site");
  ASSERT_TRUE(commit);
  EXPECT_EQ(*commit, commit_id(main_commit()));
}

}  // namespace
}  // namespace tulv::sync::testing
