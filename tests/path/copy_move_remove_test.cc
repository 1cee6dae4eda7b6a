/*
 * Checks removal, copying and moving of paths by TulvFs against a fake inode layer that records
 * its calls. A test lays out a tree through the fake, clears the record so that only the operation
 * under test appears in it, runs that operation, and then compares the recorded calls or the
 * resulting tree with what is expected. The calls show the order of work and that a refusal came
 * before any change.
 */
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

class CopyMoveRemoveTest : public ::testing::Test {
 protected:
  // ops_ is shared with the file system under test, which lets a test prepare and inspect the tree
  // behind it.
  void SetUp() override { fs_ = std::make_shared<TulvFs>(nullptr, pinned_, ops_); }

  // The removals as "unlink NAME" / "rmdir NAME", in order.
  std::vector<std::string> removals() {
    std::vector<std::string> out;
    // A record holds the operation, a middle field and the name. The middle field is cut, so
    // "unlink 7 x" becomes "unlink x".
    for (const auto& c : ops_->calls_of({"unlink", "rmdir"})) {
      const auto first = c.find(' ');
      const auto second = c.find(' ', first + 1);
      out.push_back(c.substr(0, first) + " " + c.substr(second + 1));
    }
    return out;
  }
  // The names given to create, mkdir and symlink, in order.
  std::vector<std::string> made() {
    std::vector<std::string> out;
    for (const auto& c : ops_->calls_of({"create", "mkdir", "symlink"})) {
      const auto first = c.find(' ');
      const auto second = c.find(' ', first + 1);
      // Further fields may follow the name. When none does, third is npos and the count stays
      // large enough for substr to stop at the end of the record.
      const auto third = c.find(' ', second + 1);
      out.push_back(c.substr(second + 1, third - second - 1));
    }
    return out;
  }

  std::shared_ptr<FakeInodeOps> ops_ = std::make_shared<FakeInodeOps>();
  std::shared_ptr<PinnedDirs> pinned_ = std::make_shared<PinnedDirs>();
  std::shared_ptr<TulvFs> fs_;
};

TEST_F(CopyMoveRemoveTest, RecursiveRemoveIsPostOrderWithTheStartLast) {
  ops_->add_file("/o/r/a/x", "");
  ops_->add_file("/o/r/a/b/y", "");
  ops_->add_file("/o/r/a/b/c/z", "");
  ops_->clear_calls();
  ASSERT_TRUE(fs_->rm("/o/r/a", true, false).has_value());
  // Files go on the way down (x, y, z) and directories on the way back (c, b, a), so each
  // directory is empty when its rmdir comes.
  EXPECT_EQ(removals(), (std::vector<std::string>{"unlink x", "unlink y", "unlink z", "rmdir c",
                                                  "rmdir b", "rmdir a"}));
  EXPECT_EQ(ops_->find("/o/r/a"), 0u);
}

TEST_F(CopyMoveRemoveTest, RemoveSingleEntries) {
  ops_->add_file("/o/r/d/f", "");
  ops_->add_dir("/o/r/hollow");
  ops_->add_link("/o/r/ld", "d");
  struct Case {
    std::string path;
    bool recursive, force;
    std::string error;
    std::vector<std::string> removed;
  };
  // Rows share one tree and run in order: hollow must be refused before the later row removes it.
  // The force flag forgives a missing name, even below a missing parent, but not a relative path.
  const std::vector<Case> cases = {
      {"/o/r/missing", false, true, "", {}},
      {"/o/r/gone/deeper", true, true, "", {}},
      {"/o/r/missing", false, false, "path not found: /o/r/missing", {}},
      {"o/r", true, true, "invalid argument: path must be absolute, got 'o/r'", {}},
      // A link to a directory goes as itself, whatever the flags.
      {"/o/r/ld", true, false, "", {"unlink ld"}},
      {"/o/r/hollow", false, false, "path is a directory: /o/r/hollow", {}},
      {"/o/r/hollow", true, false, "", {"rmdir hollow"}},
      {"/o/r/d/f", false, false, "", {"unlink f"}},
  };
  for (const auto& c : cases) {
    ops_->clear_calls();
    auto got = fs_->rm(c.path, c.recursive, c.force);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.path << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().to_string(), c.error) << c.path;
    }
    EXPECT_EQ(removals(), c.removed) << c.path;
  }
  EXPECT_EQ(ops_->kind("/o/r/d"), K::Directory);
}

