#pragma once

// A growable memory heap backed by files: a directory of chunk files ("chunk_0.bin",
// "chunk_1.bin", ...), each mapped shared into the process, with one span allocator carving
// blocks out of the mapped chunks. File contents and link targets that stay on this machine
// live here, out of ordinary process memory. The chunk files are scratch space: the directory is
// emptied when the heap opens and deleted when it ends, and nothing is ever read back.
//
// Chunk files are sparse; the disk blocks under a block are reserved before the block is handed
// out (`fallocate`, or zeros written over the segment once where the file system cannot
// allocate), so a full disk shows up as an I/O error from the allocation instead of a SIGBUS on
// the first store through the mapping.
//
// Lock order: the grow lock (`grow_mu_`), then the allocator lock (`HeapAllocatorState::mu`).
// Allocation and release take only the allocator lock, so buffers keep working while a chunk is
// being added.
//
// Thread-safety: every member function may be called from any thread. Lifetime: the owner holds
// the heap. `HeapAllocator` handles and the buffers made with them may outlive it: allocation
// through them then fails and release does nothing. A chunk's mapping (and descriptor) lives
// while the heap or any block handed out of it does, so a buffer that outlives its heap still
// reads and writes its own bytes; its chunk file is already unlinked, and the mapping goes with
// the last such buffer.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "storage/heap_dir.h"
#include "storage/io_error.h"
#include "storage/span_allocator.h"

namespace tulv::storage {

// The ephemeral store's chunk size: 2 GiB.
inline constexpr std::uint64_t kEphemeralChunkSize = 2147483648ULL;

// Reserves disk blocks of a chunk file; returns 0 or an errno value. Replaceable for tests.
using ChunkReserveFn = std::function<int(int fd, std::uint64_t offset, std::uint64_t length)>;

// `fallocate` or a stand-in with its contract (0, or -1 with errno set).
using FallocateFn = int (*)(int fd, int mode, off_t offset, off_t length);

// The heap's reservation of [offset, offset + length) of a chunk file: `fallocate`, or, where
// the file system cannot allocate (EOPNOTSUPP), zeros written over the range. 0 or an errno
// value (ENOSPC when the disk is full). `fallocate_fn` replaces `fallocate` in tests.
int reserve_chunk_blocks(int fd, std::uint64_t offset, std::uint64_t length,
                         FallocateFn fallocate_fn = nullptr);

namespace detail {

// One mapped chunk: where its blocks lie and how to reserve their disk blocks. Shared by the
// heap's chunk list, the allocator state and every block handed out of it; the last of them
// unmaps the chunk and closes its descriptor.
struct HeapRegion {
  // Disk blocks are reserved in segments of this many bytes.
  static constexpr std::uint64_t kSegment = 1 << 20;

  HeapRegion() = default;
  HeapRegion(const HeapRegion&) = delete;
  HeapRegion& operator=(const HeapRegion&) = delete;
  ~HeapRegion();

  std::byte* base = nullptr;
  std::uint64_t length = 0;
  int fd = -1;                                    // owned, closed with the mapping
  std::unique_ptr<std::atomic<bool>[]> reserved;  // one flag per segment, set under reserve_mu
  // Serialises reservations: zeros written over a segment must land before any block in it is
  // handed out, and never again after.
  std::mutex reserve_mu;
  std::shared_ptr<const ChunkReserveFn> reserve_fn;

  std::expected<void, IoError> reserve(const std::byte* block, std::uint64_t size);
};

struct HeapAllocatorState {
  std::mutex mu;                                     // the allocator lock
  SpanAllocator spans;                               // guarded by mu
  std::vector<std::shared_ptr<HeapRegion>> regions;  // guarded by mu

