/*
 * Checks how memory and disk budgets are divided among the tree, blob and conflict caches, and how
 * those caches behave once opened. CacheBundle::open places a claim with a CacheRegistry and
 * builds a tree cache with a fifth of the bytes and a blob cache with the rest; automatic claims
 * are resized as bundles come and go. Tests that open a bundle build their own registry over a
 * fake probe, and those that write to disk use a TempDir, so no state passes between tests. The
 * last two close a cache by ending its scope, then build another on the same directory.
 */
#include "data/cache/cache_bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "data/cache/weighers.h"
#include "fake_registry_probe.h"
#include "temp_dir.h"

namespace tulv::data {
namespace {

using testing::FakeRegistryProbe;
using testing::TempDir;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// Ids filled with one repeated byte are equal whenever that byte is, so a test can write oid(9)
// twice and mean the same key.
client::Oid oid(std::uint8_t b) {
  client::Oid::Bytes bytes{};
  bytes.fill(b);
  return client::Oid(bytes);
}

// Each entry gets oid(1), a conflict too. The last two arguments set how many ids adds and removes
// hold, and both default to none.
TreeListingEntry entry(std::string name, TreeEntryKind kind, std::size_t adds = 0,
                       std::size_t removes = 0) {
  TreeListingEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.oid = oid(1);
  e.adds.assign(adds, oid(2));
  e.removes.assign(removes, oid(3));
  return e;
}

TEST(CacheWeighers, CountPayloadBytes) {
  struct Case {
    TreeListing listing;
    std::uint64_t weight;
  };
  // The weights fit 128 per entry, plus the name's length, plus 20 per id. A plain entry counts
  // its one id, so hello is 128 + 5 + 20 = 153. A conflict counts its adds and removes in place of
  // its own oid, so c is 128 + 1 + 3 * 20 = 189. A listing is the sum of its entries: 153 + 189 =
  // 342.
  const Case kCases[] = {
      {{}, 0},
      {{entry("hello", TreeEntryKind::Blob)}, 153},
      {{entry("dir", TreeEntryKind::Tree)}, 151},
      {{entry("c", TreeEntryKind::Conflict, 2, 1)}, 189},
      {{entry("hello", TreeEntryKind::Blob), entry("c", TreeEntryKind::Conflict, 2, 1)}, 342},
  };
  for (const auto& c : kCases) EXPECT_EQ(tree_cache_weigher(c.listing), c.weight);
  EXPECT_EQ(byte_len_weigher(""), 0u);
  EXPECT_EQ(byte_len_weigher("abc"), 3u);
}

TEST(ConflictCacheSizes, FollowTheCoreOptions) {
  using M = MemoryCacheConfig;
  using D = DiskCacheConfig;
  struct Case {
    M memory;
    D disk;
    std::uint64_t memory_bytes;
    std::optional<std::filesystem::path> dir;
    std::uint64_t disk_bytes;
  };
  // An explicit size gives the conflict cache a twentieth: 100 MiB becomes 5 MiB, and 10 GiB
  // becomes 512 MiB. Memory set to Disabled still yields the same 16 MiB as Auto, whereas a
  // disabled disk yields no directory and zero bytes.
  const Case kCases[] = {
      {M{M::Auto{}}, D{D::Disabled{}}, 16 * kMiB, std::nullopt, 0},
      {M{M::Disabled{}}, D{D::Auto{"/p"}}, 16 * kMiB, "/p/conflicts", 128 * kMiB},
      {M{M::Explicit{100 * kMiB}}, D{D::Enabled{"/p", 10 * kGiB}}, 5 * kMiB, "/p/conflicts",
       512 * kMiB},
      {M{M::Explicit{320 * kMiB}}, D{D::Enabled{"/p", 1'000'000'000}}, 16 * kMiB, "/p/conflicts",
       50'000'000},
  };
  for (const auto& c : kCases) {
    auto s = conflict_cache_sizes(c.memory, c.disk);
    EXPECT_EQ(s.memory, c.memory_bytes);
    EXPECT_EQ(s.dir, c.dir);
    EXPECT_EQ(s.disk, c.disk_bytes);
  }
}

TEST(CacheBundle, MemorySettingsBecomeRegistryClaims) {
  auto a = memory_claim(MemoryCacheConfig{MemoryCacheConfig::Auto{}});
  // Disabled becomes an explicit claim of zero bytes. Marking it automatic would entitle it to a
  // share of the budget.
  auto n = memory_claim(MemoryCacheConfig{MemoryCacheConfig::Disabled{}});
  auto e = memory_claim(MemoryCacheConfig{MemoryCacheConfig::Explicit{42}});
  EXPECT_TRUE(a.automatic);
  EXPECT_FALSE(n.automatic);
  EXPECT_EQ(n.explicit_bytes, 0u);
  EXPECT_FALSE(e.automatic);
  EXPECT_EQ(e.explicit_bytes, 42u);
}

TEST(CacheBundle, WithoutADirectoryBothCachesAreMemoryOnly) {
  TempDir dir;
  CacheRegistry registry(std::make_shared<FakeRegistryProbe>());
  auto opened = CacheBundle::open(false, 1000, DiskCacheConfig{}, nullptr, registry);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const auto& b = opened->bundle;
  EXPECT_FALSE(b.trees()->has_disk());
  EXPECT_FALSE(b.blobs()->has_disk());
  EXPECT_EQ(b.trees()->memory_capacity(), 200u);
  EXPECT_EQ(b.blobs()->memory_capacity(), 800u);
  EXPECT_EQ(opened->blobs_disk_bytes, 0u);
  EXPECT_EQ(opened->total_disk_bytes, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CacheBundle, SplitsMemoryAndDiskByFifths) {
  TempDir dir;
  CacheRegistry registry(std::make_shared<FakeRegistryProbe>());
  // Sizes that five does not divide show the rounding: trees take the quotient rounded down and
  // blobs take what is left, so no byte is lost. Disk 9 gives 1 and 8, where rounding down four
  // fifths for blobs would give 7.
  auto opened = CacheBundle::open(
      false, 10, DiskCacheConfig{DiskCacheConfig::Enabled{dir.path(), 9}}, nullptr, registry);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const auto& b = opened->bundle;
  EXPECT_EQ(b.trees()->memory_capacity(), 2u);
  EXPECT_EQ(b.trees()->disk_capacity(), 1u);
  EXPECT_EQ(b.blobs()->memory_capacity(), 8u);
  EXPECT_EQ(b.blobs()->disk_capacity(), 8u);
  EXPECT_EQ(opened->blobs_disk_bytes, 8u);
  EXPECT_EQ(opened->total_disk_bytes, 9u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "trees"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "blobs"));
}

TEST(CacheBundle, SplitMemoryBudgetGivesTreesAFifth) {
  CacheRegistry registry(std::make_shared<FakeRegistryProbe>());
  auto opened = CacheBundle::open(false, 0, DiskCacheConfig{}, nullptr, registry);
  ASSERT_TRUE(opened);
  auto& b = opened->bundle;
  // Resizes caches that are already open, here from zero: 7 / 5 is 1, and blobs get 7 - 1 = 6.
  split_memory_budget(*b.trees(), *b.blobs(), 7);
  EXPECT_EQ(b.trees()->memory_capacity(), 1u);
  EXPECT_EQ(b.blobs()->memory_capacity(), 6u);
}

TEST(CacheBundle, AutomaticBundlesAreResizedAsOthersComeAndGo) {
  // Declared before the bundles, so it is destroyed after them and still exists when they release
  // their claims.
  CacheRegistry registry(std::make_shared<FakeRegistryProbe>());
  const std::uint64_t budget = registry.memory_budget();
  auto a = CacheBundle::open(true, 0, DiskCacheConfig{}, nullptr, registry);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bundle.blobs()->memory_capacity(), budget - budget / 5);
  {
    auto b = CacheBundle::open(true, 0, DiskCacheConfig{}, nullptr, registry);
    ASSERT_TRUE(b);
    // Two automatic claims halve the budget, and each bundle splits its own half by fifths.
    // Opening b is enough to shrink a, with no call made on a.
    const std::uint64_t half = budget / 2;
    EXPECT_EQ(a->bundle.trees()->memory_capacity(), half / 5);
    EXPECT_EQ(a->bundle.blobs()->memory_capacity(), half - half / 5);
    EXPECT_EQ(b->bundle.trees()->memory_capacity(), half / 5);
  }
  // Dropping the second bundle released its claim and gave the first the whole budget back.
  EXPECT_EQ(a->bundle.trees()->memory_capacity(), budget / 5);
  EXPECT_EQ(a->bundle.blobs()->memory_capacity(), budget - budget / 5);
}

TEST(CacheBundle, FailureToOpenEitherCacheReleasesTheClaim) {
  for (const char* blocked : {"trees", "blobs"}) {
    SCOPED_TRACE(blocked);
    TempDir dir;
    // The temporary stream closes at the end of this statement, so the file exists before open
    // runs and its name cannot be used for a directory.
    std::ofstream(dir.path() / blocked) << "a file where a directory should go";
    CacheRegistry registry(std::make_shared<FakeRegistryProbe>());
    auto opened = CacheBundle::open(false, 100 * kMiB,
                                    DiskCacheConfig{DiskCacheConfig::Enabled{dir.path(), 1 << 20}},
                                    nullptr, registry);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), CacheError::Kind::Io);
    // Had the 100 MiB claim stayed, an automatic bundle would get less than the whole budget.
    EXPECT_EQ(registry.per_auto_budget(1), registry.memory_budget());
  }
}

TEST(CacheBundle, TreesAndBlobsReportToTheMetricsStore) {
  CacheRegistry registry(std::make_shared<FakeRegistryProbe>());
  auto store = std::make_shared<CacheMetricsStore>();
  auto opened = CacheBundle::open(false, 1000, DiskCacheConfig{}, store, registry);
  ASSERT_TRUE(opened);
  opened->bundle.blobs()->insert(oid(9), std::make_shared<const std::string>("12345"));
  opened->bundle.trees()->insert(oid(9), std::make_shared<const TreeListing>(
                                             TreeListing{entry("hello", TreeEntryKind::Blob)}));
  // Usage is measured by the weighers, not by the number of entries: the blob weighs its 5 bytes,
  // the one-entry listing 153.
  EXPECT_EQ(store->read(GaugeKey{"tulv_cache_memory_usage_bytes", {"blobs"}}), 5u);
  EXPECT_EQ(store->read(GaugeKey{"tulv_cache_memory_usage_bytes", {"trees"}}), 153u);
  EXPECT_EQ(store->read(GaugeKey{"tulv_cache_memory_capacity_bytes", {"trees"}}), 200u);
}

TEST(ConflictCache, StartsEmptyEvenWhenItsDirectoryHoldsEntries) {
  TempDir dir;
  CacheSizes sizes{0, dir.path(), 1 << 20, Compression::None};
  {
    auto cache = build_conflict_cache(sizes);
    ASSERT_TRUE(cache);
    (*cache)->insert(5, std::make_shared<const std::string>("<<<<<<< earlier instance"));
    // Shows that the first instance did leave an entry on disk; without it, the zero below would
    // prove nothing.
    EXPECT_EQ((*cache)->disk_entries(), 1u);
  }
  auto cache = build_conflict_cache(sizes);
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)->disk_entries(), 0u);
  // The outer value tells whether the lookup ran without error and the inner one whether it found
  // anything, so a miss is a success that holds nothing.
  auto got = (*cache)->get(5);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(TreeCache, ListingsSurviveTheDisk) {
  TempDir dir;
  TreeListing listing{entry("a.txt", TreeEntryKind::Blob), entry("sub", TreeEntryKind::Tree),
                      entry("both", TreeEntryKind::Conflict, 2, 1)};
  listing[0].size = 42;
  listing[0].mode = 100644;
  listing[1].file_type = TreeFileType::Directory;
  {
    // With no memory capacity here and a fresh instance below, the listing can come back only from
    // the directory.
    auto cache = build_tree_cache(CacheSizes{0, dir.path(), 1 << 20, Compression::None}, nullptr);
    ASSERT_TRUE(cache);
    (*cache)->insert(oid(4), std::make_shared<const TreeListing>(listing));
  }
  auto cache = build_tree_cache(CacheSizes{1000, dir.path(), 1 << 20, Compression::None}, nullptr);
  ASSERT_TRUE(cache);
  auto got = (*cache)->get(oid(4));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(***got, listing);
}

}  // namespace
}  // namespace tulv::data
