/*
 * Checks what resetting a repository's state does to its loaded inodes, buffered writes and local
 * tree. The reset reports the loaded descendants of the repository root to the invalidator and
 * evicts them, or marks them detached if they are still held, while the root keeps its number and
 * gets the new tree. What a test holds at that moment decides the outcome, so references are
 * dropped or kept on purpose before the reset. Cutting pinned_ to 2 keeps the repository root
 * loaded and lets go of the directories below it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inode/tulv_ll.h"
#include "util/log_capture.h"
#include "view_fixture.h"

namespace tulv::inode {
namespace {

using testing::bytes;
using RepoResetTest = testing::ViewFixture;

TEST_F(RepoResetTest, EvictsEveryLoadedDescendantAndTellsTheHookOfEach) {
  InodeRef util = ref({"src", "lib", "util.cc"});
  InodeRef readme = ref({"README.md"});
  const Ino site = ref({}).ino();
  // Ours: README.md and src below the root, then lib, then util.cc.
  const std::vector<Ino> loaded{readme.ino(), pinned_[2].ino(), pinned_[3].ino(), util.ino()};
  const Ino roots[] = {site};
  // Parents come before their children, so lib and util.cc have fixed places at 2 and 3. README.md
  // and src are siblings, and their order is left open: just the count covers them here.
  std::vector<StaleDescendant> order = ll_->collect_stale_descendants(roots);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[2], (StaleDescendant{"lib", pinned_[3].ino(), pinned_[2].ino()}));
  EXPECT_EQ(order[3], (StaleDescendant{"util.cc", util.ino(), pinned_[3].ino()}));
  EXPECT_EQ(ll_->repo_root_inodes("acme", "site"), std::vector<Ino>{site});

  log::CaptureSink sink(log::Level::Debug);
  ASSERT_TRUE(ll_->reset_repo_state("acme", "site").has_value());
  auto counted = sink.with_message("invalidated FUSE kernel cache entries");
  ASSERT_EQ(counted.size(), 1u);
  // The 4 descendants plus the root. The root is told by number but not as an entry, so the
  // entries number 4 and the inodes 5.
  EXPECT_EQ(counted[0].field_text("invalidated_count"), "5");
  ASSERT_EQ(sink.with_message("resetting repo state after switch").size(), 1u);
  EXPECT_EQ(sink.with_message("resetting repo state after switch")[0].field_text("repo_root_count"),
            "1");
  EXPECT_EQ(invalidator_->entries().size(), 4u);
  std::vector<Ino> expected = loaded;
  std::vector<Ino> told = invalidator_->inodes();
  ASSERT_EQ(told.size(), 5u);
  EXPECT_EQ(told.back(), site);
  told.pop_back();
  std::sort(told.begin(), told.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(told, expected);

  // Held records are detached in place; the root keeps its number and points at the new tree.
  for (Ino ino : loaded) EXPECT_TRUE(ll_->table().get(ino)->detached) << ino;
  EXPECT_FALSE(ll_->table().get(site)->detached);
  EXPECT_FALSE(ll_->table().known_child(site, "README.md"));

  // A second reset finds only the detached records still held: told again, nothing removed.
  ASSERT_TRUE(ll_->reset_repo_state("acme", "site").has_value());
  EXPECT_EQ(invalidator_->entries().size(), 8u);
  for (Ino ino : loaded) EXPECT_TRUE(ll_->table().contains(ino)) << ino;

  // Released, they go.
  util = InodeRef();
  readme = InodeRef();
  pinned_.resize(2);
  for (Ino ino : loaded) EXPECT_FALSE(ll_->table().contains(ino)) << ino;
  EXPECT_TRUE(ll_->table().contains(site));
}

TEST_F(RepoResetTest, AnOpenFileIsDetachedAndItsPathGetsANewNumber) {
  InodeRef readme = ref({"README.md"});
  auto handle = ll_->open(readme, storage::OpenFlags());
  ASSERT_TRUE(handle.has_value());
  // Once the pins and readme are gone, the open handle alone keeps the record in the table.
  pinned_.resize(2);
  const Ino old = readme.ino();
  readme = InodeRef();

  ASSERT_TRUE(ll_->reset_repo_state("acme", "site").has_value());
  ASSERT_TRUE(ll_->table().contains(old));
  EXPECT_TRUE(ll_->table().get(old)->detached);
  auto write = ll_->write(old, 0, bytes("late"));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().to_string(), fmt::format("inode {} is stale (detached)", old));

  InodeRef again = ref({"README.md"});
  EXPECT_NE(again.ino(), old);
  EXPECT_EQ(read_all(again), "hello\n");
}

// A call that still holds a file finds its directories gone once the reset dropped their pins
// (as the path layer's hook does): the file is stale, not a broken table.
TEST_F(RepoResetTest, AHeldFileWhoseDirectoriesWentIsStale) {
  InodeRef util = ref({"src", "lib", "util.cc"});
  auto handle = ll_->open(util, storage::OpenFlags());
  ASSERT_TRUE(handle.has_value());
  // The number must be taken before the resize drops lib's pin. After that util.cc is held but its
  // directories are not, so they go in the reset.
  const Ino lib = pinned_[3].ino();
  pinned_.resize(2);

  ASSERT_TRUE(ll_->reset_repo_state("acme", "site").has_value());
  ASSERT_FALSE(ll_->table().contains(lib));
  // Generic, because the calls below return different expected types. A call that succeeds yields
  // a text that cannot equal the stale message.
  auto refusal = [](const auto& got) {
    return got.has_value() ? std::string("no refusal") : got.error().to_string();
  };
  const std::string stale = fmt::format("inode {} is stale (detached)", util.ino());
  EXPECT_EQ(refusal(ll_->stored_content(*handle)), stale);
  EXPECT_EQ(refusal(ll_->read(*handle, 0, 16)), stale);
  EXPECT_EQ(refusal(ll_->resolve_repo_location(util.ino())), stale);
}

TEST_F(RepoResetTest, UnflushedContentIsDroppedUnsent) {
  const Ino site = ref({}).ino();
  auto made = ll_->create(site, "draft.txt", 0644);
  ASSERT_TRUE(made.has_value());
  // Saved now, because the reply is cleared before the reset; left alive, its entry would keep the
  // record held.
  const Ino draft = made->entry.ino();
  ASSERT_TRUE(ll_->write(draft, 0, bytes("never sent\n")).has_value());
  InodeRef readme = ref({"README.md"});
  // A second buffered entry, this one over a stored file: the last check expects "hello\n" again
  // and not this edit.
  ASSERT_TRUE(ll_->write(readme.ino(), 0, bytes("edit")).has_value());
  *made = CreateReply{};
  readme = InodeRef();
  pinned_.resize(2);

  const auto ops = calls("ApplyOps");
  ASSERT_TRUE(ll_->reset_repo_state("acme", "site").has_value());
  EXPECT_EQ(ll_->file_wal()->entry_count(), 0u);
  // Held only by their write-buffer pins, the records went with the entries.
  EXPECT_FALSE(ll_->table().contains(draft));
  // Its flush says the content went unsent, and sends nothing.
  auto flushed = ll_->flush_file(draft);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_TRUE(flushed.error().is<storage::FsError::Stale>()) << flushed.error().debug_string();
  EXPECT_EQ(calls("ApplyOps"), ops);

  auto gone = ll_->lookup(ref({}), "draft.txt");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is<storage::FsError::PathNotFound>());
  EXPECT_EQ(read_all(ref({"README.md"})), "hello\n");
}

TEST_F(RepoResetTest, OnlyASwitchDropsTheEphemeralTree) {
  struct Case {
    ResetKind kind;
    bool kept;
  };
  for (const Case c : {Case{ResetKind::SameChange, true}, Case{ResetKind::Switch, false}}) {
    // Both cases run on one TulvLL, and the first leaves notes.log and made/here in place. In the
    // second, create and ensure_parents must therefore also succeed on names that exist.
    pinned_.clear();
    const Ino site = ref({}).ino();
    auto notes = ll_->create(site, "notes.log", 0644);
    ASSERT_TRUE(notes.has_value()) << notes.error().to_string();
    ASSERT_TRUE(ll_->write(notes->entry.ino(), 0, bytes("kept\n")).has_value());
    // As `mkdir` leaves a directory made here.
    ASSERT_TRUE(ll_->ephemeral().ensure_parents("acme", "site", "made/here").has_value());
    *notes = CreateReply{};

    ASSERT_TRUE(ll_->reset_repo_state("acme", "site", c.kind).has_value());
    auto found = ll_->lookup(ref({}), "notes.log");
    EXPECT_EQ(found.has_value(), c.kept);
    if (found) {
      EXPECT_EQ(read_all(found->ref), "kept\n");
    }
    EXPECT_EQ(ll_->lookup(ref({}), "made").has_value(), c.kept);
    // Asked of the ephemeral tree itself, since a lookup that finds nothing would not prove that
    // the tree let go of the directory.
    EXPECT_EQ(ll_->ephemeral().lookup_path("acme", "site", "made/here") != nullptr, c.kept);
  }
}

TEST_F(RepoResetTest, ARepositoryNeverEnteredOnlyForgetsItsLocalState) {
  ASSERT_TRUE(ll_->ephemeral().ensure_parents("acme", "docs", "made").has_value());
  log::CaptureSink sink(log::Level::Debug);
  const client::TreeId tree(client::Oid::from_hex(data::kEmptyTreeHex).value());
  // No test step walks to docs, so there is no inode to evict or repoint. The reset must succeed
  // all the same and still drop the ephemeral directory.
  ASSERT_TRUE(ll_->reset_repo_state_to_tree("acme", "docs", tree).has_value());
  EXPECT_EQ(
      sink.with_message("reset_repo_state: no repo root inodes to update (all evicted)").size(),
      1u);
  EXPECT_EQ(
      sink.with_message("invalidated FUSE kernel cache entries")[0].field_text("invalidated_count"),
      "0");
  EXPECT_EQ(ll_->ephemeral().lookup_path("acme", "docs", "made"), nullptr);
  EXPECT_TRUE(invalidator_->inodes().empty());

  auto unknown = ll_->reset_repo_state_to_tree("nobody", "site", client::TreeId());
  // An unknown organisation is an error, so a wrong name is not mistaken for a repository with no
  // loaded inodes.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "org 'nobody' not found");
}

TEST_F(RepoResetTest, ARootThatIsNotADirectoryIsReportedAndStillRepointed) {
  const Ino site = ref({}).ino();
  // Breaks the record on purpose. The reset logs this as an error, yet returns success and goes on
  // to store the new tree.
  ll_->table().itable().update(site, [](InodeRecord& r) { r.attr.itype = InodeKind::File; });
  log::CaptureSink sink(log::Level::Error);
  const client::TreeId tree(client::Oid::from_hex(std::string(40, 'a')).value());
  ASSERT_TRUE(ll_->reset_repo_state_to_tree("acme", "site", tree).has_value());
  auto errors = sink.with_message("repo root inode is not a directory — invariant violated");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field_text("addr"), std::to_string(site));
  // A copy that entry below points into, so it has to outlive that pointer.
  const std::optional<InodeRecord> record = ll_->table().get(site);
  ASSERT_TRUE(record.has_value());
  const VcsEntry* entry = record->backing.vcs_entry();
  ASSERT_TRUE(entry && entry->tree());
  EXPECT_EQ(entry->tree()->oid, tree.oid());
}

TEST_F(RepoResetTest, ReachesDirectoriesStillLoadedBelowAnEvictedRepositoryRoot) {
  Ino site = 0;
  InodeRef lib;
  {
    auto chain = walk(*ll_, root_, {"acme", "site", "src", "lib"});
    site = chain[1].ref.ino();
    // clone() gives a hold of its own. When the block ends the walk's references go and site is
    // evicted, while lib stays loaded with no root record above it.
    lib = chain.back().ref.clone();
  }
  ASSERT_FALSE(ll_->table().contains(site));
  // With no root inode to start from, the reset must reach lib another way; if it missed it, a
  // later walk could meet lib under the old tree.
  ASSERT_TRUE(ll_->reset_repo_state("acme", "site", ResetKind::SameChange).has_value());
  // Held, so detached rather than evicted: no lookup finds it again under its old tree.
  auto record = ll_->table().get(lib.ino());
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->detached);
  InodeRef again = ref({"src", "lib"});
  EXPECT_NE(again.ino(), lib.ino());
}

}  // namespace
}  // namespace tulv::inode
