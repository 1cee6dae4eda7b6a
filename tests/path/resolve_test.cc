/*
 * Checks how `TulvFs` turns path text into an inode, over a small fake tree whose links and inode
 * numbers are known. A test sends a path through `fs_`, then compares the reply with the tree in
 * `ops_`, with the calls recorded there, or with the directories left in `pinned_`; all three
 * objects are shared, so one walk shows in each of them. The last test drives `PinnedDirs` and
 * `PinHook` directly, without a tree.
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

// A tree over the stand-in: /o/r/d/f, links of every shape under /o/r, and a chain c0 -> c1 ->
// ... -> c31 -> d.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_->add_file("/o/r/d/f", "F");
    ops_->add_link("/o/r/l", "d");
    ops_->add_link("/o/r/abs", "/o/r/d");
    // Relative targets start at the directory that holds the link: from `/o/r`, `../r/d` goes up
    // to `/o`, then down to `/o/r/d`.
    ops_->add_link("/o/r/up", "../r/d");
    ops_->add_link("/o/r/tofile", "d/f");
    ops_->add_link("/o/r/self", "self");
    ops_->add_link("/o/r/dangling", "nowhere");
    ops_->add_link("/o/r/bad", "\xFF");
    ops_->add_link("/o/r/d/back", "..");
    // `c0` needs 32 substitutions to reach `d` and `c1` needs 31, which puts the two on either
    // side of the limit.
    for (int i = 0; i < 32; ++i) {
      ops_->add_link(fmt::format("/o/r/c{}", i), i == 31 ? "d" : fmt::format("c{}", i + 1));
    }
    // The null stands where `TulvFsTest::make_fs` passes a `TulvLL`, so tests here can use only
    // what goes through `ops_` and `pinned_`.
    fs_ = std::make_shared<TulvFs>(nullptr, pinned_, ops_);
  }

  std::shared_ptr<FakeInodeOps> ops_ = std::make_shared<FakeInodeOps>();
  std::shared_ptr<PinnedDirs> pinned_ = std::make_shared<PinnedDirs>();
  std::shared_ptr<TulvFs> fs_;
};

TEST_F(ResolveTest, Table) {
  struct Case {
    std::string path;
    // Governs only a link in the last place. Links in the middle are substituted either way, which
    // is why `/o/r/self/x` loops even when this is false.
    bool follow;
    // The canonical path and kind reached, or the error text.
    std::string canonical;
    // Rows that expect an error carry `File` as filler; the loop compares the kind only on
    // success.
    inode::InodeKind kind;
    std::string error;
  };
  using K = inode::InodeKind;
  const std::string kLoop = "symlink loop resolving ";
  const std::vector<Case> cases = {
      {"/", true, "/", K::Directory, ""},
      {"//o///r/./d/", true, "/o/r/d", K::Directory, ""},
      {"/o/..", true, "/", K::Directory, ""},
      {"/o/r/d/f", true, "/o/r/d/f", K::File, ""},
      // Links: relative, absolute, relative with "..", to a file, in the middle and at the end.
      {"/o/r/l/f", true, "/o/r/d/f", K::File, ""},
      {"/o/r/l/f", false, "/o/r/d/f", K::File, ""},
      {"/o/r/l", true, "/o/r/d", K::Directory, ""},
      {"/o/r/l", false, "/o/r/l", K::Symlink, ""},
      {"/o/r/abs", true, "/o/r/d", K::Directory, ""},
      {"/o/r/abs", false, "/o/r/abs", K::Symlink, ""},
      {"/o/r/abs/f", true, "/o/r/d/f", K::File, ""},
      {"/o/r/up/f", true, "/o/r/d/f", K::File, ""},
      {"/o/r/tofile", true, "/o/r/d/f", K::File, ""},
      {"/o/r/d/back/d/f", true, "/o/r/d/f", K::File, ""},
      // ".." is applied to the text before any link is looked at.
      {"/o/r/l/..", true, "/o/r", K::Directory, ""},
      {"/o/r/c1", true, "/o/r/d", K::Directory, ""},
      {"/o/r/c0", false, "/o/r/c0", K::Symlink, ""},
      {"/o/r/dangling", false, "/o/r/dangling", K::Symlink, ""},
      // NotFound names the text of the pass that missed; a final link adds no "/" to its target.
      {"/o/r/missing", true, "", K::File, "path not found: /o/r/missing"},
      {"/o/r/l/x", true, "", K::File, "path not found: /o/r/d/x"},
      {"/o/r/abs/x/y", true, "", K::File, "path not found: /o/r/d/x/y"},
      {"/o/r/dangling", true, "", K::File, "path not found: /o/r/nowhere"},
      {"/nope/r", true, "", K::File, "path not found: /nope/r"},
      // 31 substitutions are allowed across all passes, the 32nd fails with the caller's text.
      {"/o/r/c0", true, "", K::File, kLoop + "/o/r/c0"},
      {"/o/r/./c0/", true, "", K::File, kLoop + "/o/r/./c0/"},
      {"/o/r/self", true, "", K::File, kLoop + "/o/r/self"},
      {"/o/r/self/x", false, "", K::File, kLoop + "/o/r/self/x"},
      {"/o/r/bad", true, "", K::File, "invalid argument: invalid UTF-8 in symlink target"},
      {"/o/r/bad", false, "/o/r/bad", K::Symlink, ""},
      {"/..", true, "", K::File, "invalid argument: cannot navigate above root directory"},
      {"o/r", true, "", K::File, "invalid argument: path must be absolute, got 'o/r'"},
      {"", true, "", K::File, "invalid argument: path must be absolute, got ''"},
      // Nothing lies below a file, also when a link leads to it.
      {"/o/r/d/f/g", true, "", K::File, "path not found: /o/r/d/f/g"},
      {"/o/r/d/f/g/h", false, "", K::File, "path not found: /o/r/d/f/g/h"},
      {"/o/r/tofile/g", true, "", K::File, "path not found: /o/r/d/f/g"},
      {"/o/r/d/f/g/..", true, "/o/r/d/f", K::File, ""},
  };
  for (const auto& c : cases) {
    auto got = fs_->resolve_path(c.path, c.follow);
    const std::string what = c.path + (c.follow ? " (follow)" : " (no follow)");
    // An empty error text marks a row that must succeed. `ASSERT` ends the whole table at the
    // first wrong outcome, since the checks after it read a value or an error that would not be
    // there.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().to_string();
      EXPECT_EQ(got->canonical_path, c.canonical) << what;
      EXPECT_EQ(got->attr.itype, c.kind) << what;
      // The text could be right while the walk ended at another inode, so the number is compared
      // as well.
      EXPECT_EQ(got->ref.ino(), ops_->find(c.canonical)) << what;
    } else {
      ASSERT_FALSE(got.has_value()) << what << " should fail with " << c.error;
      EXPECT_EQ(got.error().to_string(), c.error) << what;
    }
  }
}

TEST_F(ResolveTest, ThirtyOneLinksCostOneReadlinkEach) {
  ops_->clear_calls();
  ASSERT_TRUE(fs_->resolve("/o/r/c1").has_value());
  EXPECT_EQ(ops_->calls_of({"readlink"}).size(), 31u);
  ops_->clear_calls();
  ASSERT_FALSE(fs_->resolve("/o/r/c0").has_value());
  // The 32nd link is still read before the walk gives up, so the failing case costs one call more
  // than the 31 allowed.
  EXPECT_EQ(ops_->calls_of({"readlink"}).size(), 32u);
}

TEST_F(ResolveTest, RootTakesNoLookupAndNoPin) {
  ops_->clear_calls();
  auto got = fs_->resolve_path("/", true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ref.ino(), inode::kRootIno);
  EXPECT_TRUE(ops_->calls_of({"lookup"}).empty());
  EXPECT_EQ(pinned_->size(), 0u);
}

TEST_F(ResolveTest, EveryDirectoryLookedInIsPinnedAlsoWhenTheLookupFails) {
  ASSERT_FALSE(fs_->resolve("/o/r/missing").has_value());
  std::vector<Ino> pinned = pinned_->inodes();
  std::sort(pinned.begin(), pinned.end());
  std::vector<Ino> want = {inode::kRootIno, ops_->find("/o"), ops_->find("/o/r")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pinned, want);
  // The entry reached is the caller's, not pinned; the passes walked for a link pin theirs.
  ASSERT_TRUE(fs_->resolve("/o/r/l/f").has_value());
  EXPECT_TRUE(pinned_->contains(ops_->find("/o/r/d")));
  EXPECT_FALSE(pinned_->contains(ops_->find("/o/r/d/f")));
  // The three from the first walk plus `/o/r/d`: directories met again add nothing, and the link
  // `l` is looked up but never looked in.
  EXPECT_EQ(pinned_->size(), 4u);
}

// `resolve_parent` splits the last name off the text and resolves only what is left, following
// links there. So `/o/r/l/x` gives the directory `/o/r/d` and the name `x`, while `/o/r/l` gives
// `/o/r` and the link's own name.
TEST_F(ResolveTest, ParentTable) {
  struct Case {
    std::string path;
    std::string parent;  // the parent's path, or the error text
    std::string name;
  };
  // The absolute-path check sees the text left after the split: `a` leaves an empty parent, so the
  // error quotes `''`, while `a/b` leaves `a`.
  const std::vector<Case> cases = {
      {"/o/r/a/", "/o/r", "a"},
      {"/o/r/./d/x", "/o/r/d", "x"},
      {"/o/r/l/x", "/o/r/d", "x"},
      {"/o/r/l", "/o/r", "l"},
      {"/a", "/", "a"},
      {"/o/r/a/..", "invalid argument: path has no file name component", ""},
      {"/", "invalid argument: path has no parent directory", ""},
      {"", "invalid argument: path has no parent directory", ""},
      {"a", "invalid argument: path must be absolute, got ''", ""},
      {"a/b", "invalid argument: path must be absolute, got 'a'", ""},
      {"/o/nope/x", "path not found: /o/nope", ""},
      // A parent that is a file, also through a link, is refused before any inode operation.
      {"/o/r/d/f/x", "path is not a directory: /o/r/d/f", ""},
      {"/o/r/tofile/x", "path is not a directory: /o/r/tofile", ""},
  };
  for (const auto& c : cases) {
    auto got = fs_->resolve_parent(c.path);
    if (c.name.empty()) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().to_string(), c.parent) << c.path;
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().to_string();
      EXPECT_EQ(got->ref.ino(), ops_->find(c.parent)) << c.path;
      EXPECT_EQ(got->name, c.name) << c.path;
    }
  }
}

TEST(PinnedDirs, OnePinPerDirectoryAndOnlyInodeDropsRemoveIt) {
  auto pinned = std::make_shared<PinnedDirs>();
  EXPECT_TRUE(pinned->pin(InodeRef::from_weak({}, 7)));
  // `pin` returns true only when it adds the directory; a second reference to the same number
  // leaves the size at 1.
  EXPECT_FALSE(pinned->pin(InodeRef::from_weak({}, 7)));
  EXPECT_EQ(pinned->size(), 1u);
  PinHook hook(pinned);
  // Neither a name under another directory nor an empty name under 7 itself touches the pin.
  hook.invalidate_entry(1, "x");
  hook.invalidate_entry(7, "");
  EXPECT_TRUE(pinned->contains(7));
  hook.invalidate_inode(7);
  EXPECT_FALSE(pinned->contains(7));
  // Dropping a number that is no longer pinned does nothing, so a repeated notice leaves the set
  // as it is.
  hook.invalidate_inode(7);
  EXPECT_EQ(pinned->size(), 0u);
}

}  // namespace
}  // namespace tulv::path
