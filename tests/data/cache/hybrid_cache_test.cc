#include "data/cache/hybrid_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <random>
#include <thread>
#include <vector>

#include "data/blob_range.h"
#include "data/cache/cache_builders.h"
#include "data/cache/weighers.h"
#include "temp_dir.h"
#include "util/log_capture.h"

namespace tulv::data {
namespace {

using testing::TempDir;
using StrCache = HybridCache<std::uint64_t, std::string>;

constexpr std::uint64_t kEntryOverhead = DiskStore::kHeaderSize + 8;  // header + inode key

std::shared_ptr<StrCache> open_cache(std::uint64_t memory,
                                     std::optional<std::filesystem::path> dir = std::nullopt,
                                     std::uint64_t disk = 0,
                                     Compression compression = Compression::None,
                                     std::size_t shards = 32) {
  HybridCacheOptions o;
  o.shards = shards;
  o.name = "test";
  o.memory_capacity = memory;
  o.dir = std::move(dir);
  o.disk_capacity = disk;
  o.compression = compression;
  auto r = StrCache::open(std::move(o), byte_len_weigher);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? *r : nullptr;
}

std::shared_ptr<const std::string> val(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// The value under `key`, or none; a failed get fails the test.
std::optional<std::string> get(StrCache& cache, std::uint64_t key) {
  auto r = cache.get(key);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  if (!r || !*r) return std::nullopt;
  return ***r;
}

std::vector<std::filesystem::path> entry_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& de : std::filesystem::directory_iterator(dir)) {
    if (de.path().filename() != "LOCK") out.push_back(de.path());
  }
  return out;
}

std::filesystem::path entry_file_of(const std::filesystem::path& dir, std::uint64_t key) {
  std::string prefix = DiskStore::file_name(encode_cache_key(key), 0);
  prefix = prefix.substr(0, prefix.find('.') + 1);
  for (const auto& f : entry_files(dir)) {
    if (f.filename().string().starts_with(prefix)) return f;
  }
  return {};
}

TEST(HybridCache, EvictsLeastRecentlyUsedByWeight) {
  auto cache = open_cache(10);
  cache->insert(1, val("aaaa"));
  cache->insert(2, val("bbbb"));
  EXPECT_EQ(cache->memory_usage(), 8u);
  ASSERT_TRUE(get(*cache, 1));  // 1 is now more recent than 2
  cache->insert(3, val("cccc"));
  EXPECT_EQ(get(*cache, 2), std::nullopt);
  EXPECT_EQ(get(*cache, 1), "aaaa");
  EXPECT_EQ(get(*cache, 3), "cccc");
  EXPECT_EQ(cache->memory_usage(), 8u);
  EXPECT_EQ(cache->memory_entries(), 2u);

  // A heavy entry pushes out as many light ones as it needs, oldest first.
  ASSERT_TRUE(get(*cache, 1));
  cache->insert(4, val("dddddd"));  // 3 is the oldest and goes; 1 + 4 = 10 fits
  EXPECT_EQ(get(*cache, 3), std::nullopt);
  EXPECT_EQ(get(*cache, 1), "aaaa");
  EXPECT_EQ(get(*cache, 4), "dddddd");

  // Replacing a value re-weighs it.
  cache->insert(1, val("a"));
  EXPECT_EQ(cache->memory_usage(), 7u);
}

TEST(HybridCache, EvictionOrderMatchesAReferenceLru) {
  // Random inserts and gets over more keys than fit; after every step the cache must hold
  // exactly what a textbook LRU of the same capacity holds. One shard: across shards, uses
  // between two insertions rank equally.
  const std::uint64_t seed = 20261212;
  std::mt19937_64 rng(seed);
  constexpr std::uint64_t kCapacity = 8;
  auto cache = open_cache(kCapacity, std::nullopt, 0, Compression::None, 1);
  std::list<std::uint64_t> lru;  // front: most recent
  auto touch = [&](std::uint64_t k) {
    lru.remove(k);
    lru.push_front(k);
    if (lru.size() > kCapacity) lru.pop_back();
  };
  for (int step = 0; step < 3000; ++step) {
    std::uint64_t k = rng() % 20;
    if (rng() % 3 == 0) {
      cache->insert(k, val("x"));
      touch(k);
    } else {
      bool expected = std::find(lru.begin(), lru.end(), k) != lru.end();
      ASSERT_EQ(get(*cache, k).has_value(), expected)
          << "step " << step << " key " << k << " seed " << seed;
      if (expected) touch(k);
    }
    ASSERT_EQ(cache->memory_entries(), lru.size()) << "step " << step << " seed " << seed;
  }
}

TEST(HybridCache, KeepsAnEntryLargerThanAShardsShare) {
  // 32 shards over 1000 bytes: no shard-local capacity could hold 900 bytes.
  auto cache = open_cache(1000);
  cache->insert(7, val(std::string(900, 'x')));
  EXPECT_EQ(get(*cache, 7)->size(), 900u);
  EXPECT_EQ(cache->memory_usage(), 900u);
}

TEST(HybridCache, MemoryOnlyDropsEvictedEntriesAndZeroCapacityStaysUsable) {
  auto cache = open_cache(0);
  auto stored = cache->insert(1, val("abc"));
  EXPECT_EQ(*stored, "abc");  // the insert hands the value back even when it cannot stay
  EXPECT_EQ(get(*cache, 1), std::nullopt);
  EXPECT_EQ(cache->memory_usage(), 0u);
  ASSERT_TRUE(cache->resize(10));
  cache->insert(1, val("abc"));
  EXPECT_EQ(get(*cache, 1), "abc");
}

TEST(HybridCache, EvictedEntriesGoToDiskAndComeBack) {
  TempDir dir;
  auto cache = open_cache(10, dir.path(), 1 << 20);
  cache->insert(1, val("11111111"));
  EXPECT_EQ(cache->disk_entries(), 0u);  // write on eviction, never at insertion
  cache->insert(2, val("22222222"));     // evicts 1 to disk
  EXPECT_EQ(cache->disk_entries(), 1u);
  EXPECT_EQ(cache->memory_entries(), 1u);
  EXPECT_EQ(get(*cache, 1), "11111111");  // from disk, back into memory, evicting 2
  EXPECT_EQ(get(*cache, 2), "22222222");
  EXPECT_EQ(cache->disk_entries(), 2u);
  EXPECT_EQ(cache->disk_usage(), 2 * (kEntryOverhead + 8));
}

TEST(HybridCache, DiskPartStaysWithinItsBoundDroppingOldestFirst) {
  TempDir dir;
  const std::uint64_t entry = kEntryOverhead + 100;
  auto cache = open_cache(0, dir.path(), 3 * entry + entry / 2);
  for (std::uint64_t k = 0; k < 10; ++k) cache->insert(k, val(std::string(100, 'a' + k)));
  EXPECT_EQ(cache->disk_entries(), 3u);
  EXPECT_LE(cache->disk_usage(), cache->disk_capacity());
  EXPECT_EQ(entry_files(dir.path()).size(), 3u);
  for (std::uint64_t k = 0; k < 7; ++k) EXPECT_EQ(get(*cache, k), std::nullopt) << k;
  for (std::uint64_t k = 7; k < 10; ++k) EXPECT_EQ(get(*cache, k), std::string(100, 'a' + k));

  // An entry that could never fit is not written and costs no other entry its place.
  cache->insert(99, val(std::string(4 * entry, 'z')));
  EXPECT_EQ(cache->disk_entries(), 3u);
  EXPECT_EQ(get(*cache, 99), std::nullopt);
}

TEST(HybridCache, AValueHeavierThanMemoryGoesStraightToDiskLeavingMemoryAlone) {
  struct Case {
    const char* name;
    bool disk;
  };
  for (const Case c : {Case{"with disk", true}, Case{"memory only", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto cache = c.disk ? open_cache(10, dir.path(), 1 << 20) : open_cache(10);
    cache->insert(1, val("1111"));
    cache->insert(2, val("2222"));
    cache->insert(3, val("ol"));  // 10 of 10 bytes
    auto stored = cache->insert(3, val(std::string(20, 'h')));
    EXPECT_EQ(stored->size(), 20u);  // handed back whether or not it is kept
    EXPECT_EQ(cache->memory_entries(), 2u);
    EXPECT_EQ(cache->memory_usage(), 8u);
    EXPECT_EQ(get(*cache, 1), "1111");
    EXPECT_EQ(get(*cache, 2), "2222");
    EXPECT_EQ(cache->disk_entries(), c.disk ? 1u : 0u);
    // Never the replaced value: the heavy one from disk, or nothing.
    EXPECT_EQ(get(*cache, 3), c.disk ? std::optional(std::string(20, 'h')) : std::nullopt);
    EXPECT_EQ(cache->memory_entries(), 2u);  // too heavy to be brought back
  }
}

TEST(HybridCache, WindowsOfAValueTooHeavyForMemoryReadOnlyTheirBytesFromDisk) {
  TempDir dir;
  auto cache = open_cache(100, dir.path(), 1 << 20);
  std::string heavy(1000, '\0');
  for (std::size_t i = 0; i < heavy.size(); ++i) heavy[i] = static_cast<char>('a' + i % 26);
  cache->insert(1, val(heavy));
  cache->insert(2, val(std::string(60, 'l')));
  cache->insert(3, val(std::string(60, 'm')));  // 2 goes to disk
  ASSERT_EQ(cache->disk_entries(), 2u);

  auto window = [&](std::uint64_t key, std::uint64_t offset, std::uint64_t length) {
    auto r = cache->get_window(key, offset, length);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r && *r);
    if (!r || !*r) return std::string("<none>");
    const auto& w = **r;
    return w.whole ? cut_range(*w.whole, offset, length) : w.bytes;
  };
  std::string joined;
  for (std::uint64_t offset = 0; offset < heavy.size(); offset += 128) {
    joined += window(1, offset, 128);
  }
  EXPECT_EQ(joined, heavy);
  // Each byte once, and the trailer once, for the file was checked when first opened.
  EXPECT_EQ(cache->disk_bytes_read(), heavy.size() + kEntryOverhead);

  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
  };
  for (const Case c : {Case{990, 0}, Case{995, 100}, Case{1000, 5}, Case{5000, 0}}) {
    EXPECT_EQ(window(1, c.offset, c.length), cut_range(heavy, c.offset, c.length))
        << c.offset << " " << c.length;
  }

  // A light value on disk comes back whole and stays in memory, as `get` does.
  EXPECT_EQ(window(2, 10, 5), "lllll");
  const std::uint64_t before = cache->disk_bytes_read();
  EXPECT_EQ(window(2, 0, 3), "lll");
  EXPECT_EQ(cache->disk_bytes_read(), before);
  auto missing = cache->get_window(99, 0, 0);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

TEST(HybridCache, ReopenRecoversEntriesAndCloseFlushesMemory) {
  TempDir dir;
  {
    auto cache = open_cache(100, dir.path(), 1 << 20);
    cache->insert(1, val(std::string(80, '1')));
    cache->insert(2, val(std::string(80, '2')));  // 1 goes to disk now, 2 at close
    cache->insert(3, val("three"));
    cache->remove(3);
  }
  auto cache = open_cache(100, dir.path(), 1 << 20);
  EXPECT_EQ(cache->disk_entries(), 2u);
  EXPECT_EQ(get(*cache, 1), std::string(80, '1'));
  EXPECT_EQ(get(*cache, 2), std::string(80, '2'));
  EXPECT_EQ(get(*cache, 3), std::nullopt);
}

// Background tasks may still use a cache while the process's exit closes it: close waits for the
// operations already inside, and later ones keep away from the disk part.
TEST(HybridCache, CloseWaitsForOperationsInsideAndLaterOnesKeepOffTheDisk) {
  TempDir dir;
  {
    std::atomic<bool> weighing{false};
    std::atomic<bool> release{false};
    HybridCacheOptions o;
    o.name = "test";
    o.memory_capacity = 1000;
    o.dir = dir.path();
    o.disk_capacity = 1 << 20;
    auto opened = StrCache::open(std::move(o), [&](const std::string& s) -> std::uint64_t {
      if (s == "slow") {
        weighing = true;
        while (!release) std::this_thread::yield();
      }
      return s.size();
    });
    ASSERT_TRUE(opened.has_value());
    auto cache = *opened;
    cache->insert(7, val("before"));
    std::thread inserter([&] { cache->insert(1, val("slow")); });
    while (!weighing) std::this_thread::yield();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      cache->close();
      closed = true;
    });
    while (!cache->closing()) std::this_thread::yield();
    // A close that does not wait ends well within this; one that waits never does.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!closed && std::chrono::steady_clock::now() < patience) std::this_thread::yield();
    EXPECT_FALSE(closed);
    release = true;
    inserter.join();
    closer.join();

    cache->insert(2, val("after"));  // memory only now
    EXPECT_EQ(get(*cache, 2), "after");
    auto refused = cache->get(99);
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().to_string(), "cache is closed");
    }
  }
  auto cache = open_cache(1000, dir.path(), 1 << 20);
  EXPECT_EQ(get(*cache, 7), "before");
  EXPECT_EQ(get(*cache, 1), "slow");
  EXPECT_EQ(get(*cache, 2), std::nullopt);
}