TEST_F(CopyMoveRemoveTest, RecursiveRemoveOutsideARepositoryIsRefusedBeforeAnythingGoes) {
  ops_->add_file("/o/r/f", "");
  ops_->add_file("/o/r/d/g", "");
  // /o/r/lr/d/up/r goes from lr back to /o/r, through up to /o, and ends at /o/r again, a root
  // that its text does not name.
  ops_->add_link("/o/r/lr", "/o/r");
  ops_->add_link("/o/r/d/up", "/o");
  // Said by what the path's text names; through links, only that it is outside.
  const std::string repo = "it is the root directory of repository o/r";
  for (auto [path, why] : std::vector<std::pair<std::string, std::string>>{
           {"/", "it is the root directory"},
           {"/o", "it is the directory of organisation o"},
           {"/o/r", repo},
           {"/o/r/.", repo},
           {"/o/r/d/..", repo},
           {"/o/r/lr/d/up/r", "it is not inside a repository"}}) {
    ops_->clear_calls();
    // Both flags are on, and force must not turn the refusal into silent success.
    auto got = fs_->rm(path, true, true);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().to_string(), "invalid argument: cannot remove " + path + ": " + why);
    EXPECT_TRUE(removals().empty()) << path;
  }
  EXPECT_NE(ops_->find("/o/r/d/g"), 0u);
}

TEST_F(CopyMoveRemoveTest, RecursiveCopyTakesFilesAndLinksFirstThenTheLastListedDirectory) {
  ops_->add_file("/o/r/s/f1", "one");
  ops_->add_dir("/o/r/s/d1");
  ops_->add_file("/o/r/s/d1/g1", "g1");
  ops_->add_file("/o/r/s/f2", "two");
  ops_->add_dir("/o/r/s/d2");
  ops_->add_file("/o/r/s/d2/g2", "g2");
  ops_->add_link("/o/r/s/d2/dangling", "../nowhere");
  ops_->clear_calls();
  ASSERT_TRUE(fs_->cp("/o/r/s", "/o/r/t", true).has_value());
  // d2 and its contents are finished before d1 is even created, so pending directories are taken
  // from the end.
  EXPECT_EQ(made(),
            (std::vector<std::string>{"t", "f1", "f2", "d2", "g2", "dangling", "d1", "g1"}));
  EXPECT_EQ(ops_->content("/o/r/t/d1/g1"), "g1");
  // The link is copied as a link with its text untouched, so it may dangle and its relative target
  // is not rewritten.
  EXPECT_EQ(ops_->kind("/o/r/t/d2/dangling"), K::Symlink);
  EXPECT_EQ(ops_->content("/o/r/t/d2/dangling"), "../nowhere");
  EXPECT_EQ(ops_->perm("/o/r/t/f1"), 0644);
}

