/*
 * The repository model is driven directly, without a server or any protocol. A change collects
 * file operations in a working tree, a snapshot turns that tree into a commit, and logs of both
 * can be replayed from a given id. The fixture opens a fresh change on top of main's seeded
 * commit, and most tests edit it through `apply`. Writers are kept from overwriting each other by
 * a number they must pass back: the last op id for changes, the update sequence for bookmarks.
 */
#include "testing/server/repository.h"

#include <gtest/gtest.h>

#include "testing/server/model.h"

namespace tulv::test_server {
namespace {

// The `nullopt` means that the bytes are given inline instead of through the id of a stored blob.
FileOp create(std::string path, std::string data, std::uint32_t mode = 0) {
  return CreateFile{std::move(path), {std::move(data), std::nullopt}, mode};
}

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = model_.create_repository("acme", "site", {{"README", {"hi\n"}}});
    auto main = repo_->resolve_ref("refs/heads/main");
    ASSERT_TRUE(main.has_value());
    base_commit_ = main->target;
    // The new change has main's commit as its parent, so its files start out as the seed files.
    auto change = repo_->create_change({base_commit_}, std::nullopt);
    ASSERT_TRUE(change.has_value());
    change_ = change->id;
  }

  // Reads the current last op id and passes it as the expectation, so a batch sent this way is not
  // stale. Tests of staleness call `apply_ops` themselves.
  ModelResult<ApplyResult> apply(std::vector<FileOp> ops) {
    auto c = repo_->get_change(change_);
    return repo_->apply_ops(change_, c->last_op_id, ops);
  }

  Model model_;
  std::shared_ptr<Repository> repo_;
  ObjectId base_commit_{};
  ChangeKey change_{};
};

TEST_F(RepositoryTest, FirstChangeOfMainHoldsTheSeedFiles) {
  auto main = repo_->resolve_ref("refs/heads/main");
  ASSERT_TRUE(main->change.has_value());
  auto files = repo_->working_files(*main->change);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::map<std::string, std::string>{{"README", "hi\n"}}));
  auto record = model_.get("acme", "site");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->default_bookmark, "main");
  EXPECT_EQ(record->head_change_id, to_text(*main->change));
  // Compares pointers: the lookup by id must give the same repository object, not an equal copy.
  EXPECT_EQ(model_.find_by_id(record->id), repo_);
}

TEST_F(RepositoryTest, OpIdsGrowAndStaleExpectationsAreRefused) {
  auto first = apply({create("a.txt", "1")});
  ASSERT_TRUE(first.has_value());
  // A change without operations has last op id 0.
  EXPECT_EQ(first->previous_last_op_id, 0u);
  EXPECT_GT(first->last_op_id, 0u);
  auto second = apply({create("b.txt", "2"), create("c.txt", "3")});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->previous_last_op_id, first->last_op_id);
  EXPECT_GT(second->last_op_id, first->last_op_id);
  EXPECT_EQ(second->applied_ops, 2u);

  // `second` has moved the last op id on, so the id from `first` is out of date and the file must
  // not appear.
  auto stale = repo_->apply_ops(change_, first->last_op_id, {create("d.txt", "4")});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, ModelCode::Aborted);
  EXPECT_EQ(stale.error().message, "expected_last_op_id does not match current change state");
  EXPECT_FALSE(repo_->working_files(change_)->contains("d.txt"));

  // Without an expectation a writer is never stale; a snapshot keeps the last op id.
  ASSERT_TRUE(repo_->apply_ops(change_, std::nullopt, {create("d.txt", "4")}).has_value());
  std::uint64_t last = repo_->get_change(change_)->last_op_id;
  ASSERT_TRUE(repo_->snapshot(change_, last, std::nullopt).has_value());
  EXPECT_EQ(repo_->get_change(change_)->last_op_id, last);
  // A snapshot checks its expectation as well, although it does not advance the op id.
  EXPECT_FALSE(repo_->snapshot(change_, last - 1, std::nullopt).has_value());
}

