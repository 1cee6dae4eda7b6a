// What a switch of the write target does to the repository's local view, conflict metadata and
// last op id, and the reset that a failed switch leaves for the next operation.

#include "sync/change_ops.h"
#include "sync/repo_ready.h"
#include "tests/sync/sync_fixture.h"

namespace tulv::sync::testing {
namespace {

using inode::testing::bytes;

class Switch : public SyncFixture {
 protected:
  // A change beside main whose README.md reads "other\n".
  void SetUp() override {
    SyncFixture::SetUp();
    auto other = repo_->create_change({main_commit()}, "other");
    ASSERT_TRUE(other);
    ASSERT_TRUE(
        repo_->apply_ops(other->id, std::nullopt,
                         {test_server::ModifyFile{"README.md", {"other\n", std::nullopt}}}));
    auto snap = repo_->snapshot(other->id, std::nullopt, std::nullopt);
    ASSERT_TRUE(snap);
    other_ = other->id;
  }

  const client::VcsClient& client_of(inode::TulvLL& ll) {
    return *ll.data()->repo_state("acme", "site")->client;
  }

  test_server::ChangeKey other_{};
};

TEST_F(Switch, NewChangeIsTheWriteTargetAndDropsUnflushedContent) {
  auto ll = build_with({});
  ASSERT_EQ(read_site(*ll, {"README.md"}), "hello\n");
  // The directories stay referenced, as the path layer pins every directory it walks through;
  // the file itself is held only by its write-buffer entry.
  inode::InodeRef root = ll->root();
  auto dirs = walk(*ll, root, {"acme", "site"});
  ASSERT_EQ(dirs.size(), 2u);
  {
    auto file = must(*ll, dirs.back().ref, "README.md");
    ASSERT_TRUE(ll->write(file.ref.ino(), 0, bytes("local edit\n")));
  }

  auto created =
      new_change(*ll, sync_, "acme", "site", data::RevSelector::change(change_id(other_)), "next");
  ASSERT_TRUE(created) << created.error().to_string();
  auto current = current_change(*ll, sync_, "acme", "site");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->change_id, *created);
  EXPECT_TRUE(ll->data()->repo_state("acme", "site")->read_write_state().has_change);
  EXPECT_EQ(watchers_->started().back(), *created);
  // The new change starts from other's commit; the local edit was never sent.
  EXPECT_EQ(read_site(*ll, {"README.md"}), "other\n");
  EXPECT_EQ(calls("ApplyOps"), 0u);
}

TEST_F(Switch, NewChangeForgetsTheOldConflictsAndTheNextWriteGoesThrough) {
  ASSERT_TRUE(repo_->set_conflicts(
      main_change(), {test_server::ConflictRecord{
                         "README.md", {repo_->put_blob("a\n")}, {repo_->put_blob("b\n")}}}));
  auto ll = build_with({});
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  ASSERT_TRUE(
      edit_change(*ll, sync_, "acme", "site", data::RevSelector::change(change_id(main_change()))));
  ASSERT_TRUE(ll->data()->conflict_for_path("acme", "site", "README.md"));

  auto created = new_change(*ll, sync_, "acme", "site",
                            data::RevSelector::change(change_id(other_)), std::nullopt);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_FALSE(ll->data()->conflict_for_path("acme", "site", "README.md"));

  inode::InodeRef root = ll->root();
  auto chain = walk(*ll, root, {"acme", "site", "README.md"});
  ASSERT_EQ(chain.size(), 3u);
  ASSERT_TRUE(ll->write(chain.back().ref.ino(), 0, bytes("written\n")));
  auto flushed = ll->flush_file(chain.back().ref.ino());
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  auto files = repo_->working_files(test_server::ChangeKey(created->bytes()));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->at("README.md").substr(0, 8), "written\n");
}

TEST_F(Switch, EditToTheEmptyRootShowsTheEmptyTree) {
  auto ll = build_with({});
  inode::InodeRef root = ll->root();
  auto site = walk(*ll, root, {"acme", "site"});
  ASSERT_EQ(site.size(), 2u);
  client_of(*ll).set_last_op_id(7);

  auto edited = edit_change(*ll, sync_, "acme", "site", data::RevSelector::empty_root());
  ASSERT_TRUE(edited) << edited.error().to_string();
  EXPECT_EQ(*edited, client::ChangeId());
  EXPECT_EQ(current_rev(*ll, sync_, "acme", "site").value(), data::RevSelector::empty_root());
  EXPECT_FALSE(ll->data()->repo_state("acme", "site")->read_write_state().has_change);
  EXPECT_EQ(client_of(*ll).last_op_id(), 0u);
  auto listing = ll->opendir(site.back().ref);
  ASSERT_TRUE(listing) << listing.error().to_string();
  EXPECT_TRUE(listing->entries.empty());
}

