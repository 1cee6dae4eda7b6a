/*
 * Exercises what a loaded repository can be asked and how its stored change moves: root trees,
 * switches to another change, conflicts, listings, attributes and commit advances. Apart from the
 * test of set_conflicts, each test loads the state first, then acts through the data layer or
 * behind its back through repo_, and compares the answers with the model. Call counts show when an
 * answer came from stored state.
 */
#include "data_fixture.h"

namespace tulv::data::testing {
namespace {

using ReadsTest = DataFixture;

// A change on top of main whose conflict list is `conflicts`.
test_server::ChangeKey conflicted_change(test_server::Repository& repo,
                                         const client::CommitId& base,
                                         std::vector<test_server::ConflictRecord> conflicts) {
  auto change = repo.create_change({base.bytes()}, std::nullopt);
  EXPECT_TRUE(change.has_value());
  // Set on the model before the caller switches to the change, because edit_change is expected to
  // bring the conflict list along.
  EXPECT_TRUE(repo.set_conflicts(change->id, std::move(conflicts)).has_value());
  return change->id;
}

// A commit names an immutable commit, so its root is asked for once; afterwards even an outage
// of the service leaves it readable.
TEST_F(ReadsTest, RootTreeOfAKnownCommitIsReadOnce) {
  // Without the change's answer, which would name the root, loading leaves it unknown.
  controls().fail_next("GetChange", 1, grpc::StatusCode::NOT_FOUND, "no change");
  load();
  for (int i = 0; i < 3; ++i) {
    auto tree = data_->resolve_root_tree("acme", "site");
    ASSERT_TRUE(tree.has_value()) << tree.error().to_string();
    EXPECT_EQ(tree->oid(), main_tree());
    // Armed after the second read, so the third one runs during the outage. Together with the
    // count of one below, this shows that the first read alone reached the service.
    if (i == 1) controls().fail_next("GetCommit", 10, grpc::StatusCode::UNAVAILABLE, "down");
  }
  EXPECT_EQ(calls("GetCommit"), 1u);
}

// Every way the stored commit moves is seen by the next read: our own snapshot (whose answer
// names its root, so nothing is asked), another writer's commit the stored ids advance to, a
// switch of the change and a reset of the repository's state.
TEST_F(ReadsTest, RootTreeFollowsEveryNewCommit) {
  load();
  // Returns an empty id on failure, so the comparison at the call site fails as well instead of
  // dereferencing an error.
  auto root = [&] {
    auto tree = data_->resolve_numbered_root("acme", "site");
    EXPECT_TRUE(tree.has_value()) << tree.error().to_string();
    return tree ? tree->tree.oid() : client::Oid();
  };
  // Takes the commit id the data layer holds and asks the model for that commit's tree. This gives
  // an expected value that does not pass through the root lookup under test.
  auto stored_tree = [&] {
    auto current = data_->current_change("acme", "site");
    EXPECT_TRUE(current.has_value());
    auto tree = repo_->commit_tree(current->commit_id.bytes());
    EXPECT_TRUE(tree.has_value());
    return tree ? to_oid(*tree) : client::Oid();
  };
  EXPECT_EQ(root(), main_tree());

  // Our write.
  client::ChangeId ours;
  {
    auto handle = data_->writeable("acme", "site");
    ASSERT_TRUE(handle.has_value());
    // ensure_change() is called on an rvalue and uses up the handle; from here on the returned
    // change is the one to write through.
    auto change = std::move(*handle).ensure_change();
    ASSERT_TRUE(change.has_value()) << change.error().to_string();
    ours = change->change_id();
    ASSERT_TRUE(change->client()->create_file(ours, "ours.txt", "x", std::nullopt).has_value());
    auto snapped = change->snapshot();
    ASSERT_TRUE(snapped.has_value()) << snapped.error().to_string();
    // The stored commit must already have moved when snapshot() returns, since stored_tree()
    // starts from it.
    EXPECT_EQ(snapped->oid(), stored_tree());
  }
  // Earlier steps may have asked for commits, so the difference is compared and not the total.
  const std::uint64_t before_ours = calls("GetCommit");
  EXPECT_EQ(root(), stored_tree());
  EXPECT_EQ(calls("GetCommit"), before_ours);

  // Another writer's commit on our change.
  ASSERT_TRUE(repo_
                  ->apply_ops(ours.bytes(), std::nullopt,
                              {test_server::CreateFile{"theirs.txt", {"y", std::nullopt}}})
                  .has_value());
  // This commit is made on the model alone; the data layer learns of it only through the
  // advance_commit call that follows.
  auto theirs = repo_->snapshot(ours.bytes(), std::nullopt, std::nullopt);
  ASSERT_TRUE(theirs.has_value());
  auto moved =
      data_->advance_commit("acme", "site", ours, client::CommitId(to_oid(theirs->commit)));
  // Two separate checks: the call succeeded, and its value says that the stored commit really
  // moved.
  ASSERT_TRUE(moved.has_value() && *moved);
  EXPECT_EQ(root(), to_oid(theirs->tree));

  // A switch back to main, then a reset that loads the state again.
  ASSERT_TRUE(data_->edit_change("acme", "site", RevSelector::bookmark("main")).has_value());
  EXPECT_EQ(root(), main_tree());
  // Without this, load() would keep the existing state and never look at the moved bookmark.
  data_->remove_repo_state("acme", "site");
  ASSERT_TRUE(repo_
                  ->apply_ops(main_change_.bytes(), std::nullopt,
                              {test_server::CreateFile{"later.txt", {"z", std::nullopt}}})
                  .has_value());
  auto later = repo_->snapshot(main_change_.bytes(), std::nullopt, std::nullopt);
  ASSERT_TRUE(later.has_value());
  // Loading resolves main by name, so the bookmark must point at the new commit before load()
  // runs.
  ASSERT_TRUE(repo_->move_bookmark("main", 0, later->commit).has_value());
  load();
  EXPECT_EQ(root(), to_oid(later->tree));
}

TEST_F(ReadsTest, RootTreeOfAnUnknownCommitNamesTheCommit) {
  load(RevSelector::empty_root());
  // The empty root stores a commit id of all zeros, which the service cannot answer for. The error
  // names the operation, that id and the repository.
  auto tree = data_->resolve_root_tree("acme", "site");
  ASSERT_FALSE(tree.has_value());
  EXPECT_TRUE(tree.error().to_string().starts_with(
      "get_commit on 0000000000000000000000000000000000000000 in acme/site: "))
      << tree.error().to_string();
}

TEST_F(ReadsTest, EditChangeStoresTheChangeItsConflictsAndLastOpId) {
  load();
  const auto a = repo_->put_blob("ours\n");
  const auto b = repo_->put_blob("theirs\n");
  const auto base = repo_->put_blob("base\n");
  // The second conflict has one add and no removes; its path is used below to show that another
  // repository does not see it.
  const auto id =
      conflicted_change(*repo_, main_commit_, {{"src/x.txt", {a, b}, {base}}, {"y.txt", {a}, {}}});

  auto edited = data_->edit_change("acme", "site", RevSelector::change(to_change(id)));
  ASSERT_TRUE(edited.has_value()) << edited.error().to_string();
  EXPECT_EQ(edited->change_id, to_change(id));
  ASSERT_TRUE(edited->root_tree.has_value());

  {
    auto handle = data_->writeable("acme", "site");
    ASSERT_TRUE(handle.has_value());
    // Unlike a plain load, which leaves has_change false, switching to a change in a writeable
    // repository makes it the target of writes.
    const WriteState ws = *handle->state();
    EXPECT_TRUE(ws.has_change);
    EXPECT_EQ(ws.change_id, to_change(id));
  }

  auto conflict = data_->conflict_for_path("acme", "site", "src/x.txt");
  ASSERT_TRUE(conflict.has_value());
  // Vector equality also checks the order, so the adds must come back as they were recorded.
  EXPECT_EQ(conflict->adds, (std::vector<client::Oid>{to_oid(a), to_oid(b)}));
  EXPECT_EQ(conflict->removes, (std::vector<client::Oid>{to_oid(base)}));

  // Matching is exact: no leading slash, no case folding.
  for (const char* other : {"/src/x.txt", "SRC/x.txt", "src/x.txt/", "src"}) {
    EXPECT_FALSE(data_->conflict_for_path("acme", "site", other).has_value()) << other;
  }
  // y.txt is in conflict in site, so finding nothing under web shows that the map belongs to one
  // repository.
  EXPECT_FALSE(data_->conflict_for_path("acme", "web", "y.txt").has_value());
}

TEST_F(ReadsTest, SwitchingToTheEmptyRootClearsTheConflicts) {
  load();
  const auto a = repo_->put_blob("a\n");
  const auto id = conflicted_change(*repo_, main_commit_, {{"c.txt", {a}, {}}});
  ASSERT_TRUE(data_->edit_change("acme", "site", RevSelector::change(to_change(id))));
  ASSERT_TRUE(data_->conflict_for_path("acme", "site", "c.txt").has_value());

  // The first edit may have read the change, so the baseline is taken after it; the switch to the
  // empty root must add no call.
  const auto get_change_calls = calls("GetChange");
  auto edited = data_->edit_change("acme", "site", RevSelector::empty_root());
  ASSERT_TRUE(edited.has_value());
  // The empty root has no change on the service: the change id is the default one, and the tree is
  // the well-known empty tree.
  EXPECT_EQ(edited->change_id, client::ChangeId{});
  EXPECT_EQ(edited->root_tree->to_hex(), kEmptyTreeHex);
  EXPECT_EQ(calls("GetChange"), get_change_calls);
  EXPECT_EQ(data_->current_change("acme", "site")->commit_id, client::CommitId{});
  // A new file at the formerly conflicted path must not read as the old conflict.
  EXPECT_FALSE(data_->conflict_for_path("acme", "site", "c.txt").has_value());
}

TEST_F(ReadsTest, EditingAReadOnlyRepoKeepsWritesRefused) {
  // Registering the organisation again adds site to its read-only names, before the state is
  // loaded.
  data_->add_org_sync("acme", service_, std::nullopt, {"site"});
  load();
  // The switch itself succeeds, because it changes what is read. It just must not record a change
  // to write to, as it would in a writeable repository.
  ASSERT_TRUE(data_->edit_change("acme", "site", RevSelector::bookmark("main")));
  auto state = data_->repo_state("acme", "site");
  EXPECT_FALSE(state->read_write_state().has_change);
  // The refusal comes when the handle is requested, before there is anything to write through.
  auto handle = data_->writeable("acme", "site");
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().to_string(), "repo is read-only");
}

// The revision has to resolve before the stored change is replaced, so an unknown bookmark leaves
// the old change in place and the error names the selector.
TEST_F(ReadsTest, FailedEditLeavesEverythingAsItWas) {
  load();
  const auto before = data_->current_change("acme", "site");
  auto edited = data_->edit_change("acme", "site", RevSelector::bookmark("nope"));
  ASSERT_FALSE(edited.has_value());
  EXPECT_TRUE(
      edited.error().to_string().starts_with("resolve_rev on Bookmark(\"nope\") in acme/site: "));
  EXPECT_EQ(*data_->current_change("acme", "site"), *before);
}

TEST_F(ReadsTest, ListChangesHonoursTake) {
  load();
  client::CommitId head = main_commit_;
  // Four commits stacked on main give a history of at least five, so a result of three comes from
  // the limit and not from running out. head ends as the newest commit.
  for (int i = 0; i < 4; ++i) {
    auto change = repo_->create_change({head.bytes()}, std::nullopt);
    ASSERT_TRUE(change.has_value());
    head = client::CommitId(to_oid(change->commit));
  }
  // Taking zero is answered with an empty list and without asking the service.
  auto none = data_->list_changes("acme", "site", head, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(calls("ListChanges"), 0u);

  auto three = data_->list_changes("acme", "site", head, 3);
  ASSERT_TRUE(three.has_value()) << three.error().to_string();
  EXPECT_EQ(three->size(), 3u);
  // The list starts with the commit it was asked about, not with its parent. Its id is held as hex
  // text here, hence the conversion.
  EXPECT_EQ((*three)[0].commit_id, head.to_hex());
}

TEST_F(ReadsTest, ListsBookmarksAndAttributes) {
  load();
  ASSERT_TRUE(repo_->create_bookmark("feature", main_commit_.bytes()).has_value());
  auto names = data_->list_bookmarks("acme", "site");
  ASSERT_TRUE(names.has_value()) << names.error().to_string();
  // The names come back in alphabetical order, although main existed first.
  EXPECT_EQ(*names, (std::vector<std::string>{"feature", "main"}));

  repo_->set_xattrs("README.md", {{"user.k", std::string("v")}});
  auto attrs = data_->get_xattrs("acme", "site", "README.md");
  // The result has two layers: the outer one tells whether the data layer could ask at all, the
  // inner one holds the service's answer or its status.
  ASSERT_TRUE(attrs.has_value());
  ASSERT_TRUE(attrs->has_value());
  EXPECT_EQ((*attrs)->at("user.k"), "v");

  // A service failure is the success value, for the caller to look at its status.
  controls().fail_next("GetXattrs", 1, grpc::StatusCode::PERMISSION_DENIED, "no");
  auto failed = data_->get_xattrs("acme", "site", "README.md");
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().code(), grpc::StatusCode::PERMISSION_DENIED);
}

// The list is keyed by path, and a later entry for a path overwrites an earlier one instead of
// merging with it. With two entries for p, the second wins, so its adds hold only the id made of
// b's. An empty list then clears p and q together.
TEST_F(ReadsTest, SetConflictsReplacesTheWholeMap) {
  vcs::ConflictInfo first;
  first.set_path("p");
  client::Oid::from_hex(std::string(40, 'a'))->to_wire(first.add_adds());
  vcs::ConflictInfo second;
  second.set_path("p");
  client::Oid::from_hex(std::string(40, 'b'))->to_wire(second.add_adds());
  vcs::ConflictInfo other;
  other.set_path("q");

  data_->set_conflicts("acme", "site", {first, second, other});
  auto p = data_->conflict_for_path("acme", "site", "p");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->adds, (std::vector<client::Oid>{*client::Oid::from_hex(std::string(40, 'b'))}));