  std::shared_ptr<HeapRegion> region_for(const std::byte* p) const;  // requires mu
};

}  // namespace detail

// Why an allocation failed: `io` holds the error when disk blocks could not be reserved; `gone`
// says the heap has ended; neither means the heap had no free span large enough.
struct HeapAllocFailure {
  std::optional<IoError> io;
  bool gone = false;
};

// A block handed out by a heap with the chunk it lies in, which stays mapped while `region` is
// held. Size-0 blocks have no region.
struct HeapBlock {
  std::byte* data = nullptr;
  std::shared_ptr<const detail::HeapRegion> region;
};

// A non-owning, copyable handle to a heap's allocator. Knows nothing of chunks or files.
class HeapAllocator {
 public:
  HeapAllocator() = default;

  // A block of `size` bytes. Size 0 gives a non-null dangling pointer without locking.
  std::expected<std::byte*, HeapAllocFailure> allocate(std::size_t size,
                                                       std::size_t alignment) const;
  // The same, with the chunk that keeps the block mapped.
  std::expected<HeapBlock, HeapAllocFailure> allocate_block(std::size_t size,
                                                            std::size_t alignment) const;
  // Returns a block; does nothing when the heap is gone or the size is 0.
  void deallocate(std::byte* block, std::size_t size, std::size_t alignment) const;

 private:
  friend class EphemeralHeap;
  explicit HeapAllocator(std::weak_ptr<detail::HeapAllocatorState> state)
      : state_(std::move(state)) {}
  std::weak_ptr<detail::HeapAllocatorState> state_;
};

class EphemeralHeap {
 public:
  // Claims `dir` (see `HeapDir`: on contention the fallback directory is used), empties it and
  // maps "chunk_0.bin" of exactly `chunk_size` bytes.
  static std::expected<std::unique_ptr<EphemeralHeap>, IoError> open(
      const std::filesystem::path& dir, std::uint64_t chunk_size,
      const HeapDirFallback& fallback = {});

  EphemeralHeap(const EphemeralHeap&) = delete;
  EphemeralHeap& operator=(const EphemeralHeap&) = delete;
  // Unlinks, unmaps and closes every chunk, then removes the directory if it is empty.
  ~EphemeralHeap();

  // Adds one chunk of max(chunk size, next power of two of requested + requested/4 + 4096)
  // bytes. Called after an allocation failed; concurrent callers each add their own chunk.
  std::expected<void, IoError> add_chunk(std::uint64_t requested);

  HeapAllocator allocator() const;
  const std::filesystem::path& directory() const { return dir_.path(); }
  std::uint64_t chunk_size() const { return chunk_size_; }
  std::size_t chunk_count() const;
  // The chunk files in order with their mapped lengths.
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> chunk_files() const;
  std::uint64_t free_bytes() const;

  // The size `add_chunk` picks for a request.
  static std::uint64_t grown_chunk_size(std::uint64_t chunk_size, std::uint64_t requested);

  // Test seams: replace the disk-block reservation, or make the next new chunk fail at its
  // sizing with the given errno. Call before the heap is used concurrently.
  void set_reserve_for_testing(ChunkReserveFn fn) { *reserve_fn_ = std::move(fn); }
  void fail_next_chunk_for_testing(int err) { fail_next_chunk_.store(err); }

 private:
  struct Chunk {
    std::filesystem::path path;
    std::shared_ptr<detail::HeapRegion> region;
  };

  EphemeralHeap(HeapDir dir, std::uint64_t chunk_size);
  std::expected<Chunk, IoError> create_chunk(std::size_t index, std::uint64_t size);
  // Hands a mapped chunk to the allocator; false when the allocator refuses the span.
  bool claim(const Chunk& chunk);
  // Unlinks a chunk's file; its mapping goes with the last reference to its region.
  static void unlink_chunk(const Chunk& chunk);

  HeapDir dir_;
  const std::uint64_t chunk_size_;
  // Shared with every region; set before concurrent use, then read only.
  std::shared_ptr<ChunkReserveFn> reserve_fn_;
  std::atomic<int> fail_next_chunk_{0};
  // Replaced by an empty state when the heap ends, so surviving handles cannot reach it.
  std::shared_ptr<detail::HeapAllocatorState> state_;
  mutable std::mutex grow_mu_;  // the grow lock
  std::vector<Chunk> chunks_;   // guarded by grow_mu_
};

}  // namespace tulv::storage
