// Path calls meeting an inode that a reset of the repository's view detached (`Stale`) start
// over from their path and end as if no reset had come; a `mkdir -p` refused for good leaves
// nothing of its chain.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_inode_ops.h"
#include "path/tulv_fs.h"

namespace tulv::path {
namespace {

using testing::FakeInodeOps;
using K = inode::InodeKind;

// "/o/r/d1/d2/.../dN".
std::string chain(int depth) {
  std::string path = "/o/r";
  for (int i = 1; i <= depth; ++i) path += "/d" + std::to_string(i);
  return path;
}

class DetachedRestartTest : public ::testing::Test {
 protected:
  void SetUp() override { fs_ = std::make_shared<TulvFs>(nullptr, pinned_, ops_); }

  std::shared_ptr<FakeInodeOps> ops_ = std::make_shared<FakeInodeOps>();
  std::shared_ptr<PinnedDirs> pinned_ = std::make_shared<PinnedDirs>();
  std::shared_ptr<TulvFs> fs_;
};

TEST_F(DetachedRestartTest, ReadingCallsStartOverFromThePath) {
  ops_->add_file(chain(10) + "/f", "bytes");
  ops_->add_link("/o/r/l", "d1");

  ops_->refuse_as_stale("lookup", 6);
  auto dir = fs_->stat(chain(10), true);
  ASSERT_TRUE(dir.has_value()) << dir.error().to_string();
  EXPECT_EQ(dir->itype, K::Directory);

  ops_->refuse_as_stale("getattr", 1);
  auto file = fs_->stat(chain(10) + "/f", false);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  EXPECT_EQ(file->size, 5u);

  ops_->refuse_as_stale("opendir", 1);
  auto listed = fs_->read_dir(chain(10));
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(*listed, (std::vector<DirEntry>{{"f", K::File}}));

  ops_->refuse_as_stale("readlink", 1);
  auto target = fs_->read_link("/o/r/l");
  ASSERT_TRUE(target.has_value()) << target.error().to_string();
  EXPECT_EQ(*target, "d1");

  ops_->refuse_as_stale("lookup", 3);
  auto read = fs_->read_file(chain(10) + "/f");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, "bytes");

  ops_->refuse_as_stale("setattr", 1);
  ops_->clear_calls();
  EXPECT_TRUE(fs_->set_attributes(chain(10) + "/f", 0755, std::nullopt, std::nullopt));
  EXPECT_EQ(ops_->calls_of({"setattr"}).size(), 2u);
}

TEST_F(DetachedRestartTest, MakingCallsStartOverFromThePath) {
  ops_->add_dir("/o/r");

  // A deep chain whose levels are refused at several points resolves whole.
  ops_->refuse_as_stale("mkdir", 40);
  ops_->refuse_as_stale("lookup", 500);
  auto made = fs_->mkdir(chain(100), true);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  EXPECT_EQ(ops_->kind(chain(100)), K::Directory);

  ops_->refuse_as_stale("mkdir", 1);
  EXPECT_TRUE(fs_->mkdir("/o/r/one", false).has_value());
  EXPECT_EQ(ops_->kind("/o/r/one"), K::Directory);

  ops_->refuse_as_stale("symlink", 1);
  EXPECT_TRUE(fs_->symlink("one", "/o/r/link").has_value());
  EXPECT_EQ(ops_->kind("/o/r/link"), K::Symlink);

  ops_->refuse_as_stale("rename", 1);
  EXPECT_TRUE(fs_->mv("/o/r/one", "/o/r/two").has_value());
  EXPECT_EQ(ops_->find("/o/r/one"), 0u);
  EXPECT_EQ(ops_->kind("/o/r/two"), K::Directory);
}

TEST_F(DetachedRestartTest, TreeWalksStartEachStepOverFromItsPath) {
  ops_->add_file("/o/r/src/a", "A");
  ops_->add_file("/o/r/src/sub/b", "B");
  ops_->add_link("/o/r/src/sub/l", "../a");

  ops_->refuse_as_stale("mkdir", 2);
  ops_->refuse_as_stale("opendir", 2);
  ops_->refuse_as_stale("readlink", 1);
  ops_->refuse_as_stale("symlink", 1);
  ops_->refuse_as_stale("lookup", 9);
  auto copied = fs_->cp("/o/r/src", "/o/r/dst", true);
  ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
  EXPECT_EQ(ops_->content("/o/r/dst/a"), "A");
  EXPECT_EQ(ops_->content("/o/r/dst/sub/b"), "B");
  EXPECT_EQ(ops_->content("/o/r/dst/sub/l"), "../a");

  ops_->refuse_as_stale("unlink", 2);
  ops_->refuse_as_stale("rmdir", 1);
  ops_->refuse_as_stale("opendir", 2);
  auto removed = fs_->rm("/o/r/src", true, false);
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_EQ(ops_->find("/o/r/src"), 0u);
}

// A reset prunes the empty local directories a write has just made for its new file, before the
// file is in them: the write makes them again and lands.
TEST_F(DetachedRestartTest, AWriteWhoseNewDirectoriesAResetPrunedMakesThemAgain) {
  ops_->add_dir("/o/r");
  int pruned = 0;
  ops_->after_mkdir = [&](Ino parent, std::string_view name) {
    if (name == "e" && pruned++ < 2) ops_->remove_entry(parent, name);
  };
  auto put = fs_->append_file("/o/r/e/f.txt", "line\n");
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  EXPECT_EQ(ops_->content("/o/r/e/f.txt"), "line\n");
  EXPECT_EQ(pruned, 3);
}

TEST_F(DetachedRestartTest, AChainRefusedForGoodLeavesNothingOfItself) {
  ops_->add_dir("/o/r/kept");
  // Resets that never stop: every make from the 31st on is refused.
  ops_->refuse_as_stale("mkdir", 31, true);
  auto made = fs_->mkdir("/o/r/kept" + chain(100).substr(4), true);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(detached_by_reset(made.error())) << made.error().to_string();
  EXPECT_EQ(ops_->find("/o/r/kept/d1"), 0u);
  EXPECT_EQ(ops_->kind("/o/r/kept"), K::Directory);
}

}  // namespace
}  // namespace tulv::path
