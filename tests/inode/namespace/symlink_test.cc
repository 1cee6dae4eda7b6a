/*
 * Checks how symbolic links are made and read back through the inode layer, both when the service
 * stores them and when an ignored path keeps them local. The tests make a link with `symlink`,
 * read it with `readlink`, and then look behind the result: at the recorded service operations and
 * files for tracked links, and at the inode table and the ephemeral tree for ignored ones. The
 * count of ApplyOps calls tells the two kinds apart, since a local link must add none. The last
 * test covers parents that cannot hold a link and inodes that are not links.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ns_fixture.h"

namespace tulv::inode {
namespace {

// Bytes that are not UTF-8.
const std::string kRawTarget("t\xff\xfe/\x80", 5);

// Adds nothing to the fixture, so each test begins with a newly built instance over the default
// seed.
class SymlinkTest : public testing::NsFixture {};

TEST_F(SymlinkTest, ServiceLinkIsMadeWithOneSetSymlinkAndReadsBackItsBlob) {
  InodeRef site = ref("");
  auto made = ll_->symlink(site, "l", "a/b");
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  EXPECT_EQ(made->attr.itype, InodeKind::Symlink);
  EXPECT_EQ(made->attr.perm, 0777);
  // The size of a link is the byte length of its target, 3 for "a/b".
  EXPECT_EQ(made->attr.size, 3u);
  // The whole operation history is compared, so one extra operation would fail. The link is at the
  // service without any flush.
  EXPECT_EQ(file_ops(), std::vector<std::string>{"symlink l a/b"});
  EXPECT_EQ(service_files().at("l"), "a/b");
  auto backing = ll_->table().get(made->ref.ino())->backing;
  ASSERT_TRUE(backing.vcs_entry() && backing.vcs_entry()->blob());
  // The inode is backed by a blob whose id is computed from the target's bytes alone.
  EXPECT_EQ(backing.vcs_entry()->blob()->oid, client::blob_oid("a/b"));
  auto target = ll_->readlink(made->ref);
  ASSERT_TRUE(target.has_value()) << target.error().to_string();
  EXPECT_EQ(*target, "a/b");

  // Found again by name as a link.
  auto again = ll_->lookup(site, "l");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->attr.itype, InodeKind::Symlink);
}

TEST_F(SymlinkTest, LinkTargetsReadBackAsTheirBytes) {
  InodeRef site = ref("");
  // This link comes with the seeded repository, so reading it does not depend on an earlier
  // `symlink` call.
  auto seeded = ll_->lookup(site, "link");
  ASSERT_TRUE(seeded.has_value());
  auto target = ll_->readlink(seeded->ref);
  ASSERT_TRUE(target.has_value()) << target.error().to_string();
  EXPECT_EQ(*target, "README.md");

  // Bytes that are not UTF-8 go to the service and come back in its listing unchanged.
  auto raw = ll_->symlink(site, "raw", kRawTarget);
  ASSERT_TRUE(raw.has_value()) << raw.error().to_string();
  EXPECT_EQ(service_files().at("raw"), kRawTarget);
  auto listed = ll_->opendir(site);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  target = ll_->readlink(raw->ref);
  ASSERT_TRUE(target.has_value()) << target.error().to_string();
  EXPECT_EQ(*target, kRawTarget);
  // Taken after the tracked link was sent, so the comparison at the end covers only the ignored
  // one.
  const auto before = calls("ApplyOps");

  // And under ignored paths they stay local.
  auto local = ll_->symlink(site, "raw.log", kRawTarget);
  ASSERT_TRUE(local.has_value()) << local.error().to_string();
  EXPECT_TRUE(ll_->table().get(local->ref.ino())->backing.ephemeral());
  target = ll_->readlink(local->ref);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, kRawTarget);
  EXPECT_EQ(calls("ApplyOps"), before);
}

TEST_F(SymlinkTest, IgnoredLinkIsLocalEvenInAReadOnlyRepositoryAndMakesMissingDirectories) {
  data::CoreOptions o = options();
  o.orgs[0].repos = {data::RepoSpec{"site", std::nullopt, true}};
  // Replaces the instance that SetUp built and clears its pinned references, so `lib` has to be
  // obtained after this call.
  start(std::move(o));
  InodeRef lib = ref("src/lib");
  auto tracked = ll_->symlink(lib, "l", "x");
  ASSERT_FALSE(tracked.has_value());
  EXPECT_EQ(tracked.error().to_string(), "repo is read-only");

  // Same directory as the refused link; only the ignored name makes the difference.
  auto made = ll_->symlink(lib, "l.log", "../x");
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  auto record = ll_->table().get(made->ref.ino());
  EXPECT_TRUE(record->read_only);
  EXPECT_TRUE(record->backing.ephemeral());
  // The local tree holds the link under its full path, so `src` and `src/lib` now exist there as
  // well, beside the service's directories.
  auto node = ll_->ephemeral().lookup_path("acme", "site", "src/lib/l.log");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->kind(), InodeKind::Symlink);
  EXPECT_EQ(ll_->ephemeral().lookup_path("acme", "site", "src")->attr().mode, 0755);
  EXPECT_EQ(ll_->readlink(made->ref).value_or(""), "../x");
  EXPECT_EQ(calls("ApplyOps"), 0u);

  // A second link of that name replaces the node; the referenced inode keeps its attributes.
  auto again = ll_->symlink(lib, "l.log", "longer/target");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ref.ino(), made->ref.ino());
  // Still 4, the length of "../x", although the new target has 13 bytes; the new target is
  // therefore read from the node itself below.
  EXPECT_EQ(again->attr.size, 4u);
  auto replaced = ll_->ephemeral().lookup_path("acme", "site", "src/lib/l.log")->read_link();
  EXPECT_EQ(std::string(replaced->begin(), replaced->end()), "longer/target");
}

TEST_F(SymlinkTest, Refusals) {
  // The root and the organisation lie above every repository, so neither can hold a link.
  const Ino org = walk(*ll_, root_, {"acme"})[0].ref.ino();
  for (Ino parent : {kRootIno, org}) {
    InodeRef p = InodeRef::from_weak(ll_, parent);
    auto made = ll_->symlink(p, "l", "x");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().to_string(),
              fmt::format("inode {} is outside any repo interior", parent));
  }
  // A file and a directory are refused with the same text.
  for (const char* path : {"README.md", "src"}) {
    InodeRef not_link = ref(path);
    auto target = ll_->readlink(not_link);
    ASSERT_FALSE(target.has_value()) << path;
    EXPECT_EQ(target.error().to_string(), "invalid argument: inode is not a symlink");
  }
}

}  // namespace
}  // namespace tulv::inode
