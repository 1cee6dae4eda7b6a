/*
 * Divides a memory budget and disk space among cache bundles. Registration decides the disk grant,
 * computes the memory share, stores an entry and then runs the resize callbacks. Attaching a
 * callback and releasing a bundle end with the same notification, and the key handed out at
 * registration ties these later calls to their entry.
 */
#include "data/cache/cache_registry.h"

#include <algorithm>
#include <variant>

#include "util/log.h"

namespace tulv::data {
namespace {
constexpr const char* kTarget = "tulvfs_core::tulv_data::cache::registry";
}  // namespace

CacheRegistry::CacheRegistry(std::shared_ptr<RegistryProbe> probe) : probe_(std::move(probe)) {
  auto mem = probe_->physical_memory();
  total_memory_ = mem && *mem > 0 ? *mem : kFallbackMemory;
  // A 32nd of memory, but at least the floor: 16 GiB gives 512 MiB, while the 8 GiB fallback gives
  // 256 MiB and is raised to 320 MiB.
  memory_budget_ = std::max(total_memory_ >> 5, kBudgetFloor);
  TULV_INFO(kTarget, "cache registry initialized", {"total_ram", total_memory_},
            {"memory_budget", memory_budget_});
}

CacheRegistry& CacheRegistry::global() {
  // Never destroyed: bundles may be released by threads that outlive static destruction.
  static CacheRegistry* registry = new CacheRegistry(std::make_shared<LinuxRegistryProbe>());
  return *registry;
}

std::uint64_t CacheRegistry::per_auto_budget(std::uint64_t extra) {
  std::lock_guard g(mu_);
  return per_auto_budget_locked(extra);
}

// The caller must hold `mu_`. Explicit sizes are subtracted first and the automatic bundles split
// the rest: with a 512 MiB budget, one explicit bundle of 128 MiB and three automatic ones, each
// gets 384 / 3 = 128 MiB.
std::uint64_t CacheRegistry::per_auto_budget_locked(std::uint64_t extra) {
  std::uint64_t explicit_claimed = 0;
  std::uint64_t auto_count = extra;
  for (const auto& e : entries_) {
    if (e.auto_memory) {
      ++auto_count;
    } else {
      explicit_claimed += e.explicit_memory;
    }
  }
  if (auto_count == 0) return 0;
  // Explicit sizes are not capped, so their sum can exceed the budget; the comparison keeps the
  // unsigned subtraction from wrapping.
  std::uint64_t available =
      memory_budget_ > explicit_claimed ? memory_budget_ - explicit_claimed : 0;
  std::uint64_t share = available / auto_count;
  // With a 320 MiB budget and no explicit claims, 20 automatic bundles get exactly 16 MiB each,
  // and a 21st drops the share of all to 0.
  if (share >= kMinAutoShare) return share;
  TULV_WARN(kTarget, "cache memory budget exhausted — auto-sized caches will be minimal",
            {"memory_budget", memory_budget_}, {"explicit_claimed", explicit_claimed},
            {"auto_count", auto_count}, {"per_auto", share});
  return 0;
}

void CacheRegistry::notify_locked() {
  const std::uint64_t share = per_auto_budget_locked(0);
  for (auto& e : entries_) {
    if (e.auto_memory && e.callback) e.callback(share);
  }
}

void CacheRegistry::decide_auto_disk_locked(const std::filesystem::path& path, Entry& entry,
                                            CacheClaim& claim) {
  auto mount = probe_->mount_id(path);
  if (!mount) {
    TULV_WARN(kTarget, "could not determine mount id for disk cache path — disk disabled",
              {"path", path.string()});
    return;
  }
  entry.mount_id = *mount;
  // The new entry is not in the list yet, so it cannot collide with itself.
  for (const auto& e : entries_) {
    bool taken = false;
    if (e.disk_kind == DiskKind::Enabled) {
      // Enabled entries store no mount id, so it is looked up now; a failed lookup counts as not
      // taken.
      auto other = probe_->mount_id(e.disk_path);
      taken = other && *other == *mount;
    } else if (e.disk_kind == DiskKind::Auto) {
      // A refused automatic entry has 0 bytes and does not block its mount for later bundles.
      taken = e.mount_id == *mount && e.disk_bytes != 0;
    }
    if (taken) {
      TULV_WARN(kTarget,
                "disk cache pool already claimed by another TulvFileSystem on this mount — new "
                "bundle will run memory-only. Set DiskCacheConfig::Enabled { max_size_bytes } "
                "to opt out of the first-wins rule.",
                {"path", path.string()}, {"mount_id", *mount});
      return;
    }
  }
  std::uint64_t free = probe_->free_bytes(path).value_or(0);
  std::uint64_t pool = free / 10;
  // The minimum applies to the free space, not to the pool: 1000 MiB free is enough and grants 100
  // MiB. Unknown free space counts as 0 and is refused.
  if (free < kMinFreeForAutoDisk) {
    TULV_WARN(kTarget, "disk cache pool below minimum bundle size — disk disabled",
              {"disk_free", free}, {"pool", pool}, {"path", path.string()});
    return;
  }
  entry.disk_bytes = pool;
  claim.dir = path;
  claim.disk_bytes = pool;
}

CacheClaim CacheRegistry::register_bundle(bool auto_memory, std::uint64_t explicit_memory,
                                          const DiskCacheConfig& disk) {
  std::lock_guard g(mu_);
  CacheClaim claim;
  claim.key = next_key_++;

  Entry entry;
  entry.auto_memory = auto_memory;
  entry.explicit_memory = explicit_memory;
  entry.key = claim.key;
  if (const auto* e = std::get_if<DiskCacheConfig::Enabled>(&disk.value)) {
    // An explicit size is granted as asked: no mount, first-wins or free-space check.
    entry.disk_kind = DiskKind::Enabled;
    entry.disk_path = e->path;
    entry.disk_bytes = e->max_size_bytes;
    claim.dir = e->path;
    claim.disk_bytes = e->max_size_bytes;
  } else if (const auto* a = std::get_if<DiskCacheConfig::Auto>(&disk.value)) {
    entry.disk_kind = DiskKind::Auto;
    entry.disk_path = a->path;
    decide_auto_disk_locked(a->path, entry, claim);
  }
  // The extra 1 stands for this bundle, which joins the list only on the next line.
  claim.memory_bytes = auto_memory ? per_auto_budget_locked(1) : explicit_memory;
  entries_.push_back(std::move(entry));
  notify_locked();
  return claim;
}

void CacheRegistry::set_resize(std::uint64_t key, ResizeCallback callback) {
  ResizeCallback dropped;  // destroyed after the lock
  {
    std::lock_guard g(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.key == key; });
    if (it != entries_.end()) {
      dropped = std::exchange(it->callback, std::move(callback));
    } else {
      dropped = std::move(callback);
    }
    // Also hands the current share to a callback just attached to an automatic bundle, covering
    // changes since registration.
    notify_locked();
  }
}

void CacheRegistry::release(std::uint64_t key) {
  std::vector<Entry> dropped;  // destroyed after the lock
  {
    std::lock_guard g(mu_);
    // The stable partition keeps the remaining entries in registration order, which is the order
    // callbacks run in.
    auto it = std::stable_partition(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.key != key; });
    std::move(it, entries_.end(), std::back_inserter(dropped));
    entries_.erase(it, entries_.end());
    notify_locked();
  }
}

}  // namespace tulv::data
