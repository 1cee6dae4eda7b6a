/*
 * Opens the three hybrid caches from a `CacheSizes`, works out the sizes of "conflicts", and
 * re-divides memory between the other two. Each builder goes through `options_for`, which settles
 * the disk part, then `open`, then `tracked`, which enlists the cache for closing at exit. A
 * failed open comes back to the caller as its error, with nothing enlisted.
 */
#include "data/cache/cache_builders.h"

#include <variant>

#include "data/cache/exit_close.h"
#include "data/cache/weighers.h"

namespace tulv::data {
namespace {

// Every cache with a disk part is closed at the process's exit if nothing dropped it before.
template <class Cache>
std::expected<std::shared_ptr<Cache>, CacheError> tracked(
    std::expected<std::shared_ptr<Cache>, CacheError> opened) {
  if (opened) track_disk_cache(*opened);
  return opened;
}

HybridCacheOptions options_for(std::string name, const CacheSizes& sizes,
                               std::shared_ptr<MetricsRegistry> metrics) {
  HybridCacheOptions o;
  o.name = std::move(name);
  o.memory_capacity = sizes.memory;
  o.dir = sizes.dir;
  // Without a directory the disk size is forced to 0, so a stray `disk` figure has no effect.
  o.disk_capacity = sizes.dir ? sizes.disk : 0;
  o.compression = sizes.compression;
  o.metrics = std::move(metrics);
  return o;
}

}  // namespace

std::expected<std::shared_ptr<TreeCache>, CacheError> build_tree_cache(
    const CacheSizes& sizes, std::shared_ptr<MetricsRegistry> metrics) {
  return tracked(
      TreeCache::open(options_for("trees", sizes, std::move(metrics)), tree_cache_weigher));
}

std::expected<std::shared_ptr<BlobCache>, CacheError> build_blob_cache(
    const CacheSizes& sizes, std::shared_ptr<MetricsRegistry> metrics) {
  return tracked(
      BlobCache::open(options_for("blobs", sizes, std::move(metrics)), byte_len_weigher));
}

std::expected<std::shared_ptr<ConflictCache>, CacheError> build_conflict_cache(
    const CacheSizes& sizes) {
  auto o = options_for("conflicts", sizes, nullptr);
  o.wipe_disk_on_open = true;
  return tracked(ConflictCache::open(std::move(o), byte_len_weigher));
}

CacheSizes conflict_cache_sizes(const MemoryCacheConfig& memory, const DiskCacheConfig& disk) {
  constexpr std::uint64_t kDefaultMemory = 16ull << 20;
  constexpr std::uint64_t kAutoDisk = 128ull << 20;
  // Dividing before subtracting cannot overflow, as x * 4 / 5 could. For x = 1000: 1000 - 200 =
  // 800, and 800 >> 4 = 50. An x of 18 or less gives 0.
  auto sixteenth_of_four_fifths = [](std::uint64_t x) { return (x - x / 5) >> 4; };
  CacheSizes out;
  const auto* explicit_memory = std::get_if<MemoryCacheConfig::Explicit>(&memory.value);
  out.memory = explicit_memory ? sixteenth_of_four_fifths(explicit_memory->bytes) : kDefaultMemory;
  // When neither alternative matches, `dir` stays empty and `disk` 0, which makes the cache
  // memory-only.
  if (const auto* a = std::get_if<DiskCacheConfig::Auto>(&disk.value)) {
    out.dir = a->path / "conflicts";
    out.disk = kAutoDisk;
  } else if (const auto* e = std::get_if<DiskCacheConfig::Enabled>(&disk.value)) {
    out.dir = e->path / "conflicts";
    out.disk = sixteenth_of_four_fifths(e->max_size_bytes);
  }
  return out;
}

void split_memory_budget(TreeCache& trees, BlobCache& blobs, std::uint64_t budget) {
  trees.resize_deferring_writes(budget / 5);
  // The remainder, not budget * 4 / 5, so the two shares add up to the budget exactly: 12 splits
  // into 2 and 10.
  blobs.resize_deferring_writes(budget - budget / 5);
}

}  // namespace tulv::data
