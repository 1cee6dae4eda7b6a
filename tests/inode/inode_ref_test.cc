/*
 * Checks how counted references keep inode records alive. A lookup returns a reference that adds
 * to its record's count, and the release that brings the count to zero evicts the record together
 * with its pending content, cached conflict text and write buffer entry. The root and the
 * organisations stay at zero, and buffered writes hold a count of their own until they are
 * flushed. An inode number outlives its record: the same name gets it back after an eviction, but
 * not after forget_child.
 */
#include "inode/inode_ref.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "inode/tulv_ll.h"
#include "inode/wal_link.h"
#include "ll_fixture.h"
#include "util/log_capture.h"

namespace tulv::inode {
namespace {

class InodeRefTest : public testing::LlFixture {
 protected:
  void SetUp() override {
    LlFixture::SetUp();
    ll_ = build();
    ASSERT_TRUE(ll_);
    root_ = ll_->root();
  }

  // Gives 0 for a missing record as well as for a count of zero, so tests that must tell them
  // apart also ask the table whether it contains the number.
  std::uint64_t refcount(Ino ino) {
    auto r = ll_->table().get(ino);
    return r ? r->refcount.load() : 0;
  }

  std::shared_ptr<TulvLL> ll_;
  InodeRef root_;
};

// Notes the inode invalidations in order and ignores those of entries. It needs no lock because
// the test that uses it calls forget_child from a single thread.
class RecordingInvalidator : public KernelCacheInvalidator {
 public:
  void invalidate_entry(std::uint64_t, std::string_view) override {}
  void invalidate_inode(std::uint64_t ino) override { inodes.push_back(ino); }
  std::vector<std::uint64_t> inodes;
};

TEST_F(InodeRefTest, TheLastReleaseEvictsEverywhereOnceAndTheNumberStays) {
  auto path = walk(*ll_, root_, {"acme", "site", "README.md"});
  ASSERT_EQ(path.size(), 3u);
  const Ino file = path[2].ref.ino();
  // Puts something for this inode in each place the eviction has to clear: pending content, the
  // conflict cache and the write buffer.
  ll_->table().pending_content().insert_or_assign(file, "pending");
  ll_->conflicts()->insert(file, std::make_shared<const std::string>("conflict text"));
  ASSERT_TRUE(ll_->file_wal()->load_or_seed(file).has_value());
  ASSERT_TRUE(ll_->file_wal()->entry_state(file).has_value());

  InodeRef second = path[2].ref.clone();
  // One count from the walk and one from the clone. Loading the file into the write buffer added
  // none, since nothing has been written yet.
  EXPECT_EQ(refcount(file), 2u);
  log::CaptureSink sink;
  path[2].ref.reset();
  EXPECT_TRUE(ll_->table().contains(file));
  second.reset();

  EXPECT_FALSE(ll_->table().contains(file));
  EXPECT_FALSE(ll_->table().pending_content().contains(file));
  // The outer value says that the cache could be read, the inner one whether it holds an entry.
  EXPECT_FALSE(ll_->conflicts()->get(file).value().has_value());
  EXPECT_FALSE(ll_->file_wal()->entry_state(file).has_value());
  auto events = sink.with_message("evicting inode (refcount → 0)");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].field_text("addr"), std::to_string(file));

  // The record is made anew, but the name still maps to its old number.
  auto again = must(*ll_, path[1].ref, "README.md");
  EXPECT_EQ(again.ref.ino(), file);
}

TEST_F(InodeRefTest, RootAndOrganisationsNeverEvictAndUnderflowIsRefused) {
  const Ino org = *ll_->table().orgs().ino_of("acme");
  {
    // The reference ends with this block and takes the count back to zero, which would evict an
    // ordinary inode.
    auto acme = must(*ll_, root_, "acme");
    EXPECT_EQ(refcount(org), 1u);
  }
  EXPECT_TRUE(ll_->table().contains(org));
  EXPECT_EQ(refcount(org), 0u);

  root_.reset();
  EXPECT_TRUE(ll_->table().contains(kRootIno));
  EXPECT_EQ(refcount(kRootIno), 0u);

  // A counted reference released onto a count already at 0.
  InodeRef r = ll_->root();
  // Forces the count to zero behind the back of r, which still believes it holds one. Its release
  // must then log an error and leave the count alone instead of going below zero.
  ll_->table().itable().update(kRootIno, [](InodeRecord& rec) { rec.refcount = 0; });
  log::CaptureSink sink;
  r.reset();
  auto events =
      sink.with_message("inode refcount underflow — invariant violated, skipping decrement");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].field_text("addr"), "1");
  EXPECT_TRUE(ll_->table().contains(kRootIno));
  EXPECT_EQ(refcount(kRootIno), 0u);
}

