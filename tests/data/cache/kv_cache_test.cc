/*
 * Tests a cache with a time to live against a hand-moved clock, so expiry is checked to the
 * nanosecond without sleeping. Each test starts with an empty cache and its own clock, shared with
 * that cache, and entries live 300 seconds. Direct inserts and loader results are both read back
 * through the cache.
 */
#include "data/cache/kv_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tulv::data {
namespace {

using namespace std::chrono_literals;
using List = std::shared_ptr<const std::vector<std::string>>;

List list(std::vector<std::string> names) {
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

struct KvCacheFixture : ::testing::Test {
  // Stays above the cache: members are initialized in declaration order, and the cache's
  // initializer uses this pointer.
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  KvCache<std::string, List> cache{300s, clock};
};

TEST_F(KvCacheFixture, EntriesExpireExactlyAtTheTimeToLive) {
  cache.insert("org", list({"a"}));
  // One nanosecond short of 300 s the entry is still found; the next step makes its age exactly
  // 300 s, which already counts as expired.
  clock->advance(300s - 1ns);
  ASSERT_TRUE(cache.get("org"));
  clock->advance(1ns);
  EXPECT_FALSE(cache.get("org"));
  EXPECT_FALSE(cache.get("other"));
  cache.insert("org", list({"b"}));  // a new insert restarts the time
  EXPECT_EQ((**cache.get("org"))[0], "b");
}

TEST_F(KvCacheFixture, WallClockChangesNeitherExpireNorRevive) {
  cache.insert("org", list({"a"}));
  clock->set_wall(clock->wall_now() + 24h);
  EXPECT_TRUE(cache.get("org"));
  clock->advance(301s);
  clock->set_wall(clock->wall_now() - 48h);
  EXPECT_FALSE(cache.get("org"));
}

TEST_F(KvCacheFixture, GetOrLoadRunsTheLoaderOnlyOnAMissAndCachesOnlyValues) {
  int loads = 0;
  auto failing = [&]() -> std::expected<List, std::string> {
    ++loads;
    return std::unexpected("org 'x' not found");
  };
  auto ok = [&]() -> std::expected<List, std::string> {
    ++loads;
    return list({});
  };
  EXPECT_EQ(cache.get_or_load("org", failing).error(), "org 'x' not found");
  EXPECT_FALSE(cache.get("org"));  // errors are not cached
  auto first = cache.get_or_load("org", ok);
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->empty());  // an empty list is a value like any other
  auto second = cache.get_or_load("org", ok);
  // One failed load and one good one; the third call was answered from the cache.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(second->get(), first->get());  // the same shared list, not a copy
  clock->advance(300s);
  cache.get_or_load("org", ok);
  EXPECT_EQ(loads, 3);
}

}  // namespace
}  // namespace tulv::data