  data_->set_conflicts("acme", "site", {});
  EXPECT_FALSE(data_->conflict_for_path("acme", "site", "p").has_value());
  EXPECT_FALSE(data_->conflict_for_path("acme", "site", "q").has_value());
}

TEST_F(ReadsTest, AdvanceCommitMovesOnlyTheStoredChange) {
  load();
  // A made-up id that was not taken from the model; the move does not depend on the commit
  // existing there.
  const client::CommitId next(*client::Oid::from_hex(std::string(40, 'c')));
  struct Case {
    const char* name;
    client::ChangeId change;
    client::CommitId commit;
    bool expected;
  };
  // The cases run in order on one stored pair. The first stores next, the second finds the same
  // pair and reports no move, and the third names a change that is not stored, so main's commit is
  // refused and next remains.
  const Case cases[] = {
      {"same change, new commit", main_change_, next, true},
      {"same pair again", main_change_, next, false},
      {"another change", client::ChangeId{}, main_commit_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto moved = data_->advance_commit("acme", "site", c.change, c.commit);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, c.expected);
  }
  auto target = data_->write_target("acme", "site");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->change_id, main_change_);
  EXPECT_EQ(target->commit_id, next);
  // Advancing updates the ids that are read and does not turn the change into one for writing.
  EXPECT_FALSE(data_->repo_state("acme", "site")->read_write_state().has_change);
}