// The deferred writes of a resize are users too: a close that follows waits for them to land.
TEST(HybridCache, CloseWaitsForTheDeferredWritesOfAResize) {
  TempDir dir;
  {
    auto cache = open_cache(100, dir.path(), 1 << 20);
    for (std::uint64_t k = 0; k < 10; ++k) cache->insert(k, val(std::string(10, 'a' + k)));
    cache->resize_deferring_writes(0);
    cache->close();
    EXPECT_EQ(cache->disk_entries(), 10u);
  }
}

TEST(HybridCache, ReopenWithSmallerCapacityTrimsOldestEntries) {
  TempDir dir;
  const std::uint64_t entry = kEntryOverhead + 10;
  {
    auto cache = open_cache(0, dir.path(), 1 << 20);
    for (std::uint64_t k = 0; k < 5; ++k) cache->insert(k, val(std::string(10, 'k')));
  }
  auto cache = open_cache(0, dir.path(), 2 * entry);
  EXPECT_EQ(cache->disk_entries(), 2u);
  EXPECT_EQ(entry_files(dir.path()).size(), 2u);
  EXPECT_EQ(get(*cache, 0), std::nullopt);
  EXPECT_TRUE(get(*cache, 4));
}

TEST(HybridCache, TornEntriesAreDetectedAndDropped) {
  TempDir dir;
  auto cache = open_cache(0, dir.path(), 1 << 20);
  cache->insert(1, val(std::string(1000, 'a')));
  cache->insert(2, val(std::string(1000, 'b')));
  cache->insert(3, val(std::string(1000, 'c')));

  // Truncated while the cache is open: the read sees it and drops the entry.
  auto f1 = entry_file_of(dir.path(), 1);
  ASSERT_FALSE(f1.empty());
  std::filesystem::resize_file(f1, 500);
  log::CaptureSink sink(log::Level::Warn);
  EXPECT_EQ(get(*cache, 1), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(f1));
  EXPECT_EQ(cache->disk_entries(), 2u);
  EXPECT_EQ(sink.with_message("dropping corrupt disk cache entry").size(), 1u);

  // Truncated while closed, plus a write that died before its rename: recovery drops both.
  cache->close();
  cache.reset();
  auto f2 = entry_file_of(dir.path(), 2);
  std::filesystem::resize_file(f2, 10);
  std::ofstream(dir.path() / "tmp-12345") << "half a write";
  cache = open_cache(0, dir.path(), 1 << 20);
  EXPECT_EQ(cache->disk_entries(), 1u);
  EXPECT_FALSE(std::filesystem::exists(f2));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tmp-12345"));
  EXPECT_EQ(get(*cache, 2), std::nullopt);
  EXPECT_EQ(get(*cache, 3), std::string(1000, 'c'));
}