TEST_F(RepositoryTest, BatchIsAllOrNothing) {
  // The first operation would succeed alone. The failure of the second must undo it and leave the
  // last op id at 0.
  auto r = apply({create("new.txt", "x"), ModifyFile{"missing.txt", {"y", std::nullopt}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ModelCode::NotFound);
  EXPECT_FALSE(repo_->working_files(change_)->contains("new.txt"));
  EXPECT_EQ(repo_->get_change(change_)->last_op_id, 0u);
}

TEST_F(RepositoryTest, OperationsRefuseWhatTheTreeDoesNotAllow) {
  // Provides a directory with content and a plain file to collide with. The cases below are all
  // refused, so each one starts from this same tree.
  ASSERT_TRUE(apply({create("dir/f.txt", "f"), create("file", "x")}).has_value());
  struct Case {
    const char* name;
    FileOp op;
    ModelCode code;
  };
  // The codes follow a pattern: NotFound for a path or blob that does not exist,
  // FailedPrecondition for a path of the wrong kind or a directory that is not empty,
  // InvalidArgument for requests that are wrong whatever the tree holds.
  const Case cases[] = {
      {"delete missing", DeletePath{"nope", false}, ModelCode::NotFound},
      {"delete non-empty dir", DeletePath{"dir", false}, ModelCode::FailedPrecondition},
      {"modify missing", ModifyFile{"nope", {}}, ModelCode::NotFound},
      {"modify dir", ModifyFile{"dir", {}}, ModelCode::FailedPrecondition},
      {"move missing", MovePath{"nope", "x"}, ModelCode::NotFound},
      {"move into itself", MovePath{"dir", "dir/sub"}, ModelCode::InvalidArgument},
      {"set mode missing", SetMode{"nope", kModeExecutable}, ModelCode::NotFound},
      {"set mode bad", SetMode{"file", 40000}, ModelCode::InvalidArgument},
      {"create over dir", create("dir", "x"), ModelCode::FailedPrecondition},
      {"create under file", create("file/x", "x"), ModelCode::FailedPrecondition},
      {"create bad mode", create("m", "x", 40000), ModelCode::InvalidArgument},
      {"absolute path", create("/abs", "x"), ModelCode::InvalidArgument},
      {"dot dot", create("a/../b", "x"), ModelCode::InvalidArgument},
      {"empty op", EmptyOp{}, ModelCode::InvalidArgument},
      {"unknown blob", CreateFile{"b", {"", ObjectId{}}, 0}, ModelCode::NotFound},
  };
  for (const Case& c : cases) {
    auto r = apply({c.op});
    // Must be an ASSERT, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().message;
  }
}

TEST_F(RepositoryTest, OperationsReportTheirInvalidations) {
  ASSERT_TRUE(apply({create("dir/a", "a"), create("dir/sub/b", "b")}).has_value());
  // Operations in a batch see the results of those before them: "moved/a" exists only once the
  // move is done.
  ASSERT_TRUE(apply({MovePath{"dir", "moved"}, SetSymlink{"ln", "moved/a"},
                     SetMode{"moved/a", kModeExecutable}, DeletePath{"moved/sub", true}})
                  .has_value());
  std::size_t cursor = 0;
  auto events = repo_->op_replay(change_, 0, cursor);
  ASSERT_TRUE(events.has_value());
  // One event for each batch, not for each operation.
  ASSERT_EQ(events->size(), 2u);
  // Four operations give five invalidations, as a move reports both its old and its new path. The
  // flag is true for the directories and false for single files.
  EXPECT_EQ(
      events->at(1).invalidations,
      (std::vector<Invalidation>{
          {"dir", true}, {"moved", true}, {"ln", false}, {"moved/a", false}, {"moved/sub", true}}));
  auto files = *repo_->working_files(change_);
  // A symlink is listed with its target as content. "moved/sub/b" went with its directory.
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"README", "hi\n"}, {"ln", "moved/a"}, {"moved/a", "a"}}));
}