TEST_F(InodeRefTest, ARepositoryRootWithoutReferencesIsEvictedAndMadeAgainUnderItsNumber) {
  auto acme = must(*ll_, root_, "acme");
  Ino repo = 0;
  {
    auto site = must(*ll_, acme.ref, "site");
    repo = site.ref.ino();
  }
  // Unlike an organisation, a repository root is an ordinary record and goes with its last
  // reference. The organisation's reference stays held here, so the repository can be looked up
  // again.
  EXPECT_FALSE(ll_->table().contains(repo));
  auto site = must(*ll_, acme.ref, "site");
  EXPECT_EQ(site.ref.ino(), repo);
  EXPECT_TRUE(ll_->table().contains(repo));
}

TEST_F(InodeRefTest, AReferenceTakenOnAnAbsentRecordNeverDecrements) {
  auto path = walk(*ll_, root_, {"acme", "site", "README.md"});
  const Ino file = path[2].ref.ino();
  path[2].ref.reset();
  ASSERT_FALSE(ll_->table().contains(file));

  // There is no record to count on, so the reference marks itself as uncounted and keeps that mark
  // even if the record appears later.
  InodeRef early(ll_, file);
  EXPECT_FALSE(early.counted());
  // Another holder makes the record again and counts on it.
  auto holder = must(*ll_, path[1].ref, "README.md");
  EXPECT_EQ(refcount(file), 1u);
  // Releasing the uncounted reference must not take the holder's count (and evict early).
  early.reset();
  EXPECT_TRUE(ll_->table().contains(file));
  EXPECT_EQ(refcount(file), 1u);

  InodeRef weak_early = InodeRef::from_weak(ll_, 987654);
  EXPECT_FALSE(weak_early.counted());
}

TEST_F(InodeRefTest, ReferencesOutliveTheFileSystemHarmlessly) {
  auto path = walk(*ll_, root_, {"acme", "site", "README.md"});
  auto link = std::make_shared<WalLink>(ll_);
  std::weak_ptr<TulvLL> weak = ll_;
  root_.reset();
  ll_.reset();
  // The references left in path and the link are still alive at this point, so neither of them
  // keeps the instance alive.
  EXPECT_TRUE(weak.expired());
  path.clear();  // releases into nothing
  InodeRef late = InodeRef::from_weak(weak, 1);
  EXPECT_FALSE(late.counted());
  // Once the instance is gone, the link reports a fault for a seed and gives a null pin.
  auto seeded = link->seed(1);
  ASSERT_FALSE(seeded.has_value());
  EXPECT_EQ(seeded.error().get_if<util::Fault>()->message(), storage::kBackendGoneText);
  EXPECT_EQ(link->pin(1), nullptr);
}