TEST(HybridCache, CorruptCompressedPayloadIsDropped) {
  TempDir dir;
  auto cache = open_cache(0, dir.path(), 1 << 20, Compression::Zstd);
  cache->insert(1, val(std::string(5000, 'q')));
  auto f = entry_file_of(dir.path(), 1);
  ASSERT_FALSE(f.empty());
  {
    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(10);  // inside the compressed frame, which comes first
    io.put('\x5a');
  }
  EXPECT_EQ(get(*cache, 1), std::nullopt);
  EXPECT_EQ(cache->disk_entries(), 0u);
}

TEST(HybridCache, RemoveDropsBothTiers) {
  TempDir dir;
  auto cache = open_cache(10, dir.path(), 1 << 20);
  cache->insert(1, val("11111111"));
  cache->insert(2, val("22222222"));  // 1 on disk, 2 in memory
  cache->remove(1);
  cache->remove(2);
  EXPECT_EQ(get(*cache, 1), std::nullopt);
  EXPECT_EQ(get(*cache, 2), std::nullopt);
  EXPECT_EQ(cache->memory_usage(), 0u);
  EXPECT_EQ(cache->disk_entries(), 0u);
  EXPECT_TRUE(entry_files(dir.path()).empty());
}

TEST(HybridCache, NewerInsertWinsOverOlderDiskCopy) {
  TempDir dir;
  {
    auto cache = open_cache(10, dir.path(), 1 << 20);
    cache->insert(1, val("old-old!"));
    cache->insert(2, val("22222222"));  // "old-old!" goes to disk
    cache->insert(1, val("new"));       // replaces in memory and drops the disk copy
    EXPECT_EQ(cache->disk_entries(), 1u);
    EXPECT_EQ(get(*cache, 1), "new");
  }
  auto cache = open_cache(10, dir.path(), 1 << 20);
  EXPECT_EQ(get(*cache, 1), "new");
}

