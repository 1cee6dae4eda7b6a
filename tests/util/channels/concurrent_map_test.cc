#include "util/concurrent_map.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tulv::util {
namespace {

// The shard tables the map is used with; every behaviour below holds for each.
template <template <class...> class T>
struct TableOf {
  template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
  using Map = ConcurrentMap<K, V, Hash, Eq, T>;
};
using StdTable = TableOf<std::unordered_map>;
using NodeTable = TableOf<absl::node_hash_map>;
using FlatTable = TableOf<absl::flat_hash_map>;

template <class Table>
class ConcurrentMapTest : public ::testing::Test {};
using AllTables = ::testing::Types<StdTable, NodeTable, FlatTable>;
TYPED_TEST_SUITE(ConcurrentMapTest, AllTables);

// The tables that promise a value stays where it is until it is removed.
template <class Table>
class ConcurrentMapStableTest : public ::testing::Test {};
using StableTables = ::testing::Types<StdTable, NodeTable>;
TYPED_TEST_SUITE(ConcurrentMapStableTest, StableTables);

TYPED_TEST(ConcurrentMapTest, InsertGetUpdateTake) {
  typename TypeParam::template Map<std::string, int> map(4);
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

TYPED_TEST(ConcurrentMapTest, IterationAndBulkRemoval) {
  typename TypeParam::template Map<int, int> map(8);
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
template <class Table>
struct CallsBack {
  typename Table::template Map<int, std::shared_ptr<CallsBack>>* map;
  int* calls;
  ~CallsBack() {
    ++*calls;
    map->insert_or_assign(1000 + *calls, nullptr);
  }
};

TYPED_TEST(ConcurrentMapTest, ValuesAreReleasedWithNoShardLockHeld) {
  using CallsBack = CallsBack<TypeParam>;
  typename TypeParam::template Map<int, std::shared_ptr<CallsBack>> map(1);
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
TYPED_TEST(ConcurrentMapTest, StressNoIncrementIsLost) {
  typename TypeParam::template Map<int, long> map(16);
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

// A key looked up by a view of its name, and a hash that gives every key the same value, so that
// every entry of a shard collides and only the comparison tells them apart.
struct Named {
  int group = 0;
  std::string name;
  friend bool operator==(const Named&, const Named&) = default;
};
struct NamedView {
  int group = 0;
  std::string_view name;
};
struct SameHash {
  using is_transparent = void;
  std::size_t operator()(const Named&) const noexcept { return 42; }
  std::size_t operator()(const NamedView&) const noexcept { return 42; }
};
struct NamedEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a.group == b.group && std::string_view(a.name) == std::string_view(b.name);
  }
};

TYPED_TEST(ConcurrentMapTest, KeysWithEqualHashesAreFoundApartByView) {
  typename TypeParam::template Map<Named, int, SameHash, NamedEq> map(4);
  const std::string names[] = {"a", "b", "ab", "", std::string("a\0b", 3), std::string(40, 'x')};
  int value = 0;
  for (int group = 0; group < 2; ++group) {
    for (const std::string& name : names) map.insert_or_assign(Named{group, name}, value++);
  }
  // Enough colliding entries to fill several probe groups of a flat table.
  for (int i = 0; i < 100; ++i) map.insert_or_assign(Named{9, "n" + std::to_string(i)}, 1000 + i);
  value = 0;
  for (int group = 0; group < 2; ++group) {
    for (const std::string& name : names) {
      const NamedView view{group, name};
      EXPECT_EQ(map.get(view), value) << group << " '" << name << "'";
      EXPECT_EQ(map.with(view, [](const int& v) { return v; }), value);
      // (A string: g++ 12 takes an int inside two optionals for uninitialised.)
      EXPECT_EQ(
          map.try_with(view, [](const int& v) { return std::to_string(v); }).value_or(std::nullopt),
          std::to_string(value));
      EXPECT_EQ(map.update(view, [](int& v) { return v; }), value);
      ++value;
    }
  }
  EXPECT_FALSE(map.get(NamedView{0, "c"}));
  EXPECT_FALSE(map.get(NamedView{2, "a"}));
  // Removing one of the colliding keys leaves the others found.
  EXPECT_EQ(map.take(Named{0, "a"}), 0);
  EXPECT_FALSE(map.get(NamedView{0, "a"}));
  EXPECT_EQ(map.get(NamedView{1, "a"}), 6);
  EXPECT_EQ(map.get(NamedView{0, "ab"}), 2);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(map.get(Named{9, "n" + std::to_string(i)}), 1000 + i);
}

// Removal while a shard is walked (`retain`) and conditional removal (`take_if`) keep exactly the
// entries they should, through the growth and the holes that removal leaves, and the table stays
// usable after.
TYPED_TEST(ConcurrentMapTest, RemovalWhileWalkingKeepsExactlyTheRest) {
  typename TypeParam::template Map<int, std::string> map(2);
  constexpr int kKeys = 5000;
  for (int i = 0; i < kKeys; ++i) map.insert_or_assign(i, std::to_string(i));
  EXPECT_EQ(map.retain([](const int& k, const std::string&) { return k % 3 != 0; }),
            static_cast<std::size_t>((kKeys + 2) / 3));
  // Of every seventh key, those that survived and whose value says 1 modulo 3.
  for (int i = 0; i < kKeys; i += 7) {
    auto taken = map.take_if(i, [](const std::string& v) { return std::stoi(v) % 3 == 1; });
    EXPECT_EQ(taken.has_value(), i % 3 == 1) << i;
  }
  std::size_t kept_count = 0;
  for (int i = 0; i < kKeys; ++i) {
    const bool kept = i % 3 == 2 || (i % 3 == 1 && i % 7 != 0);
    kept_count += kept;
    EXPECT_EQ(map.get(i), kept ? std::optional<std::string>(std::to_string(i)) : std::nullopt) << i;
  }
  EXPECT_EQ(map.size(), kept_count);
  // The holes are reused and every key is found again.
  for (int i = 0; i < kKeys; ++i) map.insert_if_absent(i, "again");
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(map.get(0), "again");
  EXPECT_EQ(map.get(1), "1");
  EXPECT_EQ(map.retain([](const int&, const std::string&) { return false; }),
            static_cast<std::size_t>(kKeys));
  EXPECT_TRUE(map.empty());
}

// A caller may keep a value's address past the lock (an inode's reference count) only where the
// table promises the value does not move: through growth and the removal of other entries.
TYPED_TEST(ConcurrentMapStableTest, AValueStaysInPlaceUntilItIsRemoved) {
  typename TypeParam::template Map<int, long> map(1);
  map.insert_or_assign(-1, 7);
  const long* const where = *map.with(-1, [](const long& v) { return &v; });
  for (int i = 0; i < 20000; ++i) map.insert_or_assign(i, i);
  map.retain([](const int& k, const long&) { return k < 0 || k % 2 == 0; });
  ASSERT_EQ(map.with(-1, [](const long& v) { return &v; }), where);
  EXPECT_EQ(*where, 7);
}

}  // namespace
}  // namespace tulv::util
