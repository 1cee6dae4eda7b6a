/*
 * Exercises a lock with shared, upgradable and exclusive modes through its guards, checking which
 * modes may overlap, who waits for whom, and how a hold changes mode or owner. Upgradable and
 * exclusive holders compete for one slot, while readers are shut out just by exclusive mode or by
 * an upgrade that is waiting for it. The blocking tests start a thread, spin on the lock's
 * snapshot until that thread is known to be parked, assert, and then release the hold it waits for
 * before joining it. A final stress test mixes the modes across threads and counts rule violations
 * instead of asserting inside the workers.
 */
#include "util/upgradable_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace tulv::util {
namespace {

// Spins until `pred` holds: the tests use the lock's own snapshot as the hook that says a thread
// is parked inside it, so no test sleeps.
template <class Pred>
void spin_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(UpgradableLock, ReadersCoexistWithTheUpgradableHolder) {
  UpgradableLock lock;
  UpgradableGuard writer(lock);
  SharedGuard r1(lock);
  // The try form is used while the upgradable guard and r1 are both held, so a refusal shows up as
  // a failed expectation instead of a hang.
  SharedGuard r2 = SharedGuard::try_lock(lock);
  EXPECT_TRUE(r2.owns_lock());
  EXPECT_EQ(lock.snapshot().readers, 2u);
  EXPECT_TRUE(lock.snapshot().upgradable_held);
}

TEST(UpgradableLock, OneHolderAtATimeInUpgradableOrExclusiveMode) {
  UpgradableLock lock;
  {
    UpgradableGuard holder(lock);
    EXPECT_FALSE(UpgradableGuard::try_lock(lock));
    EXPECT_FALSE(ExclusiveGuard::try_lock(lock));
  }
  {
    ExclusiveGuard holder(lock);
    EXPECT_FALSE(UpgradableGuard::try_lock(lock));
    EXPECT_FALSE(SharedGuard::try_lock(lock));
  }
  // Both scoped holders are gone by here, so success also shows that the failed attempts above
  // left nothing behind in the lock.
  EXPECT_TRUE(ExclusiveGuard::try_lock(lock));
}

TEST(UpgradableLock, UpgradeWaitsForReadersAndHoldsBackNewOnes) {
  UpgradableLock lock;
  UpgradableGuard writer(lock);
  // Kept on the heap so the read hold can be dropped in mid-test, before the join.
  auto reader = std::make_unique<SharedGuard>(lock);
  std::atomic<bool> upgraded{false};
  std::thread t([&] {
    writer.upgrade();
    upgraded = true;
  });
  // Once excluding is set, the upgrade has begun but cannot finish while reader is held, so the
  // checks that follow do not race with the thread.
  spin_until([&] { return lock.snapshot().excluding; });
  EXPECT_FALSE(upgraded);
  EXPECT_FALSE(lock.snapshot().exclusive);
  EXPECT_FALSE(SharedGuard::try_lock(lock)) << "a new reader entered while an upgrade waited";
  // Must come before the join: the upgrade returns only after this last reader leaves.
  reader.reset();
  t.join();
  EXPECT_TRUE(upgraded);
  EXPECT_TRUE(writer.upgraded());
  EXPECT_TRUE(lock.snapshot().exclusive);
}

TEST(UpgradableLock, WaitingForTheSlotDoesNotHoldBackReaders) {
  UpgradableLock lock;
  UpgradableGuard holder(lock);
  // This thread queues for the slot itself, unlike an upgrade, which already owns the slot and
  // waits just for readers to drain.
  std::thread waiter([&] { ExclusiveGuard g(lock); });
  spin_until([&] { return lock.snapshot().queued == 1; });
  EXPECT_TRUE(SharedGuard::try_lock(lock));
  holder.release();
  waiter.join();
}

TEST(UpgradableLock, SlotIsServedInArrivalOrder) {
  UpgradableLock lock;
  auto first = std::make_unique<ExclusiveGuard>(lock);
  std::vector<int> order;  // written only by the slot's holder
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        UpgradableGuard g(lock);
        order.push_back(i);
      } else {
        ExclusiveGuard g(lock);
        order.push_back(i);
      }
    });
    // Starting the next thread only after this one is queued makes arrival order equal to i. The
    // holder is not counted: with first held, the thread for i = 0 brings queued to 1, and the one
    // for i = 5 brings it to 6.
    spin_until([&] { return lock.snapshot().queued == static_cast<std::uint64_t>(i + 1); });
  }
  first.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(UpgradableLock, DowngradeReadmitsReadersWithoutFreeingTheSlot) {
  UpgradableLock lock;
  ExclusiveGuard exclusive(lock);
  std::atomic<bool> other_got_slot{false};
  std::thread other([&] {
    UpgradableGuard g(lock);
    other_got_slot = true;
  });
  spin_until([&] { return lock.snapshot().queued == 1; });
  // The hold passes from exclusive to mine without the slot becoming free, so the thread already
  // queued cannot slip in between.
  UpgradableGuard mine = std::move(exclusive).downgrade();
  EXPECT_FALSE(exclusive.owns_lock());
  EXPECT_TRUE(SharedGuard::try_lock(lock));
  EXPECT_TRUE(lock.snapshot().upgradable_held);
  EXPECT_FALSE(other_got_slot);
  // The shared guard from the try above was a temporary that died with its statement, so no reader
  // is left for this upgrade to wait on.
  mine.upgrade();
  mine.downgrade();
  EXPECT_FALSE(mine.upgraded());
  EXPECT_TRUE(SharedGuard::try_lock(lock));
  // other can get the slot only after this release, so joining first would hang.
  mine.release();
  other.join();
  EXPECT_TRUE(other_got_slot);
}

