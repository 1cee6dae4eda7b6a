#include "util/concurrent_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tulv::util {
namespace {

TEST(ConcurrentMap, InsertGetUpdateTake) {
  ConcurrentMap<std::string, int> map(4);
  EXPECT_EQ(map.shard_count(), 4u);
  EXPECT_EQ(map.insert_if_absent("a", 1), (std::pair<int, bool>{1, true}));
  EXPECT_EQ(map.insert_if_absent("a", 2), (std::pair<int, bool>{1, false}));
  EXPECT_EQ(map.get_or_insert_with("b", [] { return 5; }), (std::pair<int, bool>{5, true}));
  int made = 0;
  EXPECT_EQ(map.get_or_insert_with("b", [&] { return ++made; }), (std::pair<int, bool>{5, false}));
  EXPECT_EQ(made, 0) << "the value was built for a key already present";
  EXPECT_EQ(map.get("a"), 1);
  EXPECT_EQ(map.get("zz"), std::nullopt);
  EXPECT_TRUE(map.update("a", [](int& v) { v += 10; }));
  EXPECT_FALSE(map.update("zz", [](int& v) { v += 10; }));
  EXPECT_EQ(map.update("a", [](int& v) { return v * 2; }), 22);
  EXPECT_EQ(map.with("a", [](const int& v) { return v + 1; }), 12);
  EXPECT_EQ(map.with("zz", [](const int& v) { return v; }), std::nullopt);
  EXPECT_EQ(map.insert_or_assign("a", 3), 11);
  EXPECT_EQ(map.insert_or_assign("c", 4), std::nullopt);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.take_if("a", [](const int& v) { return v > 100; }), std::nullopt);
  EXPECT_EQ(map.take_if("a", [](const int& v) { return v == 3; }), 3);
  EXPECT_EQ(map.take("b"), 5);
  EXPECT_EQ(map.take("b"), std::nullopt);
  EXPECT_TRUE(map.contains("c"));
  EXPECT_FALSE(map.contains("a"));
  auto bump = [](int& v) { return ++v; };
  EXPECT_EQ(map.upsert(
                "c", [] { return 0; }, bump),
            5);
  EXPECT_EQ(map.upsert(
                "d", [] { return 0; }, bump),
            1);
}

TEST(ConcurrentMap, IterationAndBulkRemoval) {
  ConcurrentMap<int, int> map(8);
  for (int i = 0; i < 100; ++i) map.insert_or_assign(i, i * i);
  auto keys = map.keys();
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys.size(), 100u);
  EXPECT_EQ(keys.front(), 0);
  EXPECT_EQ(keys.back(), 99);
  long sum = 0;
  map.for_each([&](const int& k, const int& v) {
    EXPECT_EQ(v, k * k);
    sum += k;
  });
  EXPECT_EQ(sum, 4950);
  EXPECT_EQ(map.retain([](const int& k, const int&) { return k % 2 == 0; }), 50u);
  EXPECT_EQ(map.size(), 50u);
  EXPECT_FALSE(map.contains(1));
  map.clear();
  EXPECT_TRUE(map.empty());
}

// A value whose destruction calls back into the map, as releasing an inode reference does. One
// shard, so a destruction under any shard lock would deadlock on the same lock.
struct CallsBack {
  ConcurrentMap<int, std::shared_ptr<CallsBack>>* map;
  int* calls;
  ~CallsBack() {
    ++*calls;
    map->insert_or_assign(1000 + *calls, nullptr);
  }
};

TEST(ConcurrentMap, ValuesAreReleasedWithNoShardLockHeld) {
  ConcurrentMap<int, std::shared_ptr<CallsBack>> map(1);
  int calls = 0;
  auto make = [&] { return std::make_shared<CallsBack>(&map, &calls); };
  map.insert_or_assign(1, make());
  map.insert_or_assign(1, make());  // the replaced value comes back to this statement
  EXPECT_EQ(calls, 1);
  map.take(1);
  EXPECT_EQ(calls, 2);
  map.insert_or_assign(2, make());
  map.insert_if_absent(2, make());  // the unused value is dropped after unlocking
  EXPECT_EQ(calls, 3);
  map.insert_or_assign(3, make());
  map.retain([](const int& k, const auto&) { return k != 3; });
  EXPECT_EQ(calls, 4);
  map.clear();
  EXPECT_EQ(calls, 5);
  map.for_each([&](const int& k, const auto&) { map.take(k); });  // no lock held in for_each
}

// Threads add to counters through get_or_insert_with and update while others take entries out.
// Every increment must end up either in the map or in a taken value.
TEST(ConcurrentMap, StressNoIncrementIsLost) {
  ConcurrentMap<int, long> map(16);
  constexpr int kThreads = 8;
  constexpr int kOps = 5000;
  std::atomic<long> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(7 + t);
      for (int i = 0; i < kOps; ++i) {
        const int key = static_cast<int>(rng() % 32);
        if (rng() % 10 == 0) {
          if (auto v = map.take(key)) taken += *v;
          continue;
        }
        if (i % 2 == 0) {
          map.upsert(
              key, [] { return 0L; }, [](long& v) { ++v; });
        } else {
          while (true) {
            map.get_or_insert_with(key, [] { return 0L; });
            if (map.update(key, [](long& v) { ++v; })) break;  // taken in between: retry
          }
        }
        map.with(key, [](const long& v) { return v; });
      }
    });
  }
  for (auto& t : threads) t.join();
  long in_map = 0;
  for (const auto& [k, v] : map.snapshot()) in_map += v;
  long increments = 0;
  for (int t = 0; t < kThreads; ++t) {
    std::mt19937 rng(7 + t);
    for (int i = 0; i < kOps; ++i) {
      rng();
      if (rng() % 10 != 0) ++increments;
    }
  }
  EXPECT_EQ(in_map + taken.load(), increments);
}

}  // namespace
}  // namespace tulv::util