TEST_F(InodeRefTest, RacingTakesAndReleasesLeaveACountThatEvictsAtTheLastRelease) {
  // Releases that leave another reference count down without a lock, beside the last one's
  // locked release and eviction: no count may be lost between them.
  auto path = walk(*ll_, root_, {"acme", "site"});
  const InodeRef& site = path[1].ref;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  // The probe learns the number and is released at once, so the threads start with the record
  // absent.
  Ino file = 0;
  {
    auto probe = must(*ll_, site, "README.md");
    file = probe.ref.ino();
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // At the end of each round second is released before first, so within a thread one release
        // leaves a count behind and the next may be the last. Four threads with 20000 rounds of
        // two lookups make 160000 takes and as many releases.
        auto first = ll_->lookup(site, "README.md");
        auto second = ll_->lookup(site, "README.md");
        ASSERT_TRUE(first && second);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every reference went: the record went with the last one.
  EXPECT_FALSE(ll_->table().contains(file));
  auto again = must(*ll_, site, "README.md");
  // A count other than 1 would mean that one of the racing takes or releases had been lost.
  EXPECT_EQ(refcount(file), 1u);
}

TEST_F(InodeRefTest, ForgetChildDetachesHeldInodesAndTheNameComesBackWithANewNumber) {
  auto invalidator = std::make_shared<RecordingInvalidator>();
  RuntimeOptions runtime;
  runtime.invalidator = invalidator;
  // Built again because the invalidator has to be passed in at construction; the root reference
  // must then come from the new instance.
  ll_ = build(options(), runtime);
  root_ = ll_->root();
  auto path = walk(*ll_, root_, {"acme", "site", "src"});
  const Ino repo = path[1].ref.ino();
  const Ino src = path[2].ref.ino();

  ll_->forget_child(repo, "src");
  EXPECT_EQ(invalidator->inodes, std::vector<std::uint64_t>{src});
  // The walk still holds src, so its record stays and is marked as detached. The name is no longer
  // tied to it, which is why child_ino hands out a higher number next.
  ASSERT_TRUE(ll_->table().contains(src));
  EXPECT_TRUE(ll_->table().get(src)->detached);
  const Ino fresh = ll_->child_ino(repo, "src");
  EXPECT_GT(fresh, src);

  // An unreferenced record goes at once; an absent pair does nothing.
  auto readme = must(*ll_, path[1].ref, "README.md");
  const Ino r = readme.ref.ino();
  // A record with no references does not stay in the table by itself, because the last release
  // evicts it. The test copies it while it is held, lets it go and puts the copy back with a count
  // of zero.
  InodeRecord unreferenced = *ll_->table().get(r);
  readme.ref.reset();
  unreferenced.refcount = 0;
  ASSERT_TRUE(ll_->table().insert_new(unreferenced));
  ll_->table().pending_content().insert_or_assign(r, "x");
  ll_->forget_child(repo, "README.md");
  EXPECT_FALSE(ll_->table().contains(r));
  EXPECT_FALSE(ll_->table().pending_content().contains(r));
  ll_->forget_child(repo, "README.md");
  // One invalidation for src and one for README.md; the repeated call on the forgotten name added
  // none.
  EXPECT_EQ(invalidator->inodes.size(), 2u);
}

TEST_F(InodeRefTest, BufferedContentPinsItsInodeUntilItsFlush) {
  auto path = walk(*ll_, root_, {"acme", "site", "README.md"});
  const Ino file = path[2].ref.ino();
  const std::string more = "more\n";
  // The file holds the 6 bytes "hello\n", so writing at offset 6 appends to it.
  auto wrote = ll_->file_wal()->write(
      file, 6, std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().to_string();
  // One count belongs to the walk, the other to the write buffer, which pins the inode while it
  // holds unflushed content.
  EXPECT_EQ(refcount(file), 2u);
  // Asks for more than there is and gets the 11 bytes that exist, stored and buffered content
  // joined.
  auto content = ll_->file_wal()->read(file, 0, 100);
  ASSERT_TRUE(content);
  EXPECT_EQ(std::string(content->begin(), content->end()), "hello\nmore\n");

  path[2].ref.reset();
  // The pin alone keeps the record now; evicting it here would drop the content that has not been
  // stored.
  EXPECT_TRUE(ll_->table().contains(file));

  // The flush stores the content and lets the pin go: nothing else holds the inode now.
  auto flushed = ll_->file_wal()->flush(file);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  EXPECT_FALSE(ll_->table().contains(file));
  EXPECT_FALSE(ll_->file_wal()->entry_state(file));
}

TEST_F(InodeRefTest, StoredOidAndBaseIdsFollowTheBacking) {
  auto path = walk(*ll_, root_, {"acme", "site", "README.md"});
  // A file from the repository's tree has a blob id. The repository root is a directory and has
  // none, so asking for it is a fault.
  auto oid = stored_oid(*ll_, path[2].ref.ino());
  ASSERT_TRUE(oid.has_value());
  EXPECT_NE(*oid, client::Oid());
  auto dir = stored_oid(*ll_, path[1].ref.ino());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().get_if<util::Fault>()->message(), "stored_oid called on non-blob inode");

  WalLink link(ll_);
  auto base = link.base_oid(path[2].ref.ino());
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(*base, *oid);
  // A local file seeds from the content this instance supplied for it, with no blob id.
  InodeRecord local;
  // Assembled by hand as a local file: child_ino reserves a number for the name, and the pending
  // content inserted below is what seed reads.
  local.attr.ino = ll_->child_ino(path[1].ref.ino(), "new-link");
  local.attr.parent = path[1].ref.ino();
  local.name = "new-link";
  ASSERT_TRUE(ll_->table().insert_new(local));
  ll_->table().pending_content().insert_or_assign(local.attr.ino, "target/path");
  auto seeded = link.seed(local.attr.ino);
  ASSERT_TRUE(seeded.has_value());
  EXPECT_EQ(std::string(seeded->content.begin(), seeded->content.end()), "target/path");
  // A default id stands for content without a stored blob to build on, and base_oid gives the same
  // answer.
  EXPECT_EQ(seeded->base_oid, client::Oid());
  EXPECT_EQ(link.base_oid(local.attr.ino), client::Oid());

  // A number without a record is reported as a fault and does not seed empty content.
  auto missing = link.seed(424242);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().get_if<util::Fault>()->message(),
            "itable lookup failed on active inode");
}

}  // namespace
}  // namespace tulv::inode
