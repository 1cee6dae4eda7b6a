/*
 * Opens directories at each level, from the root over an organisation and a repository down to a
 * local directory, and checks which entries come back and with what attributes. A listing is taken
 * once in opendir and stored in the handle, from which readdir then serves it. Listing and lookup
 * draw inode numbers from the same place, so a name has the same number whichever of them meets it
 * first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "inode/tulv_ll.h"
#include "ll_fixture.h"

namespace tulv::inode {
namespace {

using testing::bytes;

class DirListingTest : public testing::LlFixture {
 protected:
  // The base class is set up first, because build relies on it.
  void SetUp() override {
    LlFixture::SetUp();
    ll_ = build();
    ASSERT_TRUE(ll_);
    root_ = ll_->root();
  }

  std::vector<std::string> names(const DirHandle& h) {
    std::vector<std::string> out;
    for (const auto& e : h.entries) out.push_back(e.name);
    return out;
  }

  std::shared_ptr<TulvLL> ll_;
  InodeRef root_;
};

TEST_F(DirListingTest, RootListsTheOrganisationsWithTheirOwnAttributes) {
  auto h = ll_->opendir(root_);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->entries.size(), 1u);
  EXPECT_EQ(h->entries[0].name, "acme");
  EXPECT_EQ(h->entries[0].attr, *ll_->table().attr(*ll_->table().orgs().ino_of("acme")));
  // The handle points at the caller's own reference and holds no copy, so that reference must stay
  // where it is while the handle's dir is in use.
  EXPECT_EQ(h->dir, &root_);
}

TEST_F(DirListingTest, AnExplicitMountedSetListsExactlyItsNames) {
  // Replaces the instance from SetUp, so the root reference has to be taken again from the new
  // one.
  ll_ = build(options(std::set<std::string>{"site", "ghost"}));
  root_ = ll_->root();
  auto acme = must(*ll_, root_, "acme");
  auto h = ll_->opendir(acme.ref);
  ASSERT_TRUE(h.has_value());
  auto listed = names(*h);
  std::sort(listed.begin(), listed.end());
  // The name "ghost" is listed although the service does not hold it: with an explicit set the
  // names come from the options, and the check for zero requests below confirms it.
  EXPECT_EQ(listed, (std::vector<std::string>{"ghost", "site"}));
  for (const auto& e : h->entries) {
    EXPECT_EQ(e.attr.perm, 0755);
    EXPECT_EQ(e.attr.size, 0u);
    EXPECT_EQ(e.attr.itype, InodeKind::Directory);
    EXPECT_EQ(e.attr.parent, acme.ref.ino());
  }
  EXPECT_EQ(rest_requests(), 0u);
}

TEST_F(DirListingTest, AllModeListsWhatTheServiceHolds) {
  auto acme = must(*ll_, root_, "acme");
  auto h = ll_->opendir(acme.ref);
  ASSERT_TRUE(h.has_value());
  auto listed = names(*h);
  // Sorted so that the test does not depend on the order of the listing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"docs", "site"}));
  // Looked up after the listing, so this shows that lookup keeps the number the listing gave out.
  auto site = must(*ll_, acme.ref, "site");
  auto it = std::find_if(h->entries.begin(), h->entries.end(),
                         [](const ReaddirEntry& e) { return e.name == "site"; });
  EXPECT_EQ(it->attr.ino, site.ref.ino());
}

TEST_F(DirListingTest, HandleNumbersComeFromOneCounterAlsoWhenListingFails) {
  auto a = ll_->opendir(root_);
  ASSERT_TRUE(a.has_value());
  // A directory record that is in no repository fails its listing.
  InodeRecord stray;
  stray.attr.ino = 5000;
  stray.name = "stray";
  ASSERT_TRUE(ll_->table().insert_new(stray));
  InodeRef stray_ref(ll_, 5000);
  auto failed = ll_->opendir(stray_ref);
  ASSERT_FALSE(failed.has_value());
  auto b = ll_->opendir(root_);
  ASSERT_TRUE(b.has_value());
  // The failed call used up a number as well: if a got 10, the failure took 11, b gets 12 and the
  // counter stands at 13.
  EXPECT_EQ(b->fh, a->fh + 2);
  EXPECT_EQ(ll_->next_fh(), b->fh + 1);
}

TEST_F(DirListingTest, RepositoryListingPutsTreeEntriesFirstThenLocalOnes) {
  // An empty path yields the repository's own directory node, so the two files below become its
  // direct children.
  auto parent = ll_->ephemeral().ensure_parents("acme", "site", "");
  ASSERT_TRUE(parent.has_value());
  // The local README.md has 9 bytes and mode 0600, while the one in the tree has 6 bytes and mode
  // 0644. The size and mode checked below therefore tell which of the two was listed.
  auto shadow = storage::EphemeralNode::new_file(ll_->ephemeral().heap(), bytes("shadowed!"), 0600);
  auto fresh = storage::EphemeralNode::new_file(ll_->ephemeral().heap(), bytes("new"), 0640);
  ASSERT_TRUE((*parent)->insert_child("README.md", *shadow).has_value());
  ASSERT_TRUE((*parent)->insert_child("fresh.txt", *fresh).has_value());

  // The walk returns one step for each name, so path[1] is the repository.
  auto path = walk(*ll_, root_, {"acme", "site"});
  auto h = ll_->opendir(path[1].ref);
  ASSERT_TRUE(h.has_value());
  auto listed = names(*h);
  ASSERT_FALSE(listed.empty());
  // The single name that exists only locally has to come after all the tree entries.
  EXPECT_EQ(listed.back(), "fresh.txt");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "README.md"), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "."), 0);
  for (const auto& e : h->entries) {
    if (e.name == "README.md") {
      EXPECT_EQ(e.attr.size, 6u);
      EXPECT_EQ(e.attr.perm, 0644);
    }
    if (e.name == "fresh.txt") {
      EXPECT_EQ(e.attr.size, 3u);
      EXPECT_EQ(e.attr.perm, 0640);
    }
    if (e.name == "link") {
      EXPECT_EQ(e.attr.itype, InodeKind::Symlink);
    }
    if (e.name == "src") {
      EXPECT_EQ(e.attr.itype, InodeKind::Directory);
    }
    // Each listed number is the one lookup gives the same name.
    EXPECT_EQ(must(*ll_, path[1].ref, e.name).ref.ino(), e.attr.ino) << e.name;
  }
  // A listing is a snapshot: readdir returns all of it, every time.
  EXPECT_EQ(ll_->readdir(*h), h->entries);
  EXPECT_EQ(ll_->readdir(*h), h->entries);
}

TEST_F(DirListingTest, ALocalDirectoryListsItsEphemeralChildrenAndAFileListsNothing) {
  // Makes both directories, "made" and "sub" inside it, without any file.
  auto made = ll_->ephemeral().ensure_parents("acme", "site", "made/sub");
  ASSERT_TRUE(made.has_value());
  auto path = walk(*ll_, root_, {"acme", "site", "made"});
  auto h = ll_->opendir(path[2].ref);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->entries.size(), 1u);
  EXPECT_EQ(h->entries[0].name, "sub");
  EXPECT_EQ(h->entries[0].attr.itype, InodeKind::Directory);

  auto readme = must(*ll_, path[1].ref, "README.md");
  auto file = ll_->opendir(readme.ref);
  // Opening a file as a directory succeeds and gives an empty listing, not an error.
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->entries.empty());
}

}  // namespace
}  // namespace tulv::inode