TEST(HybridCache, ResizeEvictsDownAndGrowsAgain) {
  TempDir dir;
  auto cache = open_cache(100, dir.path(), 1 << 20);
  for (std::uint64_t k = 0; k < 10; ++k) cache->insert(k, val(std::string(10, 'a' + k)));
  ASSERT_TRUE(cache->resize(30));
  EXPECT_EQ(cache->memory_capacity(), 30u);
  EXPECT_EQ(cache->memory_usage(), 30u);
  EXPECT_EQ(cache->disk_entries(), 7u);  // the seven oldest
  for (std::uint64_t k = 0; k < 10; ++k) EXPECT_EQ(get(*cache, k), std::string(10, 'a' + k));

  ASSERT_TRUE(cache->resize(200));
  for (std::uint64_t k = 20; k < 40; ++k) cache->insert(k, val(std::string(10, 'x')));
  EXPECT_EQ(cache->memory_usage(), 200u);  // 3 + 20 entries of 10 bytes, the 3 oldest gone
}

TEST(HybridCache, DeferredResizeKeepsEvictedValuesReadable) {
  TempDir dir;
  auto cache = open_cache(100, dir.path(), 1 << 20);
  for (std::uint64_t k = 0; k < 10; ++k) cache->insert(k, val(std::string(10, 'a' + k)));
  cache->resize_deferring_writes(0);
  EXPECT_EQ(cache->memory_usage(), 0u);
  // Whether or not the background writes have landed, every value is still served.
  for (std::uint64_t k = 0; k < 10; ++k) EXPECT_EQ(get(*cache, k), std::string(10, 'a' + k));
}

