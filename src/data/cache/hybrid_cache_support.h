#pragma once

// The parts of the hybrid cache engine that do not depend on its key and value types: its
// options, its metric instruments and the opening of its disk part.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "data/cache/cache_error.h"
#include "data/cache/cache_metrics.h"
#include "data/cache/compression.h"
#include "data/cache/disk_store.h"

namespace tulv::data {

struct HybridCacheOptions {
  std::string name;                   // labels the cache's metrics and log events
  std::uint64_t memory_capacity = 0;  // weight units (bytes, with our weighers)
  // The disk part's directory, created with its missing parents; none: memory only.
  std::optional<std::filesystem::path> dir;
  std::uint64_t disk_capacity = 0;  // bytes; read only with a directory
  Compression compression = Compression::None;
  // Start the disk part empty instead of recovering what an earlier run left.
  bool wipe_disk_on_open = false;
  std::shared_ptr<MetricsRegistry> metrics;  // optional
  // Lock shards of the memory part, rounded up to a power of two. Capacity is not split among
  // them: weights are counted over the whole cache.
  std::size_t shards = 32;
};

// The gauges and counters a cache reports; all null without a metrics registry.
struct CacheInstruments {
  std::shared_ptr<Gauge> memory_usage;
  std::shared_ptr<Gauge> memory_capacity;
  std::shared_ptr<Gauge> memory_entries;
  std::shared_ptr<Gauge> disk_usage;
  std::shared_ptr<Gauge> disk_capacity;
  std::shared_ptr<Gauge> disk_entries;
  std::shared_ptr<Counter> memory_hits;
  std::shared_ptr<Counter> disk_hits;
  std::shared_ptr<Counter> misses;

  static CacheInstruments make(MetricsRegistry* registry, const std::string& cache_name);
};

// Allocates on cache-line boundaries, so that the fields a memory hit reads and writes (the map
// node's link, key, value and use stamp, its first 64 bytes) share one cache line.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {
  }  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlign); }
  template <class U>
  friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator<U>&) {
    return true;
  }
};

// Creates the directory and opens the disk part. Null (memory only, logged at WARN) when
// another cache holds the directory's lock.
std::expected<std::shared_ptr<DiskStore>, CacheError> open_disk_part(
    const HybridCacheOptions& options, const CacheInstruments& instruments);

void log_disk_write_failure(const std::string& cache_name, const CacheError& error);
void log_disk_value_undecodable(const std::string& cache_name, const CacheError& error);

}  // namespace tulv::data
