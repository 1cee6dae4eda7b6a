#pragma once

// The process-wide register of cache bundles. It fixes a memory budget from the machine's
// memory once, shares what bundles of explicit size leave equally among the automatically sized
// ones (calling their resize callbacks whenever the share changes), and grants automatic disk
// caches a tenth of their volume's free space under a first-wins rule per mounted volume.
// It never fails a caller: refusals are logged at WARN and answered with less.
//
// Thread-safety: one lock guards everything and is held for the whole of every operation; the
// resize callbacks run synchronously under it, in registration order, on the calling thread, so
// a callback must not call the registry. Callbacks that an operation drops are destroyed after
// the lock is released, so dropping the last handle of a cache never happens under it.
//
// Lifetime: `global()` lives until the process ends; tests build their own instances over a
// stand-in `RegistryProbe`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "data/cache/registry_probe.h"
#include "data/core_options.h"

namespace tulv::data {

struct CacheClaim {
  std::optional<std::filesystem::path> dir;  // none: the bundle runs memory-only
  std::uint64_t disk_bytes = 0;              // meaningful only with a directory
  std::uint64_t key = 0;
  std::uint64_t memory_bytes = 0;
};

using ResizeCallback = std::function<void(std::uint64_t memory_bytes)>;

class CacheRegistry {
 public:
  static constexpr std::uint64_t kMiB = 1024 * 1024;
  static constexpr std::uint64_t kFallbackMemory = 8192 * kMiB;  // 8 GiB
  static constexpr std::uint64_t kBudgetFloor = 320 * kMiB;
  static constexpr std::uint64_t kMinFreeForAutoDisk = 1000 * kMiB;
  static constexpr std::uint64_t kMinAutoShare = 16 * kMiB;

  // Reads the machine's memory through `probe` and logs the budget.
  explicit CacheRegistry(std::shared_ptr<RegistryProbe> probe);

  // The process's registry over the Linux machine, created on first use.
  static CacheRegistry& global();

  CacheClaim register_bundle(bool auto_memory, std::uint64_t explicit_memory,
                             const DiskCacheConfig& disk);
  void set_resize(std::uint64_t key, ResizeCallback callback);
  void release(std::uint64_t key);
  // The memory share of one automatic bundle, counting `extra` bundles beyond those registered;
  // 0 (with a WARN) when the share falls below 16 MiB.
  std::uint64_t per_auto_budget(std::uint64_t extra);

  std::uint64_t memory_budget() const { return memory_budget_; }
  std::uint64_t total_memory() const { return total_memory_; }

 private:
  enum class DiskKind { Disabled, Enabled, Auto };
  struct Entry {
    bool auto_memory = false;
    std::uint64_t explicit_memory = 0;
    DiskKind disk_kind = DiskKind::Disabled;
    std::filesystem::path disk_path;
    std::int64_t mount_id = 0;     // Auto: 0 when the path has none
    std::uint64_t disk_bytes = 0;  // Enabled: the maximum; Auto: the grant, 0 when refused
    std::uint64_t key = 0;
    ResizeCallback callback;  // optional
  };

  std::uint64_t per_auto_budget_locked(std::uint64_t extra);
  void notify_locked();
  // The automatic disk decision for `path`: the grant (0 when refused) and the mount id.
  void decide_auto_disk_locked(const std::filesystem::path& path, Entry& entry, CacheClaim& claim);

  const std::shared_ptr<RegistryProbe> probe_;
  std::uint64_t total_memory_ = 0;
  std::uint64_t memory_budget_ = 0;

  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_; registration order
  std::uint64_t next_key_ = 0;  // guarded by mu_
};

}  // namespace tulv::data