TEST(HybridCache, EveryCompressionSettingRoundTripsAndReadsTheOthers) {
  std::mt19937_64 rng(7);
  std::string noise(20000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string text(20000, 't');
  struct Case {
    Compression setting;
    bool shrinks_text;
  };
  const Case kCases[] = {
      {Compression::None, false}, {Compression::Zstd, true}, {Compression::Lz4, true}};
  TempDir dir;
  std::uint64_t key = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(compression_name(c.setting));
    auto cache = open_cache(0, dir.path(), 1 << 24, c.setting);
    const std::uint64_t before = cache->disk_usage();
    cache->insert(++key, val(text));
    const std::uint64_t text_bytes = cache->disk_usage() - before;
    cache->insert(++key, val(noise));
    EXPECT_EQ(text_bytes < text.size(), c.shrinks_text) << text_bytes;
    EXPECT_TRUE(get(*cache, key - 1) == text);
    EXPECT_TRUE(get(*cache, key) == noise);
    cache->close();
  }
  // Entries written under each setting stay readable under any other.
  auto cache = open_cache(0, dir.path(), 1 << 24, Compression::None);
  for (std::uint64_t k = 1; k <= key; ++k) {
    EXPECT_TRUE(get(*cache, k) == (k % 2 ? text : noise)) << k;
  }
}

