/*
 * Checks a counting semaphore whose permits give their count back on destruction unless forgotten,
 * and whose blocked callers queue in arrival order. The cases go from bookkeeping on one thread,
 * through threads lined up by watching the waiting count, to a randomized run that mixes try,
 * blocking and stoppable acquires. The closing counts of available permits and waiters show
 * whether one was lost or left queued.
 */
#include "util/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace tulv::util {
namespace {

template <class Pred>
void spin_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(Semaphore, PermitsReturnWhenDropped) {
  Semaphore sem(3);
  {
    auto a = sem.acquire(2);
    EXPECT_EQ(a.count(), 2u);
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_FALSE(sem.try_acquire(2));
    auto b = sem.try_acquire();
    ASSERT_TRUE(b);
    EXPECT_EQ(sem.available(), 0u);
    // Moving out of *b leaves the optional engaged, so b.reset() destroys a moved-from permit. a
    // holds 2 and moved holds 1, so 0 of 3 must remain available.
    Semaphore::Permit moved = std::move(*b);
    b.reset();
    EXPECT_EQ(sem.available(), 0u) << "a moved-from permit gave its count back";
  }
  EXPECT_EQ(sem.available(), 3u);
  sem.acquire().forget();
  EXPECT_EQ(sem.available(), 2u);
  sem.add_permits(4);
  EXPECT_EQ(sem.available(), 6u);
}

TEST(Semaphore, PermitMayOutliveTheSemaphore) {
  auto sem = std::make_unique<Semaphore>(1);
  auto p = sem->acquire();
  sem.reset();
  p.release();  // must not touch freed memory (ASan/TSan builds check)
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore sem(0);
  std::vector<int> order;
  std::mutex order_mu;
  std::vector<std::thread> threads;
  // A large request first: the small ones behind it must not overtake it.
  const std::size_t kCounts[] = {3, 1, 1};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      auto p = sem.acquire(kCounts[i]);
      std::lock_guard lock(order_mu);
      order.push_back(i);
      // Forgetting keeps the permits from going back, so waiters are served only by the
      // add_permits calls: 2 + 1 + 1 + 1 = 5 added, 3 + 1 + 1 = 5 consumed, 0 left.
      p.forget();
    });
    spin_until([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); });
  }
  sem.add_permits(2);
  EXPECT_EQ(sem.waiting(), 3u) << "small requests overtook the large one at the head";
  EXPECT_FALSE(sem.try_acquire(1)) << "try_acquire jumped the queue";
  sem.add_permits(1);
  spin_until([&] { return sem.waiting() == 2; });
  auto recorded = [&] {
    std::lock_guard lock(order_mu);
    return order.size();
  };
  // Leaving the queue and recording are separate steps. Without this wait, the next permit could
  // let thread 1 record before thread 0.
  spin_until([&] { return recorded() == 1; });
  sem.add_permits(1);
  spin_until([&] { return recorded() == 2; });
  EXPECT_EQ(sem.waiting(), 1u);
  sem.add_permits(1);
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.available(), 0u);
}

TEST(Semaphore, StoppedWaiterLeavesTheQueueAndUnblocksThoseBehind) {
  Semaphore sem(1);
  std::stop_source stop;
  std::optional<Semaphore::Permit> big;
  // Nothing here raises the count from 1 to 5, so only the stop ends this wait. Until then the
  // request behind it stays blocked although its single permit is free.
  std::thread head([&] { big = sem.acquire(5, stop.get_token()); });
  spin_until([&] { return sem.waiting() == 1; });
  std::atomic<bool> small_got{false};
  std::thread behind([&] {
    auto p = sem.acquire(1);
    small_got = true;
  });
  spin_until([&] { return sem.waiting() == 2; });
  EXPECT_FALSE(small_got);
  stop.request_stop();
  head.join();
  behind.join();
  EXPECT_FALSE(big.has_value());
  EXPECT_TRUE(small_got);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, StressNeverExceedsThePermits) {
  constexpr std::size_t kPermits = 4;
  Semaphore sem(kPermits);
  std::atomic<std::size_t> inside{0};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(99 + t);
      for (int i = 0; i < 2000; ++i) {
        const std::size_t n = 1 + rng() % 2;
        std::optional<Semaphore::Permit> p;
        switch (rng() % 3) {
          case 0:
            p = sem.try_acquire(n);
            break;
          case 1:
            p = sem.acquire(n);
            break;
          case 2: {
            // Stopped or not, an acquire must leave nothing queued and lose no permit.
            std::stop_source stop;
            if (rng() % 2 == 0) stop.request_stop();
            p = sem.acquire(n, stop.get_token());
            break;
          }
        }
        if (!p) continue;
        // fetch_add returns the old value, so n is added again: 3 inside plus 2 gives 5 > 4, a
        // violation. The count is lowered while p still holds its permits, so inside never exceeds
        // what is held.
        if (inside.fetch_add(n) + n > kPermits) ++violations;
        inside.fetch_sub(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(sem.available(), kPermits);
  EXPECT_EQ(sem.waiting(), 0u);
}

}  // namespace
}  // namespace tulv::util
