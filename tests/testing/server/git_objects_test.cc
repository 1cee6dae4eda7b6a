/*
 * Object ids are compared with fixed ids that git itself produced, so a mistake in hashing, modes
 * or entry order shows up as a different id. The same root tree is built twice: by hand from tree
 * entries, and by applying file operations to a working tree that is then written to an object
 * store. Both must give the same id, and reading the stored tree back must give the same files.
 */
#include "testing/server/git_objects.h"

#include <gtest/gtest.h>

#include "testing/server/object_store.h"
#include "testing/server/working_tree.h"

namespace tulv::test_server {
namespace {

// Ids computed once with `git hash-object` and `git mktree`.
constexpr std::string_view kHelloBlob = "ce013625030ba8dba906f756967f9e9ca394464a";  // "hello\n"
constexpr std::string_view kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
constexpr std::string_view kXBlob = "c1b0730e0133447badcfd47fd144e254807b06e1";     // "x"
constexpr std::string_view kLinkBlob = "d0f12b94eeb3c5301ed4468f5c26e689c113ae10";  // "target/path"
constexpr std::string_view kSubTree = "f09792be40f18f537c28b624b7bc7771f25082e1";   // b = hello
// a-b, a.txt, a/ (the subtree), a0, link -> target/path, run.sh (executable)
constexpr std::string_view kRootTree = "84ba770e3f15565015b1e103523516fcd254a764";

TEST(GitObjects, BlobIdsMatchGit) {
  EXPECT_EQ(to_hex(git_blob_id("hello\n")), kHelloBlob);
  EXPECT_EQ(to_hex(git_blob_id("")), kEmptyBlob);
  EXPECT_EQ(to_hex(git_blob_id("x")), kXBlob);
}

TEST(GitObjects, EmptyTreeHasGitsId) {
  std::vector<GitTreeEntry> none;
  EXPECT_EQ(to_hex(git_tree_id(none)), kEmptyTreeHex);
  EXPECT_EQ(to_hex(ObjectStore::empty_tree_id()), kEmptyTreeHex);
}

TEST(GitObjects, TreeIdSortsEntriesAsGitDoes) {
  ObjectId hello = git_blob_id("hello\n");
  ObjectId x = git_blob_id("x");
  std::vector<GitTreeEntry> sub{{"b", kModeFile, hello}};
  ObjectId sub_id = git_tree_id(sub);
  // The subtree's id goes into the root below, so an error here would change that id too.
  EXPECT_EQ(to_hex(sub_id), kSubTree);
  // Given in an order git would not write them: the tree "a" sorts as "a/", after "a.txt".
  std::vector<GitTreeEntry> root{
      {"run.sh", kModeExecutable, x}, {"a0", kModeFile, x},
      {"a", kModeTree, sub_id},       {"link", kModeSymlink, git_blob_id("target/path")},
      {"a.txt", kModeFile, hello},    {"a-b", kModeFile, x},
  };
  EXPECT_EQ(to_hex(git_tree_id(root)), kRootTree);
  // `git_tree_id` sorts the caller's vector in place, which is what this check relies on. At the
  // second character '-' (2D) comes before '.' (2E), then the '/' (2F) implied for a tree, then
  // '0' (30).
  std::vector<std::string> names;
  for (const auto& e : root) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a-b", "a.txt", "a", "a0", "link", "run.sh"}));
}

TEST(GitObjects, WorkingTreeWritesTheSameTreeAsGit) {
  ObjectStore store;
  WorkingTree tree;
  std::vector<Invalidation> inv;
  // "a/b" needs no earlier operation to make the directory "a". Mode 0 must end up as a regular
  // file, or the root id would differ.
  const std::vector<FileOp> ops = {
      CreateFile{"a/b", {"hello\n", std::nullopt}, 0},
      CreateFile{"a.txt", {"hello\n", std::nullopt}, kModeFile},
      CreateFile{"a0", {"x", std::nullopt}, 0},
      CreateFile{"a-b", {"x", std::nullopt}, 0},
      CreateFile{"run.sh", {"x", std::nullopt}, kModeExecutable},
      SetSymlink{"link", "target/path"},
  };
  for (const FileOp& op : ops) ASSERT_TRUE(tree.apply(op, store, inv).has_value());
  ObjectId root = tree.write_trees(store);
  EXPECT_EQ(to_hex(root), kRootTree);
  // Index 4 follows a-b, a.txt, a and a0. A symlink is stored as a blob that holds its target
  // path.
  EXPECT_EQ(store.tree(root)->at(4).name, "link");
  EXPECT_EQ(to_hex(store.tree(root)->at(4).id), kLinkBlob);
  auto back = WorkingTree::from_tree(store, root);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->files(), tree.files());
}

}  // namespace
}  // namespace tulv::test_server
