// Another writer's operations whose paths the ledger cannot keep one by one: their marks clear
// with the first commit the view holds that is shown to contain them.

#include <gtest/gtest.h>

#include "realtime_fixture.h"

namespace tulv::sync::testing {
namespace {

class RealtimeMarks : public RealtimeFixture {
 protected:
  // The ledger keeps 4 paths between two commits; the watchers are open.
  void SetUp() override {
    RealtimeFixture::SetUp();
    RealtimeSettings s = settings();
    s.max_hints = 4;
    build(std::move(s));
    path_ = enter();
    ASSERT_TRUE(wait_streams(1));
  }
  void TearDown() override {
    path_.clear();
    RealtimeFixture::TearDown();
  }

  // One operation of another writer: README.md written again as it is, and `files` new files.
  std::uint64_t large_op(int files) {
    std::vector<test_server::FileOp> ops{modify("README.md", "hello\n")};
    for (int i = 0; i < files; ++i) ops.push_back(create("many/" + std::to_string(i), "m\n"));
    auto applied = repo_->apply_ops(followed(), std::nullopt, ops);
    EXPECT_TRUE(applied.has_value());
    return applied ? applied->last_op_id : 0;
  }

  bool marked(std::string_view path) {
    auto target = ll_->data()->write_target("acme", "site");
    return target->client->unseen().marks(target->change_id, path);
  }

  std::vector<inode::LookupReply> path_;
};

// The operation is marked at README.md, which the commit leaves as it was; the files it made show
// that the commit holds it, so the mark goes although the ledger kept only some of its paths.
TEST_F(RealtimeMarks, AnOperationPastTheLedgersCapIsClearedByTheCommitThatShowsIt) {
  const std::uint64_t op = large_op(20);
  ASSERT_TRUE(recorded_ops_.wait_for_values({op}));
  ASSERT_TRUE(marked("README.md"));
  const std::uint64_t commit = external_snapshot();
  ASSERT_TRUE(evolog_events_.wait_for_values({commit}));
  EXPECT_FALSE(marked("README.md"));
  EXPECT_FALSE(marked("many/19"));
  auto many = must(path_[1].ref, "many");
  EXPECT_TRUE(ll_->lookup(many.ref, "19").has_value());
}

// An operation after the large one, applied after the commit: neither is known to be in it by
// the later one, and the later one's mark stays until a commit holds it.
TEST_F(RealtimeMarks, AnOperationAfterOneWhosePathsWereNotKeptIsNotShownByItsOwnPaths) {
  const std::uint64_t op = large_op(20);
  ASSERT_TRUE(recorded_ops_.wait_for_values({op}));
  const std::uint64_t commit = external_snapshot();
  ASSERT_TRUE(evolog_events_.wait_for_values({commit}));
  const std::uint64_t later = external_op(modify("docs/guide.md", "# theirs\n"));
  ASSERT_TRUE(recorded_ops_.wait_for_values({later}));
  EXPECT_TRUE(marked("docs/guide.md"));
  const std::uint64_t next = external_snapshot();
  ASSERT_TRUE(evolog_events_.wait_for_values({next}));
  EXPECT_FALSE(marked("docs/guide.md"));
}

}  // namespace
}  // namespace tulv::sync::testing
