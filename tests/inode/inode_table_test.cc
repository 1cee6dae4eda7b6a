#include "inode/inode_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tulv::inode {
namespace {

// The record of `name` in `parent`, numbered by `table`, whose times say 100 s.
InodeRecord named_record(InodeTable& table, Ino parent, std::string name,
                         std::uint64_t refcount = 0) {
  InodeRecord r;
  r.attr.ino = table.child_ino(parent, name);
  r.attr.parent = parent;
  r.attr.mtime = WallTime(std::chrono::seconds(100));
  r.name = std::move(name);
  r.refcount = refcount;
  return r;
}

InodeRecord file_record(Ino ino, std::uint64_t refcount = 0) {
  InodeRecord r;
  r.attr.ino = ino;
  r.attr.parent = kRootIno;
  r.name = "f" + std::to_string(ino);
  r.refcount = refcount;
  return r;
}

TEST(InodeTable, ConcurrentChildInoGivesOneNumberAndAdvancesTheCounterOnce) {
  InodeTable table;
  const Ino before = table.peek_counter();
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<Ino> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = table.child_ino(7, "same");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<Ino>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(got[0], before);
  EXPECT_EQ(table.peek_counter(), before + 1);
  EXPECT_EQ(table.child_ino(7, "same"), got[0]);
  EXPECT_NE(table.child_ino(8, "same"), got[0]);
}

TEST(InodeTable, RekeyMovesANumberAndNeverOverwritesAPresentPair) {
  InodeTable table;
  const Ino a = table.child_ino(5, "a");
  const Ino b = table.child_ino(5, "b");

  table.rekey_child(5, "a", 6, "a2");
  EXPECT_EQ(table.known_child(6, "a2"), a);
  EXPECT_FALSE(table.known_child(5, "a"));

  // The destination keeps its own number; the moved one leaves the index.
  table.rekey_child(6, "a2", 5, "b");
  EXPECT_EQ(table.known_child(5, "b"), b);
  EXPECT_FALSE(table.known_child(6, "a2"));

  // An absent source inserts nothing.
  table.rekey_child(9, "nope", 9, "new");
  EXPECT_FALSE(table.known_child(9, "new"));
}

// Known pairs are looked up by a view of the name: a view must land on the entry its owning
// key made, whatever the name's bytes, and never on a neighbour's.
TEST(InodeTable, KnownPairsAreFoundByTheirExactNameBytes) {
  InodeTable table;
  const std::string names[] = {"",
                               "a",
                               "a name longer than any inline string buffer",
                               std::string("nul\0inside", 10),
                               std::string("nul\0other!", 10),
                               "caf\xc3\xa9"};
  std::set<Ino> numbers;
  for (const std::string& name : names) numbers.insert(table.child_ino(3, name));
  EXPECT_EQ(numbers.size(), std::size(names));
  const Ino counter = table.peek_counter();
  for (const std::string& name : names) {
    const Ino ino = table.child_ino(3, name);
    EXPECT_EQ(table.known_child(3, name), ino) << name;
    EXPECT_FALSE(table.known_child(4, name)) << name;
    EXPECT_EQ(table.remove_child(3, name), ino) << name;
    EXPECT_FALSE(table.known_child(3, name)) << name;
  }
  // Finding the known pairs again allocated nothing.
  EXPECT_EQ(table.peek_counter(), counter);
}

TEST(InodeTable, ReleaseCountsDownEvictsAtZeroAndRefusesUnderflow) {
  InodeTable table;
  ASSERT_TRUE(table.insert_new(file_record(10, 2)));
  std::optional<InodeRecord> evicted;
  EXPECT_EQ(table.release(10, false, &evicted), ReleaseOutcome::Decremented);
  EXPECT_FALSE(evicted);
  EXPECT_EQ(table.release(10, false, &evicted), ReleaseOutcome::Evicted);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->attr.ino, 10u);
  EXPECT_FALSE(table.contains(10));
  EXPECT_EQ(table.release(10, false, &evicted), ReleaseOutcome::Absent);

  ASSERT_TRUE(table.insert_new(file_record(11, 0)));
  EXPECT_EQ(table.release(11, false, &evicted), ReleaseOutcome::Underflow);
  EXPECT_TRUE(table.contains(11));

  // Exempt inodes stay at 0, and a further release underflows.
  ASSERT_TRUE(table.insert_new(file_record(12, 1)));
  evicted.reset();
  EXPECT_EQ(table.release(12, true, &evicted), ReleaseOutcome::Decremented);
  EXPECT_TRUE(table.contains(12));
  EXPECT_EQ(table.release(12, true, &evicted), ReleaseOutcome::Underflow);
  EXPECT_FALSE(evicted);
}

