#pragma once

// The "trees" and "blobs" caches of one data layer, opened together under one claim of the
// cache registry, with the registry key of that claim.
//
// Lifetime: move-only. Dropping a bundle releases its claim first (the registry re-divides the
// budget among the remaining bundles and drops this bundle's resize callback), then lets go of
// "trees" and then "blobs", which close when no one else holds them. Thread-safety: the handles
// are safe to share; the bundle object itself is not mutated after opening.

#include <cstdint>
#include <expected>
#include <memory>

#include "data/cache/cache_builders.h"
#include "data/cache/cache_error.h"
#include "data/cache/cache_metrics.h"
#include "data/cache/cache_registry.h"
#include "data/core_options.h"

namespace tulv::data {

struct OpenedCacheBundle;

// How a memory-cache setting claims memory from the registry: automatic (sized by the
// registry), or an explicit size (0 for `Disabled`).
struct MemoryClaim {
  bool automatic = true;
  std::uint64_t explicit_bytes = 0;
};
MemoryClaim memory_claim(const MemoryCacheConfig& config);

class CacheBundle {
 public:
  // Claims memory and disk from `registry`, opens "trees" then "blobs" (memory: M/5 and M − M/5;
  // disk: D/5 and D − D/5 under `trees` and `blobs` of the bundle directory) and installs the
  // resize callback. A failure releases the claim before it returns. `metrics` may be null.
  static std::expected<OpenedCacheBundle, CacheError> open(
      bool auto_memory, std::uint64_t explicit_memory, const DiskCacheConfig& disk,
      std::shared_ptr<CacheMetricsStore> metrics,
      CacheRegistry& registry = CacheRegistry::global());

  CacheBundle(CacheBundle&& other) noexcept;
  CacheBundle& operator=(CacheBundle&& other) noexcept;
  CacheBundle(const CacheBundle&) = delete;
  CacheBundle& operator=(const CacheBundle&) = delete;
  ~CacheBundle();

  const std::shared_ptr<TreeCache>& trees() const { return trees_; }
  const std::shared_ptr<BlobCache>& blobs() const { return blobs_; }
  std::uint64_t key() const { return key_; }

 private:
  CacheBundle(std::shared_ptr<TreeCache> trees, std::shared_ptr<BlobCache> blobs, std::uint64_t key,
              CacheRegistry* registry)
      : trees_(std::move(trees)), blobs_(std::move(blobs)), key_(key), registry_(registry) {}
  void drop();

  std::shared_ptr<TreeCache> trees_;
  std::shared_ptr<BlobCache> blobs_;
  std::uint64_t key_ = 0;
  CacheRegistry* registry_ = nullptr;  // null once moved from
};

struct OpenedCacheBundle {
  CacheBundle bundle;
  std::uint64_t blobs_disk_bytes = 0;  // D − D/5, or 0 without a bundle directory
  std::uint64_t total_disk_bytes = 0;  // D, or 0 without a bundle directory
};

}  // namespace tulv::data