TEST(UpgradableLock, TryUpgradeFailsWhileReadersHold) {
  UpgradableLock lock;
  UpgradableGuard writer(lock);
  {
    SharedGuard reader(lock);
    EXPECT_FALSE(writer.try_upgrade());
    EXPECT_FALSE(writer.upgraded());
    EXPECT_FALSE(lock.snapshot().excluding) << "a failed try_upgrade must not block readers";
  }
  EXPECT_TRUE(writer.try_upgrade());
  EXPECT_FALSE(SharedGuard::try_lock(lock));
}

TEST(UpgradableLock, GuardsMoveAndReleaseOnce) {
  UpgradableLock lock;
  UpgradableGuard a(lock);
  a.upgrade();
  // The move carries the mode along with the ownership: b is already upgraded without calling
  // upgrade itself.
  UpgradableGuard b = std::move(a);
  EXPECT_FALSE(a.owns_lock());
  EXPECT_TRUE(b.upgraded());
  a.release();  // no effect on a moved-from guard
  EXPECT_TRUE(lock.snapshot().exclusive);
  ExclusiveGuard c = std::move(b).into_exclusive();
  EXPECT_FALSE(b.owns_lock());
  EXPECT_TRUE(c.owns_lock());
  ExclusiveGuard d(std::move(c));
  // The right side runs while d still holds the lock, so it fails; the assignment then releases
  // d's hold and leaves d empty.
  d = ExclusiveGuard::try_lock(lock);
  EXPECT_FALSE(d.owns_lock());
  auto snap = lock.snapshot();
  EXPECT_FALSE(snap.exclusive);
  EXPECT_FALSE(snap.upgradable_held);
  EXPECT_EQ(snap.queued, 0u);
}

TEST(UpgradableLock, GuardMayBeReleasedOnAnotherThread) {
  UpgradableLock lock;
  UpgradableGuard g(lock);
  g.upgrade();
  // The lambda is mutable because release changes the captured guard, and joining at once ensures
  // the release has happened before the check below.
  std::thread([g = std::move(g)]() mutable { g.release(); }).join();
  EXPECT_TRUE(ExclusiveGuard::try_lock(lock));
}

// Readers, upgraders and exclusive writers hammer one lock; every holder checks the mode rules
// against live counters, and writers mutate plain data that readers read (TSan checks the
// ordering the lock provides).
TEST(UpgradableLock, StressKeepsTheModeRules) {
  UpgradableLock lock;
  std::atomic<int> readers{0}, slot_holders{0}, exclusive{0};
  std::atomic<int> violations{0};
  std::uint64_t data_a = 0, data_b = 0;  // guarded by lock (exclusive to write)
  constexpr int kThreads = 8;
  constexpr int kOps = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds, 1234 to 1241 for the eight threads, repeat each thread's choice of operations
      // from run to run; the interleaving still varies.
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < kOps; ++i) {
        switch (rng() % 6) {
          case 0:
          case 1: {
            SharedGuard g(lock);
            // The counters go up after the lock is taken and down before it is released, so they
            // never overstate the holders and a nonzero reading is a real overlap.
            ++readers;
            if (exclusive.load() != 0) ++violations;
            if (data_a != data_b) ++violations;
            --readers;
            break;
          }
          case 2: {
            UpgradableGuard g(lock);
            // fetch_add returns the earlier value, so anything but 0 means another thread was in
            // the slot too.
            if (slot_holders.fetch_add(1) != 0) ++violations;
            if (data_a != data_b) ++violations;
            if (rng() % 2 == 0) {
              g.upgrade();
              ++exclusive;
              if (readers.load() != 0) ++violations;
              ++data_a;
              ++data_b;
              // Has to precede the downgrade, since readers may enter as soon as it happens and
              // would count a leftover 1 as a violation.
              --exclusive;
              // Half of the upgraded holds step down first and the rest are released while still
              // upgraded, so both ways out are covered.
              if (rng() % 2 == 0) g.downgrade();
            }
            --slot_holders;
            break;
          }
          case 3: {
            ExclusiveGuard g(lock);
            if (slot_holders.fetch_add(1) != 0) ++violations;
            ++exclusive;
            if (readers.load() != 0) ++violations;
            ++data_a;
            ++data_b;
            --exclusive;
            --slot_holders;
            break;
          }
          case 4: {
            // The try variants take tickets too: a miscount would wedge the queue.
            if (auto g = UpgradableGuard::try_lock(lock)) {
              if (slot_holders.fetch_add(1) != 0) ++violations;
              if (g.try_upgrade()) {
                ++exclusive;
                if (readers.load() != 0) ++violations;
                ++data_a;
                ++data_b;
                --exclusive;
              }
              --slot_holders;
            }
            break;
          }
          case 5: {
            if (auto g = SharedGuard::try_lock(lock)) {
              ++readers;
              if (exclusive.load() != 0) ++violations;
              if (data_a != data_b) ++violations;
              --readers;
            }
            // The shared guard above is scoped to its own if statement, so this thread's read hold
            // is gone before it tries for exclusive mode.
            if (auto g = ExclusiveGuard::try_lock(lock)) {
              if (slot_holders.fetch_add(1) != 0) ++violations;
              ++exclusive;
              if (readers.load() != 0) ++violations;
              ++data_a;
              ++data_b;
              --exclusive;
              --slot_holders;
            }
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  // Each writer bumps both values under one exclusive hold, so a lost or torn update could leave
  // them unequal. The joins above make these unlocked reads safe from races.
  EXPECT_EQ(data_a, data_b);
  auto snap = lock.snapshot();
  EXPECT_EQ(snap.readers, 0u);
  EXPECT_EQ(snap.queued, 0u);
  EXPECT_FALSE(snap.upgradable_held);
}

}  // namespace
}  // namespace tulv::util