TEST_F(Switch, EditOnReadOnlyRepositorySwitchesWhatItReads) {
  auto ll = build_with({data::RepoSpec{"site", std::nullopt, true}});
  auto edited =
      edit_change(*ll, sync_, "acme", "site", data::RevSelector::change(change_id(other_)));
  ASSERT_TRUE(edited) << edited.error().to_string();
  EXPECT_EQ(*edited, change_id(other_));
  EXPECT_FALSE(ll->data()->repo_state("acme", "site")->read_write_state().has_change);
  EXPECT_EQ(read_site(*ll, {"README.md"}), "other\n");
}

TEST_F(Switch, LastOpIdMovesBackOnlyWhenTheChangeSwitches) {
  auto ll =
      build_with({data::RepoSpec{"site", data::RevSelector::change(change_id(other_)), false}});
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  // Ahead of the service's answer, as a watcher that saw another writer's operation leaves it.
  client_of(*ll).set_last_op_id(1000);

  ASSERT_TRUE(
      edit_change(*ll, sync_, "acme", "site", data::RevSelector::change(change_id(other_))));
  EXPECT_EQ(client_of(*ll).last_op_id(), 1000u);

  ASSERT_TRUE(
      edit_change(*ll, sync_, "acme", "site", data::RevSelector::change(change_id(main_change()))));
  EXPECT_EQ(client_of(*ll).last_op_id(), repo_->get_change(main_change())->last_op_id);
}

TEST_F(Switch, FailedWatcherRestartIsReturnedWithTheSwitchInForce) {
  auto ll = build_with({});
  ASSERT_TRUE(ensure_repo_ready(*ll, sync_, "acme", "site"));
  watchers_->fail_with(storage::FsError::internal("watchers refused"));

  auto edited =
      edit_change(*ll, sync_, "acme", "site", data::RevSelector::change(change_id(other_)));
  ASSERT_FALSE(edited);
  EXPECT_TRUE(edited.error().to_string().starts_with("internal tulv bug: watchers refused"))
      << edited.error().to_string();
  EXPECT_EQ(ll->data()->current_change("acme", "site")->change_id, change_id(other_));

  // The next operation starts the generation that follows the edited change.
  watchers_->fail_with(std::nullopt);
  ASSERT_TRUE(current_change(*ll, sync_, "acme", "site"));
  EXPECT_EQ(watchers_->started().back(), change_id(other_));
}

TEST_F(Switch, FailedResetIsRunByTheNextOperation) {
  auto ll = build_with({});
  ASSERT_EQ(read_site(*ll, {"README.md"}), "hello\n");
  // The reset after the switch reads the new commit's tree; the first two reads fail.
  server_->controls().fail_next("GetCommit", 2, grpc::StatusCode::PERMISSION_DENIED, "no");

  auto created = new_change(*ll, sync_, "acme", "site",
                            data::RevSelector::change(change_id(other_)), std::nullopt);
  ASSERT_FALSE(created);
  EXPECT_TRUE(sync_.reset_pending("acme", "site"));
  auto switched = ll->data()->current_change("acme", "site");
  ASSERT_TRUE(switched);
  EXPECT_NE(switched->change_id, change_id(main_change()));

  // The next operation tries the reset first, and fails with it while it fails.
  auto failed = current_change(*ll, sync_, "acme", "site");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(sync_.reset_pending("acme", "site"));

  const std::uint64_t reads = calls("GetCommit");
  auto current = current_change(*ll, sync_, "acme", "site");
  ASSERT_TRUE(current) << current.error().to_string();
  EXPECT_EQ(current->change_id, switched->change_id);
  EXPECT_FALSE(sync_.reset_pending("acme", "site"));
  EXPECT_GT(calls("GetCommit"), reads);
  EXPECT_EQ(read_site(*ll, {"README.md"}), "other\n");

  // Done once: later operations read without resetting.
  const std::uint64_t after = calls("GetCommit");
  ASSERT_TRUE(current_rev(*ll, sync_, "acme", "site"));
  EXPECT_EQ(calls("GetCommit"), after);
}

}  // namespace
}  // namespace tulv::sync::testing
