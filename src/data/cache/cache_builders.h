#pragma once

// The three caches of the system and their builders: "trees" (tree id to a shared listing,
// weighed by `tree_cache_weigher`), "blobs" (blob id to shared content bytes) and "conflicts"
// (inode number to a conflicted file's rendered text), each a hybrid cache that is memory-only
// without a directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/ids.h"
#include "data/cache/cache_error.h"
#include "data/cache/cache_metrics.h"
#include "data/cache/hybrid_cache.h"
#include "data/cache/tree_listing.h"
#include "data/core_options.h"

namespace tulv::data {

using TreeCache = HybridCache<client::Oid, TreeListing>;
using BlobCache = HybridCache<client::Oid, std::string>;
// A blob's whole content: the buffer the "blobs" cache holds, shared and never changed.
using BlobContent = BlobCache::Value;
using ConflictCache = HybridCache<std::uint64_t, std::string>;

// Where a cache lives and how much it may hold; capacities in bytes.
struct CacheSizes {
  std::uint64_t memory = 0;
  std::optional<std::filesystem::path> dir;
  std::uint64_t disk = 0;  // read only with a directory
  Compression compression = Compression::None;
};

std::expected<std::shared_ptr<TreeCache>, CacheError> build_tree_cache(
    const CacheSizes& sizes, std::shared_ptr<MetricsRegistry> metrics);
std::expected<std::shared_ptr<BlobCache>, CacheError> build_blob_cache(
    const CacheSizes& sizes, std::shared_ptr<MetricsRegistry> metrics);
// Inode numbers mean nothing to another instance, so the directory is emptied when opened.
// Reports no metrics.
std::expected<std::shared_ptr<ConflictCache>, CacheError> build_conflict_cache(
    const CacheSizes& sizes);

// The "conflicts" sizes from the core options: memory 16 MiB, or (m − m/5)/16 for an explicit
// m; directory `conflicts` under the disk-cache path unless disk is disabled; disk 128 MiB when
// automatic, (x − x/5)/16 when enabled with maximum x.
CacheSizes conflict_cache_sizes(const MemoryCacheConfig& memory, const DiskCacheConfig& disk);

// The bundle's resize callback body: "trees" gets budget/5 of memory, "blobs" the rest. Returns
// once both memory parts are within their new capacities; writes of what they evicted run on a
// short-lived thread, since the registry calls this with its lock held.
void split_memory_budget(TreeCache& trees, BlobCache& blobs, std::uint64_t budget);

}  // namespace tulv::data
