#pragma once

// Opening the local write storage of one file-system instance from its core options: the
// ephemeral store (its heap in "heap_chunks" below the ephemeral directory, 2 GiB chunks) and
// the write buffer's heap with its configuration. The ephemeral store takes its temporary
// sequence number before the write buffer. Errors come back as the inode layer sees them.

#include <expected>
#include <memory>

#include "data/core_options.h"
#include "storage/ephemeral_heap.h"
#include "storage/ephemeral_store.h"
#include "storage/fs_error.h"
#include "storage/write_wal.h"

namespace tulv::storage {

// Creates the ephemeral directory (an existing one is fine) and opens the store's heap in it.
std::expected<std::unique_ptr<EphemeralStore>, FsError> open_ephemeral_store(
    const data::CoreOptions& options, std::uint64_t chunk_size = kEphemeralChunkSize);

struct WalStorage {
  std::unique_ptr<EphemeralHeap> heap;
  WalConfig config;
};

// Opens the write buffer's heap in the directory the options resolve to.
std::expected<WalStorage, FsError> open_wal_storage(const data::CoreOptions& options);

}  // namespace tulv::storage