TEST_F(CopyMoveRemoveTest, CopyOfFilesAndRefusals) {
  ops_->add_file("/o/r/s/f", "content");
  // Longer than the source's 7 bytes, so a copy that overwrote without truncating would leave a
  // tail.
  ops_->add_file("/o/r/other", "other, longer content");
  ops_->add_link("/o/r/lf", "s/f");
  ops_->add_link("/o/r/ls", "s");
  ops_->add_dir("/o/r/exists");
  struct Case {
    std::string from, to;
    bool recursive;
    std::string error;
  };
  // A file copy makes missing parents (new/dir), a recursive one does not (nope). ls leads to s
  // under another name, so the self-copy check has to compare resolved places, not path text. Each
  // row works on the tree left by earlier ones.
  const std::vector<Case> cases = {
      // A final link is followed: its target's content lands in a regular file.
      {"/o/r/lf", "/o/r/copied", false, ""},
      {"/o/r/s/f", "/o/r/other", false, ""},
      {"/o/r/s/f", "/o/r/new/dir/f", false, ""},
      {"/o/r/s", "/o/r/x", false, "path is a directory: /o/r/s"},
      {"/o/r/s", "/o/r/exists", true, "path already exists: /o/r/exists"},
      {"/o/r/s", "/o/r/nope/x", true, "path not found: /o/r/nope"},
      {"/o/r/s/f", "/o/r/exists", false, "path is a directory: /o/r/exists"},
      // A destination inside the source would be listed by the walk itself.
      {"/o/r/s", "/o/r/s/sub", true,
       "invalid argument: cannot copy /o/r/s into itself, /o/r/s/sub"},
      {"/o/r/ls", "/o/r/s/sub", true,
       "invalid argument: cannot copy /o/r/ls into itself, /o/r/s/sub"},
      {"/o/r/s", "/o/r/ls/./sub/", true,
       "invalid argument: cannot copy /o/r/s into itself, /o/r/ls/./sub/"},
      {"/", "/o/r/all", true, "invalid argument: cannot copy / into itself, /o/r/all"},
      {"/o/r/s", "/o/r/ls", true, "path already exists: /o/r/ls"},
  };
  for (const auto& c : cases) {
    ops_->clear_calls();
    auto got = fs_->cp(c.from, c.to, c.recursive);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.from << ": " << got.error().to_string();
      EXPECT_EQ(ops_->content(c.to), "content") << c.to;
      EXPECT_EQ(ops_->kind(c.to), K::File) << c.to;
    } else {
      ASSERT_FALSE(got.has_value()) << c.from << " -> " << c.to;
      EXPECT_EQ(got.error().to_string(), c.error) << c.from << " -> " << c.to;
      // A refusal must come before anything is created, parent directories and links included.
      EXPECT_TRUE(made().empty()) << c.from << " -> " << c.to;
    }
  }
  // A copy into a sibling whose name starts like the source is no copy into itself.
  EXPECT_TRUE(fs_->cp("/o/r/s", "/o/r/s2", true).has_value());
  // Comparing paths by bare text prefix would mistake /o/r/s2 for something inside /o/r/s.
  EXPECT_EQ(ops_->content("/o/r/s2/f"), "content");
}

TEST_F(CopyMoveRemoveTest, MoveRenamesByParentsAndFailsOnTheSourceFirst) {
  ops_->add_file("/o/r/d/f", "x");
  ops_->add_link("/o/r/ld", "d");
  ops_->add_dir("/o/r/e");
  ops_->clear_calls();
  ASSERT_TRUE(fs_->mv("/o/r/ld/f", "/o/r/e/g").has_value());
  // The source parent is d, not ld: the walk follows the link and hands the rename two parent
  // inodes with the two names.
  EXPECT_EQ(ops_->calls_of({"rename"}),
            (std::vector<std::string>{
                fmt::format("rename {} f {} g", ops_->find("/o/r/d"), ops_->find("/o/r/e"))}));
  EXPECT_EQ(ops_->content("/o/r/e/g"), "x");
  auto missing = fs_->mv("/o/r/nope/f", "/o/nope/g");
  ASSERT_FALSE(missing.has_value());
  // Both parents are missing here, and the source's is the one reported.
  EXPECT_EQ(missing.error().to_string(), "path not found: /o/r/nope");
  // A missing source in a directory that exists is refused by the rename; the caller is told of
  // the path, as the walk reached it, not of the inode layer's parent number.
  for (auto [source, shown] :
       {std::pair{"/o/r/e/none", "/o/r/e/none"}, std::pair{"/o/r/ld/none", "/o/r/d/none"}}) {
    auto gone = fs_->mv(source, "/o/r/e/h");
    ASSERT_FALSE(gone.has_value()) << source;
    EXPECT_EQ(gone.error().to_string(), std::string("path not found: ") + shown) << source;
  }
}

}  // namespace
}  // namespace tulv::path
