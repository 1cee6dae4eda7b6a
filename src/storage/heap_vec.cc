#include "storage/heap_vec.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tulv::storage {
namespace {

constexpr std::uint64_t kMinCapacity = 8;
constexpr std::size_t kAlignment = 1;

// One allocation, then one growth of the heap and a second try. The new chunk is sized for the
// block being allocated: sized for the caller's length alone it could be smaller than a doubled
// capacity, and the second try would fail with space still to be had. An I/O error of the
// reservation is final: growing the heap would need the same disk. So is a heap that has ended,
// and a capacity past the largest signed 64-bit value, which no chunk can hold.
std::expected<HeapBlock, IoError> allocate_or_grow(EphemeralHeap& heap,
                                                   const HeapAllocator& allocator,
                                                   std::uint64_t capacity) {
  const auto out_of_memory = [] { return std::unexpected(IoError::other(kHeapOomText)); };
  if (capacity > static_cast<std::uint64_t>(INT64_MAX)) return out_of_memory();
  auto block = allocator.allocate_block(capacity, kAlignment);
  if (block) return std::move(*block);
  if (block.error().io) return std::unexpected(*block.error().io);
  if (block.error().gone) return out_of_memory();
  if (auto grown = heap.add_chunk(capacity); !grown) return std::unexpected(grown.error());
  block = allocator.allocate_block(capacity, kAlignment);
  if (block) return std::move(*block);
  if (block.error().io) return std::unexpected(*block.error().io);
  return out_of_memory();
}

}  // namespace

HeapVec::HeapVec(HeapVec&& other) noexcept
    : data_(std::exchange(other.data_, dangling())),
      allocator_(std::move(other.allocator_)),
      region_(std::move(other.region_)),
      capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)) {}

HeapVec& HeapVec::operator=(HeapVec&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, dangling());
    allocator_ = std::move(other.allocator_);
    region_ = std::move(other.region_);
    capacity_ = std::exchange(other.capacity_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

HeapVec::~HeapVec() { release(); }

void HeapVec::release() {
  if (capacity_ != 0) {
    allocator_.deallocate(reinterpret_cast<std::byte*>(data_), capacity_, kAlignment);
  }
  // After the block went back: the last block of an ended heap's chunk unmaps it here.
  region_.reset();
  data_ = dangling();
  capacity_ = 0;
  length_ = 0;
}

std::expected<HeapVec, IoError> HeapVec::from_slice(EphemeralHeap& heap,
                                                    std::span<const std::uint8_t> bytes) {
  HeapVec vec;
  vec.allocator_ = heap.allocator();
  if (bytes.empty()) return vec;
  std::uint64_t capacity = std::max<std::uint64_t>(bytes.size(), kMinCapacity);
  auto block = allocate_or_grow(heap, vec.allocator_, capacity);
  if (!block) return std::unexpected(block.error());
  vec.data_ = reinterpret_cast<std::uint8_t*>(block->data);
  vec.region_ = std::move(block->region);
  vec.capacity_ = capacity;
  std::memcpy(vec.data_, bytes.data(), bytes.size());
  vec.length_ = bytes.size();
  return vec;
}

std::expected<void, IoError> HeapVec::reserve(EphemeralHeap& heap, std::uint64_t needed) {
  if (needed <= capacity_) return {};
  if (capacity_ == 0) allocator_ = heap.allocator();
  std::uint64_t doubled = capacity_ > UINT64_MAX / 2 ? UINT64_MAX : 2 * capacity_;
  std::uint64_t capacity = std::max({doubled, needed, kMinCapacity});
  auto block = allocate_or_grow(heap, allocator_, capacity);
  if (!block) return std::unexpected(block.error());
  auto* fresh = reinterpret_cast<std::uint8_t*>(block->data);
  if (length_ > 0) std::memcpy(fresh, data_, length_);
  if (capacity_ != 0) {
    allocator_.deallocate(reinterpret_cast<std::byte*>(data_), capacity_, kAlignment);
  }
  data_ = fresh;
  region_ = std::move(block->region);
  capacity_ = capacity;
  return {};
}

bool HeapVec::truncate(std::uint64_t length) {
  if (length > length_) return false;
  length_ = length;
  return true;
}

bool HeapVec::append(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > capacity_ - length_) return false;
  if (!bytes.empty()) std::memcpy(data_ + length_, bytes.data(), bytes.size());
  length_ += bytes.size();
  return true;
}

bool HeapVec::zero_fill_to(std::uint64_t length) {
  if (length > capacity_) return false;
  if (length > length_) std::memset(data_ + length_, 0, length - length_);
  length_ = std::max(length_, length);
  return true;
}

bool HeapVec::overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (offset > length_ || bytes.size() > length_ - offset) return false;
  if (!bytes.empty()) std::memcpy(data_ + offset, bytes.data(), bytes.size());
  return true;
}

bool HeapVec::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (offset > capacity_ || bytes.size() > capacity_ - offset) return false;
  if (offset >= length_) return zero_fill_to(offset) && append(bytes);
  std::uint64_t end = offset + bytes.size();
  if (end > length_ && !zero_fill_to(end)) return false;
  return overwrite(offset, bytes);
}

std::vector<std::uint8_t> HeapVec::copy_range(std::uint64_t offset, std::uint64_t size) const {
  std::uint64_t start = std::min(offset, length_);
  std::uint64_t end = start + std::min(size, length_ - start);
  return std::vector<std::uint8_t>(data_ + start, data_ + end);
}

}  // namespace tulv::storage
