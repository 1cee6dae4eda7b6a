#include "storage/ephemeral_heap.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tulv::storage {
namespace fs = std::filesystem;
namespace detail {

HeapRegion::~HeapRegion() {
  if (base != nullptr) ::munmap(base, length);
  if (fd >= 0) ::close(fd);
}

std::expected<void, IoError> HeapRegion::reserve(const std::byte* block, std::uint64_t size) {
  if (size == 0 || reserve_fn == nullptr || !*reserve_fn) return {};
  std::uint64_t offset = static_cast<std::uint64_t>(block - base);
  std::uint64_t first = offset / kSegment;
  std::uint64_t last = (offset + size - 1) / kSegment;
  for (std::uint64_t s = first; s <= last; ++s) {
    if (reserved[s].load(std::memory_order_acquire)) continue;
    // A reservation may write zeros, which must not land on bytes a block of another caller
    // already holds: one reservation at a time, and each segment only once.
    std::lock_guard lock(reserve_mu);
    if (reserved[s].load(std::memory_order_relaxed)) continue;
    std::uint64_t start = s * kSegment;
    std::uint64_t len = std::min(kSegment, length - start);
    if (int err = (*reserve_fn)(fd, start, len); err != 0) return std::unexpected(IoError::os(err));
    reserved[s].store(true, std::memory_order_release);
  }
  return {};
}

std::shared_ptr<HeapRegion> HeapAllocatorState::region_for(const std::byte* p) const {
  for (const auto& r : regions) {
    if (p >= r->base && p < r->base + r->length) return r;
  }
  return nullptr;
}

}  // namespace detail

namespace {

// Writes zeros over [offset, offset + length): a file system that cannot allocate still has to
// find the blocks for them, so a full disk fails here rather than under the mapping.
int write_zeros(int fd, std::uint64_t offset, std::uint64_t length) {
  static constexpr std::size_t kPiece = 64 * 1024;
  // Plain zeroed storage: no destructor that an exiting process could run under a writer.
  static constexpr char zeros[kPiece] = {};
  while (length > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece));
    ssize_t written = ::pwrite(fd, zeros, n, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write leaves the rest to the next round, which reports why it stopped.
    offset += static_cast<std::uint64_t>(written);
    length -= static_cast<std::uint64_t>(written);
  }
  return 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t next_power_of_two(std::uint64_t v) {
  if (v <= 1) return 1;
  if (v > (1ULL << 63)) return UINT64_MAX;
  return std::uint64_t{1} << (64 - __builtin_clzll(v - 1));
}

}  // namespace