TEST(InodeTable, ConcurrentTakesAndReleasesEvictExactlyWhenTheLastGoes) {
  InodeTable table;
  ASSERT_TRUE(table.insert_new(file_record(20, 1)));
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> evictions{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        if (!table.add_ref(20)) continue;
        std::optional<InodeRecord> evicted;
        if (table.release(20, false, &evicted) == ReleaseOutcome::Evicted) ++evictions;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The first holder never let go: no eviction, and the count is back to 1.
  EXPECT_EQ(evictions.load(), 0);
  EXPECT_EQ(table.get(20)->refcount, 1u);
  std::optional<InodeRecord> evicted;
  EXPECT_EQ(table.release(20, false, &evicted), ReleaseOutcome::Evicted);
}

TEST(InodeTable, PublishKeepsTheRecordInPlaceAndCountsOnIt) {
  InodeTable table;
  InodeRecord first = file_record(30);
  first.attr.size = 5;
  EXPECT_EQ(table.publish(first, true).size, 5u);
  InodeRecord second = file_record(30);
  second.attr.size = 9;
  EXPECT_EQ(table.publish(second, false).size, 5u);
  EXPECT_EQ(table.get(30)->refcount, 1u);
  EXPECT_EQ(table.get(30)->attr.size, 5u);
}

// A reference that knows where its record's count lives counts down there with no lock, so the
// count must stay where it was while that reference is held, however much the table grows and
// shrinks around it.
TEST(InodeTable, AHeldCountStaysInPlaceWhileTheTableGrows) {
  InodeTable table;
  ASSERT_TRUE(table.insert_new(file_record(50, 1)));
  auto held = table.ref_if_present(50);
  ASSERT_TRUE(held);
  ASSERT_NE(held->count, nullptr);
  // Enough records for every shard's table to grow several times.
  for (Ino ino = 1000; ino < 1000 + 20000; ++ino) ASSERT_TRUE(table.insert_new(file_record(ino)));
  table.itable().retain([](Ino ino, const InodeRecord&) { return ino < 1000 || ino % 2 == 0; });
  ASSERT_EQ(table.itable().with(50, [&](const InodeRecord& r) { return &r.refcount; }),
            held->count);
  // The held reference counts down in place, and the record's last release evicts it.
  EXPECT_EQ(held->count->drop_unless_last(), RefCount::Drop::Dropped);
  std::optional<InodeRecord> evicted;
  EXPECT_EQ(table.release(50, false, &evicted), ReleaseOutcome::Evicted);
}

TEST(InodeTable, RemoveOrDetachDropsOnlyUnreferencedRecords) {
  InodeTable table;
  ASSERT_TRUE(table.insert_new(file_record(40, 1)));
  ASSERT_TRUE(table.insert_new(file_record(41, 0)));
  EXPECT_FALSE(table.remove_or_detach(40));
  EXPECT_TRUE(table.get(40)->detached);
  auto removed = table.remove_or_detach(41);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(table.contains(41));
  EXPECT_FALSE(table.remove_or_detach(99));
}

TEST(InodeTable, KeptTimesLiveExactlyAsLongAsTheirPair) {
  InodeTable table;
  const InodeRecord a = named_record(table, 5, "a");
  table.keep_times(a);
  ASSERT_TRUE(table.kept_times(a.attr.ino));
  EXPECT_EQ(table.kept_times(a.attr.ino)->mtime, WallTime(std::chrono::seconds(100)));

  // A move keeps them with the number; a move onto a name that keeps its own number drops them.
  table.rekey_child(5, "a", 6, "a2");
  EXPECT_TRUE(table.kept_times(a.attr.ino));
  const InodeRecord b = named_record(table, 5, "b");
  table.keep_times(b);
  table.rekey_child(6, "a2", 5, "b");
  EXPECT_FALSE(table.kept_times(a.attr.ino));
  EXPECT_TRUE(table.kept_times(b.attr.ino));

  // Removing the pair drops them; a record whose pair went leaves nothing behind.
  table.remove_child(5, "b");
  EXPECT_FALSE(table.kept_times(b.attr.ino));
  table.keep_times(b);
  EXPECT_FALSE(table.kept_times(b.attr.ino));
  const InodeRecord c = named_record(table, 7, "c");
  table.keep_times(c);
  EXPECT_FALSE(table.remove_child_if(7, "c", c.attr.ino + 1));
  EXPECT_TRUE(table.remove_child_if(7, "c", c.attr.ino));
  EXPECT_EQ(table.kept_count(), 0u);
}

// The times of a record leave with it, in the release that evicts it: a lookup right after the
// eviction finds them; and a name given a new number (its record read from an outdated listing)
// keeps them under the new number, since the entry itself did not change.
TEST(InodeTable, TimesStayWithTheNameThroughEvictionAndRenumbering) {
  InodeTable table;
  InodeRecord r = named_record(table, 5, "a", 1);
  const Ino ino = r.attr.ino;
  ASSERT_TRUE(table.insert_new(std::move(r)));
  const std::uint64_t kept_before = table.times_kept();
  std::optional<InodeRecord> evicted;
  ASSERT_EQ(table.release(ino, false, &evicted), ReleaseOutcome::Evicted);
  ASSERT_TRUE(table.kept_times(ino));
  EXPECT_EQ(table.kept_times(ino)->mtime, WallTime(std::chrono::seconds(100)));
  // A peek reads the number and the times in one look, and sees that times were kept since.
  EXPECT_GT(table.times_kept(), kept_before);
  const auto pair = table.try_known_child_with_times(5, "a");
  ASSERT_TRUE(pair && pair->kept);
  EXPECT_EQ(pair->ino, ino);
  EXPECT_EQ(pair->kept->mtime, WallTime(std::chrono::seconds(100)));
  EXPECT_FALSE(table.kept_times(6, "a", ino));

  EXPECT_FALSE(table.renumber_child_if(5, "a", ino + 100));
  ASSERT_TRUE(table.renumber_child_if(5, "a", ino));
  const auto renumbered = table.known_child(5, "a");
  ASSERT_TRUE(renumbered);
  EXPECT_NE(*renumbered, ino);
  EXPECT_FALSE(table.kept_times(ino));
  ASSERT_TRUE(table.kept_times(*renumbered));
  EXPECT_EQ(table.kept_times(*renumbered)->mtime, WallTime(std::chrono::seconds(100)));
  EXPECT_EQ(table.kept_count(), 1u);
}

// A lookup meeting a name while its record leaves finds the record or the times it leaves with,
// never neither: the times are kept before the record goes.
TEST(InodeTable, ARecordLeavingLeavesItsTimesBeforeItGoes) {
  InodeTable table;
  constexpr int kRounds = 500;
  std::vector<Ino> inos;
  for (int round = 0; round < kRounds; ++round) {
    InodeRecord r = named_record(table, 5, "f" + std::to_string(round), 1);
    inos.push_back(r.attr.ino);
    ASSERT_TRUE(table.insert_new(std::move(r)));
  }
  std::barrier step(2);
  std::thread releaser([&] {
    for (Ino ino : inos) {
      step.arrive_and_wait();
      std::optional<InodeRecord> evicted;
      table.release(ino, false, &evicted);
    }
  });
  int gone_without_times = 0;
  for (int round = 0; round < kRounds; ++round) {
    step.arrive_and_wait();
    while (table.contains(inos[round])) {
    }
    if (!table.kept_times(5, "f" + std::to_string(round), inos[round])) ++gone_without_times;
  }
  releaser.join();
  EXPECT_EQ(gone_without_times, 0) << "records that went before their times were kept";
}

// A name given a new number (its record was read from an outdated listing) is never without its
// times, not even for a moment: a lookup that numbered it then would build a record with the
// repository's first time, earlier than the file's, and keep that from then on.
TEST(InodeTable, ARenumberedNameIsNeverSeenWithoutItsTimes) {
  InodeTable table;
  const InodeRecord r = named_record(table, 5, "a");
  table.keep_times(r);
  // Each side goes on until the other has done as many steps, so that they overlap.
  constexpr int kSteps = 20000;
  std::atomic<int> looks{0};
  std::atomic<int> renumbers{0};
  std::thread renumberer([&] {
    for (; renumbers.load() < kSteps || looks.load() < kSteps; ++renumbers) {
      if (auto ino = table.known_child(5, "a")) table.renumber_child_if(5, "a", *ino);
    }
  });
  int without = 0;
  for (; looks.load() < kSteps || renumbers.load() < kSteps; ++looks) {
    // What a lookup does: number the name, then read the times kept for that number.
    table.child_ino(5, "a");
    if (auto pair = table.try_known_child_with_times(5, "a"); pair && !pair->kept) ++without;
  }
  renumberer.join();
  EXPECT_EQ(without, 0) << "times the name was numbered without its times";
  ASSERT_TRUE(table.try_known_child_with_times(5, "a")->kept);
  EXPECT_EQ(table.kept_count(), 1u);
}

TEST(InodeRecord, PermissionBitsFromGitModes) {
  struct Case {
    std::uint32_t mode;
    std::uint16_t perm;
  };
  const Case kCases[] = {{40000, 0755},  {100755, 0755}, {160000, 0755},
                         {120000, 0777}, {100644, 0644}, {0, 0644}};
  for (const auto& c : kCases) EXPECT_EQ(perm_from_git_mode(c.mode), c.perm) << c.mode;
}

}  // namespace
}  // namespace tulv::inode
