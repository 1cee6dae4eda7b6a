// The service's unary methods and its credential check, through a real gRPC channel.

#include <gtest/gtest.h>

#include "service_fixture.h"

namespace tulv::test_server {
namespace {

// Three calls send the same request and differ only in their credential: a wrong key, none at all,
// and the fixture's default. The last one must succeed, which shows that the repository and ref
// name were valid and that the two refusals came from the credential.
TEST_F(ServiceTest, RequestsWithoutTheRightKeyAreUnauthenticated) {
  vcs::ResolveRefRequest req;
  req.set_repo_id(repo_->id());
  req.set_ref_name("refs/heads/main");
  vcs::ResolveRefResponse resp;
  auto wrong = context("wrong-key");
  EXPECT_EQ(stub_->ResolveRef(wrong.get(), req, &resp).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  // The fixture's context() puts an authorization entry in each context it makes, so the case
  // without one needs a context built by hand.
  grpc::ClientContext bare;
  EXPECT_EQ(stub_->ResolveRef(&bare, req, &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  auto right = context();
  ASSERT_TRUE(stub_->ResolveRef(right.get(), req, &resp).ok());
  // The expected ids were read straight from the model in SetUp, so this compares the service's
  // answer with the stored state and not with another answer of the service.
  EXPECT_EQ(resp.ref().target_oid().value(), as_bytes(main_commit_));
  EXPECT_EQ(resp.ref().change_id().value(), as_bytes(main_change_));
}

TEST_F(ServiceTest, UnknownThingsAreNotFound) {
  // Takes the call as a lambda so that each call makes its own context, as gRPC allows a
  // ClientContext to serve one call only. The temporary from context() lives until the end of the
  // full expression, which covers the whole blocking call.
  auto code = [&](auto call) { return call().error_code(); };
  vcs::GetChangeRequest change_req;
  change_req.set_repo_id(repo_->id());
  // A value-initialised key converts to an id of the normal length, so it gets as far as the
  // lookup and fails there. The short id at the end of this test is refused with a different code.
  to_proto(ChangeKey{}, change_req.mutable_change_id());
  vcs::GetChangeResponse change_resp;
  EXPECT_EQ(code([&] { return stub_->GetChange(context().get(), change_req, &change_resp); }),
            grpc::StatusCode::NOT_FOUND);
  // Only the repository id changes, so an unknown repository must give the same code as an unknown
  // change in a known one.
  change_req.set_repo_id("no-such-repo");
  EXPECT_EQ(code([&] { return stub_->GetChange(context().get(), change_req, &change_resp); }),
            grpc::StatusCode::NOT_FOUND);

  vcs::GetCommitRequest commit_req;
  commit_req.set_repo_id(repo_->id());
  to_proto(ObjectId{}, commit_req.mutable_commit_oid());
  vcs::GetCommitResponse commit_resp;
  EXPECT_EQ(code([&] { return stub_->GetCommit(context().get(), commit_req, &commit_resp); }),
            grpc::StatusCode::NOT_FOUND);

  vcs::ResolveRefRequest ref_req;
  ref_req.set_repo_id(repo_->id());
  ref_req.set_ref_name("refs/heads/nope");
  vcs::ResolveRefResponse ref_resp;
  EXPECT_EQ(code([&] { return stub_->ResolveRef(context().get(), ref_req, &ref_resp); }),
            grpc::StatusCode::NOT_FOUND);

  vcs::ApplyOpsResponse apply_resp;
  // Here the repository and change both exist and the missing thing is a path: the new change
  // starts from main, which holds just README. No expectation is sent, so the stale-write check
  // cannot be what refuses the call.
  EXPECT_EQ(
      apply(new_change(), std::nullopt, {DeletePath{"missing", false}}, &apply_resp).error_code(),
      grpc::StatusCode::NOT_FOUND);

  // An id of the wrong length is the caller's fault, not an unknown id.
  commit_req.mutable_commit_oid()->set_value("short");
  // The request still carries the valid repository id from above, which leaves the length of the
  // commit id as the only thing wrong with it.
  EXPECT_EQ(code([&] { return stub_->GetCommit(context().get(), commit_req, &commit_resp); }),
            grpc::StatusCode::INVALID_ARGUMENT);
}

// Follows one change through two writes, a refused write and a snapshot. The last op id from each
// successful answer is the expectation for the next call, so the order of the steps matters.
TEST_F(ServiceTest, ApplyOpsTracksOpIdsAndRefusesStaleWrites) {
  ChangeKey change = new_change();
  vcs::ApplyOpsResponse first;
  // Zero is sent as a real expectation, since apply() fills the field whenever the optional holds
  // a value. It matches because a new change has no operations yet.
  ASSERT_TRUE(apply(change, 0, {create_op("a.txt", "1")}, &first).ok());
  EXPECT_EQ(first.previous_last_op_id(), 0u);
  EXPECT_GT(first.last_op_id(), 0u);
  EXPECT_EQ(first.applied_ops_count(), 1u);
  EXPECT_EQ(first.change_id().value(), as_bytes(change));

  vcs::ApplyOpsResponse second;
  ASSERT_TRUE(apply(change, first.last_op_id(), {create_op("b.txt", "2")}, &second).ok());
  EXPECT_EQ(second.previous_last_op_id(), first.last_op_id());
  // Ids must grow within a change but need not be consecutive, so the test asks for greater and
  // not for plus one.
  EXPECT_GT(second.last_op_id(), first.last_op_id());

  vcs::ApplyOpsResponse stale;
  // Reuses the id from the first write after the second has moved the change on.
  grpc::Status st = apply(change, first.last_op_id(), {create_op("c.txt", "3")}, &stale);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(st.error_message(), "expected_last_op_id does not match current change state");

  // A snapshot commits the working tree, keeps the last op id and has the change's parents.
  vcs::SnapshotChangeRequest snap_req;
  snap_req.set_repo_id(repo_->id());
  to_proto(change, snap_req.mutable_change_id());
  // This also proves that the refused write left no trace: had it been applied, the last op id
  // would have moved past the second write and the snapshot would be refused too.
  snap_req.set_expected_last_op_id(second.last_op_id());
  vcs::SnapshotChangeResponse snap;
  ASSERT_TRUE(stub_->SnapshotChange(context().get(), snap_req, &snap).ok());
  EXPECT_GT(snap.evolog_id(), 0u);

  vcs::GetChangeRequest get_req;
  get_req.set_repo_id(repo_->id());
  to_proto(change, get_req.mutable_change_id());
  // The change holds README, a.txt and b.txt by now, so the zero file count at the end comes from
  // this flag and not from an empty tree.
  get_req.set_include_files(false);
  vcs::GetChangeResponse got;
  ASSERT_TRUE(stub_->GetChange(context().get(), get_req, &got).ok());
  EXPECT_EQ(got.change().last_op_id(), second.last_op_id());
  EXPECT_EQ(got.change().current_commit_oid().value(), snap.commit_oid().value());
  EXPECT_EQ(got.change().current_commit().oid().value(), snap.commit_oid().value());
  EXPECT_EQ(got.change().current_commit().tree_oid().value(), snap.root_tree_oid().value());
  ASSERT_EQ(got.change().current_commit().parent_oids_size(), 1);
  EXPECT_EQ(got.change().current_commit().parent_oids(0).value(), as_bytes(main_commit_));
  EXPECT_EQ(got.files_size(), 0);
}

TEST_F(ServiceTest, GetChangeCarriesConflictsPutInByTheTest) {
  ChangeKey change = new_change();
  ObjectId ours = repo_->put_blob("ours\n");
  ObjectId theirs = repo_->put_blob("theirs\n");
  ObjectId base = repo_->put_blob("base\n");
  // The conflict is set on the repository object the server itself uses, so the next call sees it.
  // The braces give the path, then the adds, then the removes.
  ASSERT_TRUE(repo_->set_conflicts(change, {{"f.txt", {ours, theirs}, {base}}}).has_value());
  vcs::GetChangeRequest req;
  req.set_repo_id(repo_->id());
  to_proto(change, req.mutable_change_id());
  vcs::GetChangeResponse resp;
  ASSERT_TRUE(stub_->GetChange(context().get(), req, &resp).ok());
  EXPECT_TRUE(resp.change().is_conflicted());
  ASSERT_EQ(resp.conflicts_size(), 1);
  EXPECT_EQ(resp.conflicts(0).path(), "f.txt");
  ASSERT_EQ(resp.conflicts(0).adds_size(), 2);
  // Checking the second add shows that the order given to set_conflicts is kept.
  EXPECT_EQ(resp.conflicts(0).adds(1).value(), as_bytes(theirs));
  EXPECT_EQ(resp.conflicts(0).removes(0).value(), as_bytes(base));
}

TEST_F(ServiceTest, ListTreeAndListRefsPageUntilAnEmptyToken) {
  ChangeKey change = new_change();
  std::vector<FileOp> ops;
  // Seven files go into one directory so that a page size of three cannot divide them evenly.
  for (int i = 0; i < 7; ++i) ops.push_back(create_op("d/f" + std::to_string(i), "x"));
  ops.push_back(SetSymlink{"link", "d/f0"});
  vcs::ApplyOpsResponse applied;
  ASSERT_TRUE(apply(change, std::nullopt, ops, &applied).ok());
  auto snap = repo_->snapshot(change, std::nullopt, std::nullopt);
  ASSERT_TRUE(snap.has_value());

  vcs::ListTreeRequest root_req;
  root_req.set_repo_id(repo_->id());
  to_proto(snap->tree, root_req.mutable_tree_oid());
  root_req.set_include_sizes(true);
  vcs::ListTreeResponse root;
  ASSERT_TRUE(stub_->ListTree(context().get(), root_req, &root).ok());
  // Entries come in byte order of their names, where the capital R sorts before lowercase letters.
  // The indexes used below depend on this.
  ASSERT_EQ(root.entries_size(), 3);  // README, d, link
  EXPECT_EQ(root.entries(1).name(), "d");
  EXPECT_EQ(root.entries(1).kind(), vcs::TREE_ENTRY_KIND_TREE);
  // The mode is a decimal number made of the digits of git's octal tree mode 040000. It is not
  // that mode's value, which would be 16384.
  EXPECT_EQ(root.entries(1).mode(), 40000u);
  EXPECT_EQ(root.entries(2).kind(), vcs::TREE_ENTRY_KIND_SYMLINK);
  EXPECT_EQ(root.entries(2).symlink_target(), "d/f0");
  // README holds "hi\n" from the fixture, which is three bytes.
  EXPECT_EQ(root.entries(0).size_bytes(), 3u);
  EXPECT_TRUE(root.next_page_token().empty());

  vcs::ListTreeRequest req;
  req.set_repo_id(repo_->id());
  *req.mutable_tree_oid() = root.entries(1).target_oid();
  // Seven entries at three a page come as 3, 3 and 1, hence three calls. A token handed out after
  // the last entry would cause a fourth.
  req.mutable_page()->set_page_size(3);
  int entries = 0;
  int calls = 0;
  do {
    vcs::ListTreeResponse page;
    ASSERT_TRUE(stub_->ListTree(context().get(), req, &page).ok());
    entries += page.entries_size();
    ++calls;
    // The token is stored in the request because the loop condition cannot see page, which is
    // local to the body. The first call goes out with no token and so starts at the beginning.
    req.mutable_page()->set_page_token(page.next_page_token());
  } while (!req.page().page_token().empty());
  EXPECT_EQ(entries, 7);
  EXPECT_EQ(calls, 3);

  // The new bookmark appears as refs/heads/b and sorts before refs/heads/main, which gives two
  // refs to split over two pages.
  ASSERT_TRUE(repo_->create_bookmark("b", main_commit_).has_value());
  vcs::ListRefsRequest refs_req;
  refs_req.set_repo_id(repo_->id());
  refs_req.set_prefix("refs/heads/");
  refs_req.mutable_page()->set_page_size(1);
  vcs::ListRefsResponse first_refs;
  ASSERT_TRUE(stub_->ListRefs(context().get(), refs_req, &first_refs).ok());
  ASSERT_EQ(first_refs.refs_size(), 1);
  EXPECT_EQ(first_refs.refs(0).ref_name(), "refs/heads/b");
  refs_req.mutable_page()->set_page_token(first_refs.next_page_token());
  vcs::ListRefsResponse second_refs;
  ASSERT_TRUE(stub_->ListRefs(context().get(), refs_req, &second_refs).ok());
  ASSERT_EQ(second_refs.refs_size(), 1);
  EXPECT_EQ(second_refs.refs(0).ref_name(), "refs/heads/main");
  // The last page is full, with one ref for a page size of one, and must still carry no token. A
  // full page alone does not mean that more follows.
  EXPECT_TRUE(second_refs.next_page_token().empty());
}

TEST_F(ServiceTest, BookmarksRefuseDuplicatesAndStaleMoves) {
  vcs::CreateBookmarkRequest create;
  create.set_repo_id(repo_->id());
  create.set_bookmark_name("main");
  to_proto(main_commit_, create.mutable_commit_oid());
  vcs::CreateBookmarkResponse created;
  // The fixture's repository already has refs/heads/main, so the name is taken before this test
  // creates anything.
  EXPECT_EQ(stub_->CreateBookmark(context().get(), create, &created).error_code(),
            grpc::StatusCode::ALREADY_EXISTS);
  create.set_bookmark_name("topic");
  ASSERT_TRUE(stub_->CreateBookmark(context().get(), create, &created).ok());
  EXPECT_EQ(created.bookmark().bookmark_name(), "topic");

  vcs::MoveBookmarkRequest move;
  move.set_repo_id(repo_->id());
  move.set_bookmark_name("topic");
  // The expectation is ahead of the real sequence number, so a mismatch in that direction is
  // refused as well, not just an outdated one.
  move.set_expected_update_seq(created.bookmark().update_seq() + 5);
  to_proto(main_commit_, move.mutable_commit_oid());
  vcs::MoveBookmarkResponse moved;
  EXPECT_EQ(stub_->MoveBookmark(context().get(), move, &moved).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  move.set_expected_update_seq(created.bookmark().update_seq());
  ASSERT_TRUE(stub_->MoveBookmark(context().get(), move, &moved).ok());
  // The bookmark moves to the commit it already points at, yet its sequence number must grow: an
  // accepted move counts even when the target stays the same.
  EXPECT_GT(moved.bookmark().update_seq(), created.bookmark().update_seq());
}

TEST_F(ServiceTest, XattrValuesAreBytes) {
  // These two bytes are not valid UTF-8, so the value survives the round trip only if it is
  // handled as raw bytes throughout.
  std::string value("\xff\xfe", 2);
  vcs::SetXattrsRequest set;
  set.set_repo_id(repo_->id());
  set.set_path("README");
  set.add_entries()->set_name("user.bin");
  set.mutable_entries(0)->set_value(value);
  vcs::SetXattrsResponse set_resp;
  ASSERT_TRUE(stub_->SetXattrs(context().get(), set, &set_resp).ok());
  vcs::GetXattrsRequest get;
  get.set_repo_id(repo_->id());
  get.set_path("README");
  vcs::GetXattrsResponse got;
  ASSERT_TRUE(stub_->GetXattrs(context().get(), get, &got).ok());
  EXPECT_EQ(got.xattrs().at("user.bin"), value);
  vcs::ClearXattrsRequest clear;
  clear.set_repo_id(repo_->id());
  clear.set_path("README");
  vcs::ClearXattrsResponse cleared;
  ASSERT_TRUE(stub_->ClearXattrs(context().get(), clear, &cleared).ok());
  EXPECT_TRUE(cleared.cleared());
}

}  // namespace
}  // namespace tulv::test_server