TEST(HybridCache, HeldDirectoryMakesTheSecondCacheMemoryOnly) {
  TempDir dir;
  auto first = open_cache(10, dir.path(), 1 << 20);
  log::CaptureSink sink(log::Level::Warn);
  auto second = open_cache(100, dir.path(), 1 << 20);
  EXPECT_TRUE(first->has_disk());
  EXPECT_FALSE(second->has_disk());
  EXPECT_EQ(
      sink.with_message("cache directory is locked by another cache — this cache runs memory-only")
          .size(),
      1u);
  second->insert(1, val("only in memory"));
  EXPECT_EQ(get(*second, 1), "only in memory");

  first.reset();  // the lock goes with the first cache
  auto third = open_cache(10, dir.path(), 1 << 20);
  EXPECT_TRUE(third->has_disk());
}

TEST(HybridCache, DirectoryThatCannotBeCreatedFailsTheOpen) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "in the way";
  HybridCacheOptions o;
  o.name = "test";
  o.dir = dir.path() / "file" / "cache";
  o.disk_capacity = 1 << 20;
  auto r = StrCache::open(std::move(o), byte_len_weigher);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CacheError::Kind::Io);
}

TEST(HybridCache, ReportsMemoryAndDiskGauges) {
  TempDir dir;
  auto store = std::make_shared<CacheMetricsStore>();
  HybridCacheOptions o;
  o.name = "blobs";
  o.memory_capacity = 10;
  o.dir = dir.path();
  o.disk_capacity = 1 << 20;
  o.metrics = std::make_shared<InMemoryRegistry>(store);
  auto cache = *StrCache::open(std::move(o), byte_len_weigher);
  cache->insert(1, val("11111111"));
  cache->insert(2, val("22"));
  auto gauge = [&](const char* name) { return store->read(GaugeKey{name, {"blobs"}}); };
  EXPECT_EQ(gauge("tulv_cache_memory_usage_bytes"), 10u);
  EXPECT_EQ(gauge("tulv_cache_memory_capacity_bytes"), 10u);
  EXPECT_EQ(gauge("tulv_cache_memory_entries"), 2u);
  cache->insert(3, val("3"));
  EXPECT_EQ(gauge("tulv_cache_disk_entries"), 1u);
  EXPECT_EQ(gauge("tulv_cache_disk_usage_bytes"), kEntryOverhead + 8);
}

// Values name their key, so a reader can tell a value served under the wrong key.
std::string value_for(std::uint64_t key, std::size_t size) {
  std::string v = std::to_string(key) + ":";
  v.resize(std::max(size, v.size()), '.');
  return v;
}

TEST(HybridCache, ConcurrentReadersAndWritersKeepValuesAndAccountingRight) {
  TempDir dir;
  auto cache = open_cache(4096, dir.path(), 64 * 1024);
  constexpr int kThreads = 8;
  constexpr int kOps = 4000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(1000 + t);
      for (int i = 0; i < kOps; ++i) {
        std::uint64_t key = rng() % 128;
        switch (rng() % 8) {
          case 0:
          case 1:
            cache->insert(key, val(value_for(key, 16 + rng() % 400)));
            break;
          case 2:
            cache->remove(key);
            break;
          case 3:
            if (t == 0 && i % 500 == 0) {
              ASSERT_TRUE(cache->resize(1024 + rng() % 4096));
            }
            break;
          default: {
            auto r = cache->get(key);
            if (!r) {
              ++wrong;
            } else if (*r && !(**r)->starts_with(std::to_string(key) + ":")) {
              ++wrong;
            }
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache->memory_usage(), cache->memory_capacity());
  EXPECT_LE(cache->disk_usage(), cache->disk_capacity());

  // The weight count matches what is really held: removing everything brings it to zero.
  for (std::uint64_t k = 0; k < 128; ++k) cache->remove(k);
  EXPECT_EQ(cache->memory_usage(), 0u);
  EXPECT_EQ(cache->memory_entries(), 0u);
  EXPECT_EQ(cache->disk_entries(), 0u);
  EXPECT_EQ(cache->disk_usage(), 0u);
  EXPECT_TRUE(entry_files(dir.path()).empty());
}

}  // namespace
}  // namespace tulv::data
