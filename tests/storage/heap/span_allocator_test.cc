/*
 * Checks the allocator that hands out blocks from memory ranges claimed by its caller. Claims
 * become free spans, allocation carves blocks from them, and free merges a block with its free
 * neighbours. The caller passes the size again on release, and the vectors here must outlive the
 * blocks taken from them.
 */
#include "storage/span_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace tulv::storage {
namespace {

TEST(SpanAllocator, BestFitPicksSmallestSpanThatHolds) {
  std::vector<std::byte> mem(4096);
  SpanAllocator a;
  ASSERT_TRUE(a.claim(mem.data(), mem.size()));
  // Carve free holes of 64 and 256 bytes separated by live blocks.
  std::byte* h1 = a.allocate(256, 1);
  std::byte* keep1 = a.allocate(8, 1);
  std::byte* h2 = a.allocate(64, 1);
  std::byte* keep2 = a.allocate(8, 1);
  ASSERT_TRUE(h1 && keep1 && h2 && keep2);
  a.free(h1, 256, 1);
  a.free(h2, 64, 1);
  // Both holes can hold 40 bytes, and the 256-byte one comes first in memory; taking the 64-byte
  // one shows that size decides, not position. The small live blocks keep the holes from merging.
  EXPECT_EQ(a.allocate(40, 1), h2);
  EXPECT_EQ(a.allocate(200, 1), h1);
}

TEST(SpanAllocator, FreeCoalescesNeighboursBackToOneSpan) {
  std::vector<std::byte> mem(1024);
  SpanAllocator a;
  auto usable = a.claim(mem.data(), mem.size());
  ASSERT_TRUE(usable);
  std::size_t total = a.free_bytes();
  std::byte* x = a.allocate(100, 1);
  std::byte* y = a.allocate(100, 1);
  std::byte* z = a.allocate(100, 1);
  a.free(x, 100, 1);
  a.free(z, 100, 1);
  // The middle block goes last, so this one call must join the free spans on both sides.
  a.free(y, 100, 1);
  EXPECT_EQ(a.free_span_count(), 1u);
  EXPECT_EQ(a.free_bytes(), total);
  EXPECT_EQ(a.largest_free(), total);
}

TEST(SpanAllocator, SpansOfSeparateClaimsNeverMerge) {
  std::vector<std::byte> mem(2048);
  SpanAllocator a;
  // Two adjacent claims: a block must not straddle them.
  ASSERT_TRUE(a.claim(mem.data(), 1024));
  ASSERT_TRUE(a.claim(mem.data() + 1024, 1024));
  EXPECT_EQ(a.free_span_count(), 2u);
  // The claims are adjacent and hold 2048 bytes together, but each may be a separate mapping, so
  // 1500 bytes fit in neither.
  EXPECT_EQ(a.allocate(1500, 1), nullptr);
  EXPECT_NE(a.allocate(1000, 1), nullptr);
}

TEST(SpanAllocator, RefusesTinyClaimsAndExhaustionIsPlainFailure) {
  std::vector<std::byte> mem(256);
  SpanAllocator a;
  EXPECT_FALSE(a.claim(mem.data(), SpanAllocator::kMinSpan - 1));
  ASSERT_TRUE(a.claim(mem.data(), 256));
  EXPECT_EQ(a.allocate(512, 1), nullptr);
  // Rounding this size up to a multiple of 8 would wrap to 0, so it must be refused before that.
  EXPECT_EQ(a.allocate(SIZE_MAX, 1), nullptr);
  // The full 256 bytes can be handed out, so no part of the claim is lost to bookkeeping.
  EXPECT_NE(a.allocate(256, 1), nullptr);
  EXPECT_EQ(a.allocate(1, 1), nullptr);
}

TEST(SpanAllocator, HonoursLargerAlignment) {
  std::vector<std::byte> mem(8192);
  SpanAllocator a;
  // The offset of 8 keeps the claim's start off a 256-byte boundary when the vector has the usual
  // 16-byte alignment, so the allocator has to skip ahead.
  ASSERT_TRUE(a.claim(mem.data() + 8, 8000));
  std::byte* p = a.allocate(100, 256);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
}

// Random allocation and release never hand out overlapping blocks and give every byte back.
TEST(SpanAllocator, RandomWorkloadKeepsBlocksDisjointAndReturnsAllBytes) {
  const unsigned seed = 12345;
  std::mt19937 rng(seed);
  std::vector<std::byte> mem(1 << 20);
  SpanAllocator a;
  ASSERT_TRUE(a.claim(mem.data(), mem.size()));
  std::size_t total = a.free_bytes();
  std::map<std::uintptr_t, std::size_t> live;  // address -> rounded size
  for (int i = 0; i < 20000; ++i) {
    // About two steps in three allocate, so live blocks pile up and the range gets crowded.
    if (live.empty() || rng() % 3 != 0) {
      std::size_t size = 1 + rng() % 3000;
      std::byte* p = a.allocate(size, 1);
      // Running out of room is expected in this workload and is not a failure.
      if (p == nullptr) continue;
      auto addr = reinterpret_cast<std::uintptr_t>(p);
      // Blocks take multiples of 8 bytes, so 13 counts as 16; overlap is checked against the space
      // really taken.
      std::size_t rounded = (size + 7) & ~std::size_t{7};
      // The live blocks are already disjoint, so checking the nearest one on each side of the new
      // block is enough.
      auto next = live.lower_bound(addr);
      ASSERT_TRUE(next == live.end() || next->first >= addr + rounded) << "seed " << seed;
      if (next != live.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(prev->first + prev->second, addr) << "seed " << seed;
      }
      live.emplace(addr, rounded);
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      a.free(reinterpret_cast<std::byte*>(it->first), it->second, 1);
      live.erase(it);
    }
  }
  for (auto [addr, size] : live) a.free(reinterpret_cast<std::byte*>(addr), size, 1);
  EXPECT_EQ(a.free_bytes(), total);
  EXPECT_EQ(a.free_span_count(), 1u);
}

}  // namespace
}  // namespace tulv::storage
