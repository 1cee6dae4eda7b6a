/*
 * Fills in the option values that depend on the running process, and derives narrower records and
 * paths from options already set.
 */
#include "data/core_options.h"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace tulv::data {

std::optional<std::filesystem::path> DiskCacheConfig::path() const {
  if (auto* a = std::get_if<Auto>(&value)) return a->path;
  if (auto* e = std::get_if<Enabled>(&value)) return e->path;
  return std::nullopt;
}

std::filesystem::path default_wal_dir() {
  // With `ec` the lookup reports failure instead of throwing; the fallback then gives
  // /tmp/tulvfs-wal.
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "tulvfs-wal";
}

CoreOptions CoreOptions::defaults() {
  CoreOptions o;
  o.wal_dir = default_wal_dir();
  o.uid = static_cast<std::uint32_t>(::getuid());
  o.gid = static_cast<std::uint32_t>(::getgid());
  return o;
}

PrefetchConfig CoreOptions::prefetch_config() const {
  PrefetchConfig c;
  // An unset depth must stay unset: 0 would be a limit, not the lack of one.
  if (prefetch_max_depth) c.max_depth = *prefetch_max_depth;
  c.permits = prefetch_permits;
  c.max_fill_ratio = max_cache_fill_ratio;
  c.enabled = prefetch_enabled;
  return c;
}

}  // namespace tulv::data