TEST_F(ReadsTest, AdvanceCommitNeverGoesBackToAnEarlierCommit) {
  load();
  // Repeats one character forty times to make an id, so only hexadecimal digits may be passed.
  const auto commit = [](char c) {
    return client::CommitId(*client::Oid::from_hex(std::string(40, c)));
  };
  struct Case {
    const char* name;
    client::CommitId commit;
    CommitOrder order;
    bool expected;
    // The commit expected to be stored after the call, whether or not it moved.
    client::CommitId held;
  };
  // Each case starts from what the previous one left. Event 5 stores c; 4 and a second 5 are
  // refused. Event 7 names c itself, so nothing moves, yet 7 is remembered and 6 is refused next.
  // An answer without an event id counts only if the commit it was read from is still held: seen b
  // fails against c, seen c lets f in. That leaves the remembered event at 7, so 7 is refused and
  // 8 stores a.
  const Case cases[] = {
      {"a later log entry", commit('c'), {.event_id = 5, .seen = std::nullopt}, true, commit('c')},
      {"an earlier entry's commit",
       commit('b'),
       {.event_id = 4, .seen = std::nullopt},
       false,
       commit('c')},
      {"the same entry again",
       commit('d'),
       {.event_id = 5, .seen = std::nullopt},
       false,
       commit('c')},
      {"the held commit, later",
       commit('c'),
       {.event_id = 7, .seen = std::nullopt},
       false,
       commit('c')},
      {"an entry between", commit('e'), {.event_id = 6, .seen = std::nullopt}, false, commit('c')},
      {"an answer another advance overtook",
       commit('f'),
       {.event_id = std::nullopt, .seen = commit('b')},
       false,
       commit('c')},
      {"an answer read from the held commit",
       commit('f'),
       {.event_id = std::nullopt, .seen = commit('c')},
       true,
       commit('f')},
      {"an entry no later than the one learnt",
       commit('a'),
       {.event_id = 7, .seen = std::nullopt},
       false,
       commit('f')},
      {"the next entry", commit('a'), {.event_id = 8, .seen = std::nullopt}, true, commit('a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto moved = data_->advance_commit("acme", "site", main_change_, c.commit, c.order);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, c.expected);
    EXPECT_EQ(data_->write_target("acme", "site")->commit_id, c.held);
  }
}

}  // namespace
}  // namespace tulv::data::testing
