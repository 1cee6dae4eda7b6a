#pragma once

// Where the two heaps of an instance keep their chunk files. With a disk-cache path P the
// ephemeral heap lives in P/ephemeral/heap_chunks and the write buffer's in P/wal; without one
// each takes a fresh temporary directory, the ephemeral store's first. When another instance
// holds one of these directories, the heap falls back to a fresh temporary directory.

#include <filesystem>

#include "data/core_options.h"
#include "storage/heap_dir.h"

namespace tulv::storage {

// The ephemeral store's directory (its heap lives in "heap_chunks" below it). Takes a sequence
// number from `unique_temp_path` when there is no disk cache.
std::filesystem::path choose_ephemeral_dir(const data::DiskCacheConfig& disk_cache);

// The configured write-buffer directory, or the disk-cache path joined with "wal" when the
// configured one is the default and a disk-cache path is set.
std::filesystem::path resolve_wal_dir(const std::filesystem::path& configured,
                                      const data::DiskCacheConfig& disk_cache);

// `resolve_wal_dir`, with the default replaced by a fresh temporary directory.
std::filesystem::path choose_wal_dir(const std::filesystem::path& configured,
                                     const data::DiskCacheConfig& disk_cache);

// Fresh directories for heaps whose preferred directory is held by another instance.
HeapDirFallback ephemeral_heap_fallback();
HeapDirFallback wal_heap_fallback();

}  // namespace tulv::storage