TEST_F(RepositoryTest, SnapshotDropsEmptyDirectoriesAndKeepsParents) {
  ASSERT_TRUE(apply({create("d/x", "x")}).has_value());
  // Leaves "d" in the working tree as an empty directory, which a git tree does not record.
  ASSERT_TRUE(apply({DeletePath{"d/x", false}}).has_value());
  auto snap = repo_->snapshot(change_, std::nullopt, std::nullopt);
  ASSERT_TRUE(snap.has_value());
  auto commit = repo_->get_commit(snap->commit);
  // The parent is the commit the change was created on, not an earlier commit of the same change.
  EXPECT_EQ(commit->object.parents, std::vector<ObjectId>{base_commit_});
  EXPECT_EQ(commit->object.tree, *repo_->commit_tree(base_commit_));  // only README again
  EXPECT_EQ(snap->tree, commit->object.tree);
}

TEST_F(RepositoryTest, EverySnapshotMakesACommitAndAnEvent) {
  ASSERT_TRUE(apply({create("a", "1")}).has_value());
  auto first = repo_->snapshot(change_, std::nullopt, std::nullopt);
  // Nothing has changed since the first snapshot: the tree id stays the same, but the commit and
  // the event are new, and the change points to the newer commit.
  auto again = repo_->snapshot(change_, std::nullopt, std::nullopt);
  ASSERT_TRUE(first.has_value() && again.has_value());
  EXPECT_NE(first->commit, again->commit);
  EXPECT_EQ(first->tree, again->tree);
  EXPECT_GT(again->evolog_id, first->evolog_id);
  EXPECT_EQ(repo_->get_change(change_)->commit, again->commit);
}

TEST_F(RepositoryTest, EvolutionLogReplaysTheChangesHistoryAfterTheResumeId) {
  // Creating the change already made a commit, which is why the replay below has three events for
  // two snapshots.
  ObjectId created = repo_->get_change(change_)->commit;
  ASSERT_TRUE(apply({create("a", "1")}).has_value());
  auto s1 = repo_->snapshot(change_, std::nullopt, std::nullopt);
  ASSERT_TRUE(apply({create("a", "2")}).has_value());
  auto s2 = repo_->snapshot(change_, std::nullopt, std::nullopt);
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_GT(s2->evolog_id, s1->evolog_id);

  // From 0: every commit of the change, the current one last, so a watcher that started from
  // an older commit still sees the event it waits for.
  std::size_t cursor = 0;
  auto fresh = repo_->evo_replay(change_, 0, cursor);
  ASSERT_EQ(fresh->size(), 3u);
  EXPECT_EQ(fresh->at(0).commit, created);
  EXPECT_EQ(fresh->at(1).commit, s1->commit);
  EXPECT_EQ(fresh->at(2).commit, s2->commit);
  EXPECT_EQ(fresh->at(2).id, s2->evolog_id);

  // The resume id is exclusive: the event that carries it is not sent again.
  auto resumed = repo_->evo_replay(change_, s1->evolog_id, cursor);
  ASSERT_EQ(resumed->size(), 1u);
  EXPECT_EQ(resumed->at(0).commit, s2->commit);

  EXPECT_EQ(repo_->evo_replay(ChangeKey{}, 0, cursor).error().code, ModelCode::NotFound);
}

TEST_F(RepositoryTest, ListingsPageWithOpaqueTokens) {
  std::vector<FileOp> ops;
  // Starting at 100 keeps the names equally long, so they sort as f100 to f124.
  for (int i = 0; i < 25; ++i) ops.push_back(create("f" + std::to_string(100 + i), "x"));
  ASSERT_TRUE(apply(ops).has_value());
  auto snap = repo_->snapshot(change_, std::nullopt, std::nullopt);
  std::vector<std::string> names;
  std::string token;
  int pages = 0;
  do {
    auto page = repo_->list_tree(snap->tree, 10, token);
    ASSERT_TRUE(page.has_value());
    for (auto& item : page->items) names.push_back(item.name);
    // An empty token both starts a listing and marks its end, hence the loop that tests at the
    // bottom.
    token = page->next_token;
    ++pages;
  } while (!token.empty());
  // 25 files and README make 26 entries, in pages of 10, 10 and 6. README comes first because 'R'
  // sorts before 'f' by byte value.
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(names.size(), 26u);
  EXPECT_EQ(names.front(), "README");
  EXPECT_EQ(repo_->list_tree(snap->tree, 10, "garbage").error().code, ModelCode::InvalidArgument);
  // A token of one listing is not accepted by another.
  auto first = repo_->list_tree(snap->tree, 10, "");
  // The token came from the snapshot's tree, so it is refused for the tree of the base commit.
  EXPECT_FALSE(repo_->list_tree(*repo_->commit_tree(base_commit_), 10, first->next_token));
}

