#pragma once

// A growable byte buffer whose storage is a block of an `EphemeralHeap`. It owns its block and
// returns it through its `HeapAllocator` when it goes, which does nothing once the heap is gone.
// It also holds the chunk its block lies in, so its bytes stay mapped, readable and writable
// within its capacity even after the heap has ended; growing it then fails.
//
// Capacity rules: 0 means no block; a non-zero capacity is at least 8; growth takes
// max(2 x capacity, needed). Only `from_slice` and `reserve` allocate; every other operation
// works within the capacity they provided and reports `false` when asked to go beyond it.
//
// Not synchronised: its owner serialises access (a node lock, a write-buffer entry lock).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "storage/ephemeral_heap.h"
#include "storage/io_error.h"

namespace tulv::storage {

// The text of a growth that found no block even after adding a chunk.
inline constexpr const char* kHeapOomText = "mmap heap OOM after grow";

class HeapVec {
 public:
  HeapVec() = default;
  HeapVec(HeapVec&& other) noexcept;
  HeapVec& operator=(HeapVec&& other) noexcept;
  HeapVec(const HeapVec&) = delete;
  HeapVec& operator=(const HeapVec&) = delete;
  ~HeapVec();

  // A buffer holding a copy of `bytes`; empty input allocates nothing.
  static std::expected<HeapVec, IoError> from_slice(EphemeralHeap& heap,
                                                    std::span<const std::uint8_t> bytes);

  // Makes the capacity at least `needed` (a total length, not an increment), adding a chunk
  // to the heap when no free block is large enough. On error the buffer is unchanged; a
  // capacity no chunk can hold (past the largest signed 64-bit value) and a heap that has ended
  // fail with `kHeapOomText` without growing the heap.
  std::expected<void, IoError> reserve(EphemeralHeap& heap, std::uint64_t needed);

  std::uint64_t size() const { return length_; }
  std::uint64_t capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }
  // The first byte; a non-null dangling value when the capacity is 0.
  const std::uint8_t* data() const { return data_; }

  // Shortens to `length` (the capacity stays); false when that is not shorter or equal.
  [[nodiscard]] bool truncate(std::uint64_t length);
  // Appends within the capacity.
  [[nodiscard]] bool append(std::span<const std::uint8_t> bytes);
  // Lengthens to `length` with zero bytes, within the capacity.
  [[nodiscard]] bool zero_fill_to(std::uint64_t length);
  // Overwrites [offset, offset + size of bytes) inside the current length.
  [[nodiscard]] bool overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // Writes `bytes` at `offset`: zeros fill any gap past the length, and the length grows to
  // cover the write. Needs capacity for offset + size of bytes.
  [[nodiscard]] bool write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // A copy of [offset, offset + size) clipped to the length, in ordinary memory.
  std::vector<std::uint8_t> copy_range(std::uint64_t offset, std::uint64_t size) const;
  std::vector<std::uint8_t> to_vector() const { return copy_range(0, length_); }

 private:
  static std::uint8_t* dangling() { return reinterpret_cast<std::uint8_t*>(1); }
  void release();

  std::uint8_t* data_ = dangling();
  HeapAllocator allocator_;
  // Keeps the chunk under `data_` mapped; null when the capacity is 0.
  std::shared_ptr<const detail::HeapRegion> region_;
  std::uint64_t capacity_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace tulv::storage
