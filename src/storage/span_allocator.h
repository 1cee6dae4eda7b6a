#pragma once

// A general-purpose allocator over memory spans handed to it by its owner (the mapped chunks of
// an `EphemeralHeap`). Best fit: an allocation takes the smallest free span that holds it and
// returns the rest to the free lists; a freed block merges with free neighbours of the same
// claimed span. Its bookkeeping lives in ordinary process memory, never inside the spans, so a
// span's bytes are all usable and a stray write into a block cannot corrupt the free lists.
//
// Not thread-safe: the owner serialises every call (the heap's allocator lock). Exhaustion is a
// plain failure; the allocator never asks for more memory.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

namespace tulv::storage {

class SpanAllocator {
 public:
  // Named in the errors of a heap whose claims fail.
  static constexpr const char* kShortName = "spanalloc";
  // Every block starts and ends on this boundary; requests are rounded up to it.
  static constexpr std::size_t kGranule = 8;
  // Smaller spans are refused by `claim`: they could not hold a single useful block.
  static constexpr std::size_t kMinSpan = 64;

  SpanAllocator() = default;
  SpanAllocator(const SpanAllocator&) = delete;
  SpanAllocator& operator=(const SpanAllocator&) = delete;

  // Adopts the memory [base, base + length) as free. Returns the usable part (trimmed to the
  // granule) or none when it is below `kMinSpan`. Claimed spans must not overlap.
  std::optional<std::span<std::byte>> claim(std::byte* base, std::size_t length);

  // A block of at least `size` bytes (size > 0) whose address is a multiple of `alignment`
  // (a power of two), or nullptr when no free span holds it.
  std::byte* allocate(std::size_t size, std::size_t alignment);

  // Returns a block from `allocate` with the size and alignment it was asked with.
  void free(std::byte* block, std::size_t size, std::size_t alignment);

  std::size_t free_bytes() const { return free_bytes_; }
  std::size_t free_span_count() const { return by_addr_.size(); }
  // The largest block that one allocation could get now.
  std::size_t largest_free() const;

 private:
  struct FreeSpan {
    std::size_t size;
    std::uint32_t region;  // which claim it came from; spans of two claims never merge
  };

  void insert_free(std::uintptr_t addr, std::size_t size, std::uint32_t region);
  void erase_free(std::map<std::uintptr_t, FreeSpan>::iterator it);
  std::uint32_t region_of(std::uintptr_t addr) const;

  std::map<std::uintptr_t, FreeSpan> by_addr_;
  std::set<std::pair<std::size_t, std::uintptr_t>> by_size_;
  // Start address of each claimed region to its (end, id).
  std::map<std::uintptr_t, std::pair<std::uintptr_t, std::uint32_t>> regions_;
  std::uint32_t next_region_ = 0;
  std::size_t free_bytes_ = 0;
};

}  // namespace tulv::storage
