#pragma once

// The options record of the core, shared by the data layer, the local write storage and the
// inode file system, and the runtime options the host hands in beside it. The JavaScript
// binding starts from `CoreOptions::defaults()` and replaces `orgs`, `disk_cache`,
// `api_base_url` and `vcs_url`; every other field keeps its default. Every default that is fixed
// lives in the class itself, so a `CoreOptions{}` differs from `defaults()` only in the fields
// read from the process at run time (`wal_dir`, `uid`, `gid`).
//
// Plain values: copy freely; nothing here is shared or locked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "client/ids.h"
#include "client/repo_target.h"
#include "data/default_ignore_rules.h"
#include "data/task_spawner.h"

namespace tulv::data {

// The revision a repository or change operation starts from: a bookmark, a change or the root
// of an empty repository. One type serves the configuration, the data layer and the service
// client, so a configured revision reaches `resolve_rev` unchanged.
using RevSelector = client::RepoTarget;

struct RepoSpec {
  std::string name;
  // None: the repository's default revision (the bookmark its record names).
  std::optional<RevSelector> rev;
  bool read_only = false;

  friend bool operator==(const RepoSpec&, const RepoSpec&) = default;
};

struct OrgConfig {
  std::string name;
  std::vector<RepoSpec> repos;
  std::string api_key;  // the bearer credential
  // None: every repository of the organisation is mounted.
  std::optional<std::set<std::string>> mounted;

  friend bool operator==(const OrgConfig&, const OrgConfig&) = default;
};

// The memory budget of the caches.
struct MemoryCacheConfig {
  // A share of the process-wide budget.
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct Explicit {
    std::uint64_t bytes = 0;
    friend bool operator==(const Explicit&, const Explicit&) = default;
  };
  // Stands for an explicit budget of 0 bytes.
  struct Disabled {
    friend bool operator==(const Disabled&, const Disabled&) = default;
  };

  std::variant<Auto, Explicit, Disabled> value = Auto{};

  friend bool operator==(const MemoryCacheConfig&, const MemoryCacheConfig&) = default;
};

// Where the disk caches, the write buffer and the ephemeral heap may keep files.
struct DiskCacheConfig {
  struct Disabled {
    friend bool operator==(const Disabled&, const Disabled&) = default;
  };
  // A directory; disk space is decided by the cache registry.
  struct Auto {
    std::filesystem::path path;
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct Enabled {
    std::filesystem::path path;
    std::uint64_t max_size_bytes = 0;
    friend bool operator==(const Enabled&, const Enabled&) = default;
  };

  std::variant<Disabled, Auto, Enabled> value = Disabled{};

  // The directory of `Auto` and `Enabled`, none for `Disabled`.
  std::optional<std::filesystem::path> path() const;

  friend bool operator==(const DiskCacheConfig&, const DiskCacheConfig&) = default;
};

// The prefetch settings as the prefetcher takes them; `CoreOptions` keeps them at its head.
struct PrefetchConfig {
  std::optional<std::uint64_t> max_depth;  // none: no limit
  std::uint64_t permits = 8;               // blob fetches at once
  double max_fill_ratio = 0.8;             // of the "blobs" memory tier
  bool enabled = true;

  friend bool operator==(const PrefetchConfig&, const PrefetchConfig&) = default;
};

// The REST and gRPC addresses used when the configuration names none.
inline constexpr const char* kDefaultApiBaseUrl = "https://api.tulv.dev";
inline constexpr const char* kDefaultVcsUrl = "https://vcs.tulv.dev";

struct CoreOptions {
  std::optional<std::uint32_t> prefetch_max_depth;  // none: no limit
  std::uint32_t prefetch_permits = 8;
  double max_cache_fill_ratio = 0.8;
  bool prefetch_enabled = true;
  MemoryCacheConfig memory_cache;
  DiskCacheConfig disk_cache;
  std::vector<OrgConfig> orgs;
  // Read at run time by `defaults()`: the temporary directory joined with "tulvfs-wal".
  std::filesystem::path wal_dir;
  std::chrono::milliseconds wal_idle_flush{500};
  std::chrono::milliseconds wal_max_dirty_age{500};
  std::chrono::milliseconds wal_sweep_period{100};
  std::uint64_t wal_chunk_size = 67108864;  // 64 MiB
  std::string api_base_url = kDefaultApiBaseUrl;
  std::string vcs_url = kDefaultVcsUrl;
  // None: no global ignore rules.
  std::optional<std::string> ignore_rules = std::string(default_ignore_rules());
  // Read at run time by `defaults()`: the process's user and group ids.
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  // The class's defaults plus what only the running process knows: the temporary directory
  // (TMPDIR) and the process's user and group ids.
  static CoreOptions defaults();

  // The four prefetch fields as one record.
  PrefetchConfig prefetch_config() const;

  friend bool operator==(const CoreOptions&, const CoreOptions&) = default;
};

// The default write-buffer directory: the temporary directory joined with "tulvfs-wal".
std::filesystem::path default_wal_dir();

// What the host hands in beside the core options. The kernel-cache invalidator belongs to the
// inode layer, which carries it next to these.
struct RuntimeOptions {
  TaskSpawner task_spawner = detached_thread_spawner();
};

}  // namespace tulv::data