TEST_F(RepositoryTest, ListChangesWalksTheAncestry) {
  ASSERT_TRUE(apply({create("a", "1")}).has_value());
  auto snap = repo_->snapshot(change_, std::nullopt, std::nullopt);
  // A page size of 0 does not mean an empty page: both changes come back, the newest first and
  // then its parent.
  auto page = repo_->list_changes(snap->commit, 0, "");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].id, change_);
  EXPECT_EQ(page->items[1].id, *repo_->resolve_ref("refs/heads/main")->change);
  auto one = repo_->list_changes(snap->commit, 1, "");
  ASSERT_EQ(one->items.size(), 1u);
  auto rest = repo_->list_changes(snap->commit, 1, one->next_token);
  ASSERT_EQ(rest->items.size(), 1u);
  // The second page ends the history, so its token is empty.
  EXPECT_TRUE(rest->next_token.empty());
}

TEST_F(RepositoryTest, BookmarksAndRefs) {
  auto created = repo_->create_bookmark("feature", base_commit_);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(repo_->create_bookmark("feature", base_commit_).error().code, ModelCode::AlreadyExists);
  auto moved = repo_->move_bookmark("feature", created->update_seq, base_commit_);
  ASSERT_TRUE(moved.has_value());
  // A successful move raises the sequence by one even though the target is the same commit. The
  // old number is then refused, which protects against a writer that missed the move.
  EXPECT_EQ(moved->update_seq, created->update_seq + 1);
  EXPECT_EQ(repo_->move_bookmark("feature", created->update_seq, base_commit_).error().code,
            ModelCode::FailedPrecondition);
  EXPECT_EQ(repo_->move_bookmark("nope", 0, base_commit_).error().code, ModelCode::NotFound);
  // The name is free, so the refusal is about the commit, which does not exist.
  EXPECT_EQ(repo_->create_bookmark("x", ObjectId{}).error().code, ModelCode::NotFound);

  for (const char* name : {"b1", "b2", "b3"})
    ASSERT_TRUE(repo_->create_bookmark(name, base_commit_));
  std::vector<std::string> names;
  std::string token;
  do {
    // Five bookmarks in pages of two take three rounds. The names come out sorted across page
    // borders, whatever the order of creation.
    auto page = repo_->list_refs("refs/heads/", std::nullopt, 2, token);
    ASSERT_TRUE(page.has_value());
    for (auto& r : page->items) names.push_back(r.name);
    token = page->next_token;
  } while (!token.empty());
  EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/b1", "refs/heads/b2", "refs/heads/b3",
                                             "refs/heads/feature", "refs/heads/main"}));
}

TEST_F(RepositoryTest, XattrsHoldBytes) {
  // Four bytes, one of them zero, so the length has to be given.
  std::string binary("\xff\xfe\0x", 4);
  EXPECT_TRUE(repo_->get_xattrs("README").empty());
  EXPECT_TRUE(repo_->set_xattrs("README", {{"user.a", binary}, {"user.b", "text"}}).empty());
  EXPECT_EQ(repo_->get_xattrs("README").at("user.a"), binary);
  // A value of `nullopt` removes the attribute. The result names those that were really removed:
  // "user.b" existed, "user.c" did not.
  EXPECT_EQ(repo_->set_xattrs("README", {{"user.b", std::nullopt}, {"user.c", std::nullopt}}),
            std::vector<std::string>{"user.b"});
  // "user.a" is still there, so the first call has something to clear and the second does not.
  EXPECT_TRUE(repo_->clear_xattrs("README"));
  EXPECT_FALSE(repo_->clear_xattrs("README"));
}

}  // namespace
}  // namespace tulv::test_server
