/*
 * Turns a registry and a cache name into gauges and counters, opens the disk store that is handed
 * two of those gauges, and logs two kinds of disk failure. The instruments have to be made before
 * the disk part is opened, because the store receives its usage and entry gauges in its options. A
 * directory that cannot be created or opened comes back as an error, while a locked one yields a
 * null store and a warning.
 */
#include "data/cache/hybrid_cache_support.h"

#include <sys/stat.h>

#include <system_error>

#include "util/log.h"

namespace tulv::data {
namespace {
constexpr const char* kTarget = "tulvfs_core::tulv_data::cache";
}  // namespace

CacheInstruments CacheInstruments::make(MetricsRegistry* registry, const std::string& cache_name) {
  CacheInstruments out;
  // Every pointer stays null here, so code that updates an instrument must test it first, as
  // `open_disk_part` does with `disk_capacity`.
  if (!registry) return out;
  const std::string labels[] = {cache_name};
  // `labels` supplies the value of the single label "name", so caches sharing a registry use the
  // same metric names and differ only in that label.
  auto gauge = [&](const char* name, const char* help) {
    return registry->gauge_vec(name, help, {"name"})->with_labels(labels);
  };
  out.memory_usage = gauge("tulv_cache_memory_usage_bytes", "weight held by the memory part");
  out.memory_capacity = gauge("tulv_cache_memory_capacity_bytes", "capacity of the memory part");
  out.memory_entries = gauge("tulv_cache_memory_entries", "entries held in memory");
  out.disk_usage = gauge("tulv_cache_disk_usage_bytes", "bytes of entry files on disk");
  out.disk_capacity = gauge("tulv_cache_disk_capacity_bytes", "capacity of the disk part");
  out.disk_entries = gauge("tulv_cache_disk_entries", "entries held on disk");
  auto counter = [&](const char* name, const char* help) {
    return registry->counter_vec(name, help, {"name"})->with_labels(labels);
  };
  out.memory_hits = counter("tulv_cache_memory_hits_total", "gets answered from memory");
  out.disk_hits = counter("tulv_cache_disk_hits_total", "gets answered from disk");
  out.misses = counter("tulv_cache_misses_total", "gets that found nothing");
  return out;
}

std::expected<std::shared_ptr<DiskStore>, CacheError> open_disk_part(
    const HybridCacheOptions& options, const CacheInstruments& instruments) {
  // The caller must have set `options.dir`: dereferencing an empty optional is undefined.
  const auto& dir = *options.dir;
  std::error_code ec;
  // Mode 0777 less the umask, which is what create_directories uses.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(CacheError::io("create " + dir.string(), ec.value()));
  // A path that exists as something other than a directory ends here with ENOTDIR, and so does a
  // failure of the check itself, since `ec` is not read again.
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(CacheError::io("create " + dir.string(), ENOTDIR));
  }
  DiskStoreOptions disk{options.name,
                        dir,
                        options.disk_capacity,
                        options.compression,
                        options.wipe_disk_on_open,
                        instruments.disk_usage,
                        instruments.disk_entries};
  auto store = DiskStore::open(std::move(disk));
  // Two layers are tested: the `expected` holds no error, yet the pointer inside it is null. That
  // counts as success and is returned as it is.
  if (store && !*store) {
    TULV_WARN(kTarget, "cache directory is locked by another cache — this cache runs memory-only",
              {"cache", options.name}, {"dir", dir.string()});
  }
  if (store && *store && instruments.disk_capacity) {
    instruments.disk_capacity->set(options.disk_capacity);
  }
  return store;
}

void log_disk_write_failure(const std::string& cache_name, const CacheError& error) {
  TULV_WARN(kTarget, "disk cache write failed — entry dropped", {"cache", cache_name},
            {"err", error.to_string()});
}

void log_disk_value_undecodable(const std::string& cache_name, const CacheError& error) {
  TULV_WARN(kTarget, "dropping corrupt disk cache entry", {"cache", cache_name},
            {"reason", error.to_string()});
}

}  // namespace tulv::data
