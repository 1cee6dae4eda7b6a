/*
 * Works out heap directories from the configuration and the disk-cache path, drawing a unique
 * temporary name where neither supplies one. The functions only compute paths and create nothing
 * on disk. Choosing the write buffer's directory first resolves it against the cache, then
 * replaces a result that is still the default.
 */
#include "storage/storage_dirs.h"

#include <vector>

#include "storage/temp_path.h"

namespace tulv::storage {
namespace {

// Equal as sequences of components: "/tmp/x/", "/tmp//x" and "/tmp/./x" all name "/tmp/x".
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p) {
      if (!part.empty() && part != ".") out.push_back(part);
    }
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace

std::filesystem::path choose_ephemeral_dir(const data::DiskCacheConfig& disk_cache) {
  if (auto path = disk_cache.path()) return *path / "ephemeral";
  return unique_temp_path("tulvfs-ephemeral");
}

std::filesystem::path resolve_wal_dir(const std::filesystem::path& configured,
                                      const data::DiskCacheConfig& disk_cache) {
  // A default written with a trailing slash still counts as the default; a directory set to
  // anything else is kept even when there is a disk cache.
  if (same_components(configured, data::default_wal_dir())) {
    if (auto path = disk_cache.path()) return *path / "wal";
  }
  return configured;
}

std::filesystem::path choose_wal_dir(const std::filesystem::path& configured,
                                     const data::DiskCacheConfig& disk_cache) {
  std::filesystem::path dir = resolve_wal_dir(configured, disk_cache);
  if (same_components(dir, data::default_wal_dir())) return unique_temp_path("tulvfs-wal");
  return dir;
}

HeapDirFallback ephemeral_heap_fallback() {
  // The name is drawn when the fallback is called, so building it advances no counter and each
  // call gives a different path.
  return [] { return unique_temp_path("tulvfs-ephemeral") / "heap_chunks"; };
}

HeapDirFallback wal_heap_fallback() {
  return [] { return unique_temp_path("tulvfs-wal"); };
}

}  // namespace tulv::storage
