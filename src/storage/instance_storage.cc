/*
 * Opens the ephemeral store's heap and the write buffer's heap, each in a directory chosen from
 * the core options and each with a fallback for when that directory cannot be claimed. Failures
 * are turned into `FsError`, and the ephemeral store is also told which folders to remove when it
 * closes.
 */
#include "storage/instance_storage.h"

#include <system_error>

#include "storage/storage_dirs.h"

namespace tulv::storage {

std::expected<std::unique_ptr<EphemeralStore>, FsError> open_ephemeral_store(
    const data::CoreOptions& options, std::uint64_t chunk_size) {
  std::filesystem::path dir = choose_ephemeral_dir(options.disk_cache);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(FsError(util::Fault::system(IoError::os(ec.value()).to_string())));
  const std::filesystem::path heap_dir = dir / "heap_chunks";
  auto store = EphemeralStore::open(heap_dir, chunk_size, ephemeral_heap_fallback());
  if (!store) return std::unexpected(store.error().into_ll_error());
  // Temporary folders are ours to remove; a disk-cache path's "ephemeral" folder is the user's.
  const std::filesystem::path& claimed = (*store)->heap().directory();
  // A different path means the fallback was used; the folder to remove is the parent of the
  // claimed directory.
  if (claimed != heap_dir) (*store)->remove_when_closed(claimed.parent_path());
  if (!options.disk_cache.path()) (*store)->remove_when_closed(dir);
  return std::move(*store);
}

std::expected<WalStorage, FsError> open_wal_storage(const data::CoreOptions& options) {
  std::filesystem::path dir = choose_wal_dir(options.wal_dir, options.disk_cache);
  auto heap = EphemeralHeap::open(dir, options.wal_chunk_size, wal_heap_fallback());
  if (!heap) return std::unexpected(FsError(util::Fault::system(heap.error().to_string())));
  // Uses the directory the heap reports, since it can differ from `dir` after a fallback, and
  // reads it before the heap is moved out below.
  WalConfig config = WalConfig::from_options(options, (*heap)->directory());
  return WalStorage{std::move(*heap), std::move(config)};
}

}  // namespace tulv::storage