int reserve_chunk_blocks(int fd, std::uint64_t offset, std::uint64_t length,
                         FallocateFn fallocate_fn) {
  if (fallocate_fn == nullptr) fallocate_fn = ::fallocate;
  int rc;
  do {
    rc = fallocate_fn(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  if (errno == EOPNOTSUPP) return write_zeros(fd, offset, length);
  return errno;
}

std::uint64_t EphemeralHeap::grown_chunk_size(std::uint64_t chunk_size, std::uint64_t requested) {
  std::uint64_t want = saturating_add(saturating_add(requested, requested / 4), 4096);
  return std::max(chunk_size, next_power_of_two(want));
}

EphemeralHeap::EphemeralHeap(HeapDir dir, std::uint64_t chunk_size)
    : dir_(std::move(dir)),
      chunk_size_(chunk_size),
      reserve_fn_(
          std::make_shared<ChunkReserveFn>([](int fd, std::uint64_t offset, std::uint64_t length) {
            return reserve_chunk_blocks(fd, offset, length);
          })),
      state_(std::make_shared<detail::HeapAllocatorState>()) {}

std::expected<std::unique_ptr<EphemeralHeap>, IoError> EphemeralHeap::open(
    const fs::path& dir, std::uint64_t chunk_size, const HeapDirFallback& fallback) {
  auto claimed = HeapDir::claim(dir, fallback);
  if (!claimed) return std::unexpected(claimed.error());
  std::unique_ptr<EphemeralHeap> heap(new EphemeralHeap(std::move(*claimed), chunk_size));
  auto chunk = heap->create_chunk(0, chunk_size);
  if (!chunk) return std::unexpected(chunk.error());
  if (!heap->claim(*chunk)) {
    unlink_chunk(*chunk);
    return std::unexpected(
        IoError::other(fmt::format("{}: heap too small for metadata", SpanAllocator::kShortName)));
  }
  std::lock_guard grow(heap->grow_mu_);
  heap->chunks_.push_back(std::move(*chunk));
  return heap;
}

EphemeralHeap::~EphemeralHeap() {
  // From here on no handle can upgrade: allocation through a surviving buffer fails and its
  // release does nothing. Chunks without surviving blocks are unmapped as the old state and the
  // chunk list let go of them; the others stay mapped, unlinked, until their last block goes.
  std::exchange(state_, std::make_shared<detail::HeapAllocatorState>()).reset();
  std::lock_guard grow(grow_mu_);
  for (const Chunk& chunk : chunks_) unlink_chunk(chunk);
  chunks_.clear();
  // Not recursive: a file that is not ours keeps the directory, and nothing is reported.
  ::rmdir(dir_.path().c_str());
}

std::expected<void, IoError> EphemeralHeap::add_chunk(std::uint64_t requested) {
  std::lock_guard grow(grow_mu_);
  std::uint64_t size = grown_chunk_size(chunk_size_, requested);
  auto chunk = create_chunk(chunks_.size(), size);
  if (!chunk) return std::unexpected(chunk.error());
  if (!claim(*chunk)) {
    unlink_chunk(*chunk);
    return std::unexpected(
        IoError::other(fmt::format("{}: failed to claim new chunk", SpanAllocator::kShortName)));
  }
  chunks_.push_back(std::move(*chunk));
  return {};
}

std::expected<EphemeralHeap::Chunk, IoError> EphemeralHeap::create_chunk(std::size_t index,
                                                                         std::uint64_t size) {
  Chunk chunk;
  chunk.path = dir_.path() / fmt::format("chunk_{}.bin", index);
  chunk.region = std::make_shared<detail::HeapRegion>();
  detail::HeapRegion& region = *chunk.region;
  region.fd = ::open(chunk.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (region.fd < 0) return std::unexpected(IoError::last_os());

  // A file left behind by a failed size or map would make every later growth fail on the same
  // name, so it goes at once (the region closes the descriptor).
  auto fail = [&](int err) {
    ::unlink(chunk.path.c_str());
    return std::unexpected(IoError::os(err));
  };
  if (int injected = fail_next_chunk_.exchange(0); injected != 0) return fail(injected);
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return fail(EFBIG);
  int rc;
  do {
    rc = ::ftruncate(region.fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errno);
  struct stat st {};
  if (::fstat(region.fd, &st) != 0) return fail(errno);
  const std::uint64_t length = std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), 1);
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, region.fd, 0);
  if (base == MAP_FAILED) return fail(errno);
  region.base = static_cast<std::byte*>(base);
  region.length = length;
  const std::uint64_t segments =
      (length + detail::HeapRegion::kSegment - 1) / detail::HeapRegion::kSegment;
  region.reserved = std::make_unique<std::atomic<bool>[]>(segments);
  region.reserve_fn = reserve_fn_;
  return chunk;
}

bool EphemeralHeap::claim(const Chunk& chunk) {
  std::lock_guard alloc(state_->mu);
  if (!state_->spans.claim(chunk.region->base, chunk.region->length)) return false;
  state_->regions.push_back(chunk.region);
  return true;
}

void EphemeralHeap::unlink_chunk(const Chunk& chunk) { ::unlink(chunk.path.c_str()); }

HeapAllocator EphemeralHeap::allocator() const { return HeapAllocator(state_); }

std::size_t EphemeralHeap::chunk_count() const {
  std::lock_guard grow(grow_mu_);
  return chunks_.size();
}

std::vector<std::pair<fs::path, std::uint64_t>> EphemeralHeap::chunk_files() const {
  std::lock_guard grow(grow_mu_);
  std::vector<std::pair<fs::path, std::uint64_t>> out;
  for (const Chunk& c : chunks_) out.emplace_back(c.path, c.region->length);
  return out;
}

std::uint64_t EphemeralHeap::free_bytes() const {
  std::lock_guard alloc(state_->mu);
  return state_->spans.free_bytes();
}

std::expected<std::byte*, HeapAllocFailure> HeapAllocator::allocate(std::size_t size,
                                                                    std::size_t alignment) const {
  auto block = allocate_block(size, alignment);
  if (!block) return std::unexpected(std::move(block.error()));
  return block->data;
}

std::expected<HeapBlock, HeapAllocFailure> HeapAllocator::allocate_block(
    std::size_t size, std::size_t alignment) const {
  auto state = state_.lock();
  if (!state) return std::unexpected(HeapAllocFailure{.io = std::nullopt, .gone = true});
  if (size == 0)
    return HeapBlock{reinterpret_cast<std::byte*>(alignment == 0 ? 1 : alignment), nullptr};
  std::byte* block;
  std::shared_ptr<detail::HeapRegion> region;
  {
    std::lock_guard alloc(state->mu);
    block = state->spans.allocate(size, alignment);
    if (block == nullptr) return std::unexpected(HeapAllocFailure{});
    region = state->region_for(block);
  }
  if (region) {
    if (auto reserved = region->reserve(block, size); !reserved) {
      std::lock_guard alloc(state->mu);
      state->spans.free(block, size, alignment);
      return std::unexpected(HeapAllocFailure{.io = reserved.error()});
    }
  }
  return HeapBlock{block, std::move(region)};
}

void HeapAllocator::deallocate(std::byte* block, std::size_t size, std::size_t alignment) const {
  if (size == 0) return;
  auto state = state_.lock();
  if (!state) return;
  std::lock_guard alloc(state->mu);
  state->spans.free(block, size, alignment);
}

}  // namespace tulv::storage
