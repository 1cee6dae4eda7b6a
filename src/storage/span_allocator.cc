/*
 * Keeps two indexes of the same free spans, one by address for finding neighbours to merge and one
 * by size for finding the smallest fit. Both change together through one insert and one erase
 * helper, which also keep the free byte count in step. Claiming memory seeds the indexes,
 * allocation takes a span out and puts the leftovers back, and freeing reinserts the block after
 * absorbing its neighbours.
 */
#include "storage/span_allocator.h"

namespace tulv::storage {
namespace {

// `to` must be a power of two, since the mask relies on it: 13 rounded to 8 gives 20 & ~7 = 16.
constexpr std::uintptr_t round_up(std::uintptr_t v, std::uintptr_t to) {
  return (v + to - 1) & ~(to - 1);
}
constexpr std::uintptr_t round_down(std::uintptr_t v, std::uintptr_t to) { return v & ~(to - 1); }

// Sizes are rounded to the granule; a request so large that rounding wraps fits nowhere.
std::optional<std::size_t> block_size(std::size_t size) {
  if (size > SIZE_MAX - SpanAllocator::kGranule) return std::nullopt;
  return round_up(size, SpanAllocator::kGranule);
}

}  // namespace

std::optional<std::span<std::byte>> SpanAllocator::claim(std::byte* base, std::size_t length) {
  auto start = reinterpret_cast<std::uintptr_t>(base);
  if (length > UINTPTR_MAX - start) return std::nullopt;
  std::uintptr_t begin = round_up(start, kGranule);
  std::uintptr_t end = round_down(start + length, kGranule);
  if (end <= begin || end - begin < kMinSpan) return std::nullopt;
  std::uint32_t id = next_region_++;
  regions_.emplace(begin, std::make_pair(end, id));
  insert_free(begin, end - begin, id);
  return std::span<std::byte>(reinterpret_cast<std::byte*>(begin), end - begin);
}

std::byte* SpanAllocator::allocate(std::size_t size, std::size_t alignment) {
  auto n = block_size(size);
  if (!n || size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  // Smallest spans first; with alignment up to the granule the first candidate always fits.
  for (auto it = by_size_.lower_bound({*n, 0}); it != by_size_.end(); ++it) {
    auto [span_size, addr] = *it;
    std::uintptr_t start = alignment <= kGranule ? addr : round_up(addr, alignment);
    // The first test catches an aligned start that wrapped past the top of the address space.
    // `span_size - *n` cannot underflow, as the search began at size n. For 20 bytes aligned to 64
    // in a 128-byte span at 0x1008, n is 24, start is 0x1040 and the gap of 56 is within 104; the
    // tail is then 48 bytes.
    if (start < addr || start - addr > span_size - *n) continue;
    auto node = by_addr_.find(addr);
    // Copied out before the erase destroys the node; both leftovers inherit it.
    std::uint32_t region = node->second.region;
    erase_free(node);
    if (start > addr) insert_free(addr, start - addr, region);
    std::size_t tail = span_size - (start - addr) - *n;
    if (tail > 0) insert_free(start + *n, tail, region);
    return reinterpret_cast<std::byte*>(start);
  }
  return nullptr;
}

void SpanAllocator::free(std::byte* block, std::size_t size, std::size_t /*alignment*/) {
  auto n = block_size(size);
  if (block == nullptr || size == 0 || !n) return;
  auto addr = reinterpret_cast<std::uintptr_t>(block);
  std::size_t length = *n;
  std::uint32_t region = region_of(addr);

  auto next = by_addr_.lower_bound(addr);
  if (next != by_addr_.end() && next->first == addr + length && next->second.region == region) {
    length += next->second.size;
    // Steps past the neighbour before erasing it, so that `next` stays valid and its predecessor
    // is the span before the freed block.
    next = std::next(next);
    erase_free(std::prev(next));
  }
  if (next != by_addr_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size == addr && prev->second.region == region) {
      addr = prev->first;
      length += prev->second.size;
      erase_free(prev);
    }
  }
  insert_free(addr, length, region);
}

std::size_t SpanAllocator::largest_free() const {
  return by_size_.empty() ? 0 : by_size_.rbegin()->first;
}

void SpanAllocator::insert_free(std::uintptr_t addr, std::size_t size, std::uint32_t region) {
  by_addr_.emplace(addr, FreeSpan{size, region});
  by_size_.emplace(size, addr);
  free_bytes_ += size;
}

void SpanAllocator::erase_free(std::map<std::uintptr_t, FreeSpan>::iterator it) {
  by_size_.erase({it->second.size, it->first});
  free_bytes_ -= it->second.size;
  by_addr_.erase(it);
}

std::uint32_t SpanAllocator::region_of(std::uintptr_t addr) const {
  auto it = regions_.upper_bound(addr);
  if (it == regions_.begin()) return UINT32_MAX;
  return std::prev(it)->second.second;
}

}  // namespace tulv::storage
