/*
 * Exercises a heap made of memory-mapped chunk files and the byte buffers allocated from it.
 * Buffers reserve space through the heap, which first makes sure that disk blocks back the segment
 * and adds a chunk file when the present ones are too full. Failures are injected through the
 * heap's testing hooks, and the tests then check that the buffer, the chunk count and the
 * directory are as before. In the tests here the scratch directory is declared before the heap, so
 * the heap is destroyed first and can still clean up its files.
 */
#include "storage/ephemeral_heap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

#include "../test_dir.h"
#include "storage/heap_vec.h"
#include "util/log_capture.h"

namespace tulv::storage {
namespace {

namespace fs = std::filesystem;
using testing::TestDir;

// Small enough that a few allocations outgrow it, which lets the growth tests run on little data.
constexpr std::uint64_t kSmallChunk = 64 * 1024;

// Bytes step by 7 modulo 256, so pattern(3) is 1, 8, 15 and pattern(3, 9) is 9, 16, 23. As 7 is
// odd, values repeat only after 256 bytes, and shifted or zeroed content shows up in a comparison.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// A failed open is recorded as a test failure and yields null, since a helper that returns a value
// cannot use the ASSERT macros.
std::unique_ptr<EphemeralHeap> open_heap(const fs::path& dir, std::uint64_t chunk = kSmallChunk) {
  auto heap = EphemeralHeap::open(dir, chunk);
  EXPECT_TRUE(heap) << heap.error().to_string();
  return heap ? std::move(*heap) : nullptr;
}

TEST(EphemeralHeap, OpenEmptiesExistingDirectoryAndMapsFirstChunkOfChunkSize) {
  TestDir t;
  fs::create_directories(t / "heap/sub");
  std::ofstream(t / "heap/old.bin") << "stale";
  std::ofstream(t / "heap/sub/x") << "stale";
  auto heap = open_heap(t / "heap");
  std::vector<fs::path> names;
  for (auto& e : fs::directory_iterator(t / "heap")) names.push_back(e.path().filename());
  // Comparing the whole listing proves that the old file and the nested directory are gone, and
  // that nothing besides the first chunk was created.
  ASSERT_EQ(names, std::vector<fs::path>{"chunk_0.bin"});
  EXPECT_EQ(fs::file_size(t / "heap/chunk_0.bin"), kSmallChunk);
}

TEST(EphemeralHeap, ChunkTooSmallForAnyBlockIsRefusedAtOpen) {
  TestDir t;
  auto heap = EphemeralHeap::open(t / "heap", 16);
  ASSERT_FALSE(heap);
  EXPECT_EQ(heap.error().to_string(), "spanalloc: heap too small for metadata");
  // The refusal must not leave a chunk file behind.
  EXPECT_FALSE(fs::exists(t / "heap/chunk_0.bin"));
}

TEST(EphemeralHeap, GrownChunkSizeFollowsQuarterHeadroomRule) {
  struct Case {
    std::uint64_t chunk, request, want;
  };
  // The size is request + a quarter + 4 KiB, rounded up to a power of two and never below the
  // current chunk size. 100 MiB gives 125 MiB + 4 KiB, so 128 MiB. 1717983642 + 429495910 + 4096
  // is exactly 2 GiB, and one byte more moves on to 4 GiB. 100 KiB gives 129 KiB, so 256 KiB. The
  // largest request must saturate instead of wrapping to a small size.
  const Case cases[] = {
      {64ull << 20, 100ull << 20, 128ull << 20},
      {64ull << 20, 1, 64ull << 20},
      {kEphemeralChunkSize, 1717983642ull, kEphemeralChunkSize},
      {kEphemeralChunkSize, 1717983643ull, 4ull << 30},
      {kSmallChunk, 100 * 1024, 256 * 1024},
      {kSmallChunk, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EphemeralHeap::grown_chunk_size(c.chunk, c.request), c.want)
        << "chunk " << c.chunk << " request " << c.request;
  }
}

TEST(HeapVec, CapacityFollowsDoublingTable) {
  TestDir t;
  auto heap = open_heap(t / "heap");
  struct Case {
    std::uint64_t from, needed, want;
  };
  // A request within the capacity changes nothing. Otherwise the new capacity is the largest of
  // the request, twice the old capacity and 8: from 100, asking for 150 gives 200, while from 16,
  // asking for 100 gives 100.
  const Case cases[] = {{0, 5, 8},   {8, 9, 16}, {16, 100, 100}, {16, 16, 16},
                        {16, 3, 16}, {0, 0, 0},  {100, 150, 200}};
  for (const Case& c : cases) {
    HeapVec v;
    ASSERT_TRUE(v.reserve(*heap, c.from));
    ASSERT_EQ(v.capacity(), c.from < 8 && c.from > 0 ? 8 : c.from);
    ASSERT_TRUE(v.reserve(*heap, c.needed));
    EXPECT_EQ(v.capacity(), c.want) << "from " << c.from << " needed " << c.needed;
  }
}

TEST(HeapVec, FromSliceCopiesAndEmptyInputNeedsNoSpace) {
  TestDir t;
  auto heap = open_heap(t / "heap");
  // Takes every free byte of chunk 0, so that any allocation after it has to add a chunk and shows
  // in chunk_count.
  auto hog = HeapVec::from_slice(*heap, pattern(heap->free_bytes()));
  ASSERT_TRUE(hog);
  EXPECT_EQ(heap->free_bytes(), 0u);
  auto empty = HeapVec::from_slice(*heap, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->capacity(), 0u);
  // An empty buffer still has a non-null data pointer, although it owns no block.
  EXPECT_NE(empty->data(), nullptr);
  EXPECT_EQ(heap->chunk_count(), 1u);
  auto small = HeapVec::from_slice(*heap, pattern(3));
  ASSERT_TRUE(small);
  // Three bytes are raised to the minimum capacity of 8, and with chunk 0 full they land in a
  // second chunk.
  EXPECT_EQ(small->capacity(), 8u);
  EXPECT_EQ(small->to_vector(), pattern(3));
  EXPECT_EQ(heap->chunk_count(), 2u);
}

TEST(HeapVec, GrowthAcrossChunksKeepsContentAndNamesChunksInOrder) {
  TestDir t;
  auto heap = open_heap(t / "heap");
  HeapVec v;
  std::vector<std::uint8_t> expect;
  // Appending 40 KiB pieces outgrows chunk 0 and then chunk 1.
  for (int i = 0; i < 12; ++i) {
    auto piece = pattern(40 * 1024, static_cast<std::uint8_t>(i));
    // append does not grow the buffer, so room for the old and the new bytes together is reserved
    // first.
    ASSERT_TRUE(v.reserve(*heap, v.size() + piece.size()));
    ASSERT_TRUE(v.append(piece));
    expect.insert(expect.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(v.to_vector(), expect);
  auto files = heap->chunk_files();
  ASSERT_GE(files.size(), 3u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].first.filename(), fmt::format("chunk_{}.bin", i));
    // The size the heap reports for a chunk must be the real length of its file.
    EXPECT_EQ(fs::file_size(files[i].first), files[i].second);
  }
  EXPECT_EQ(files[0].second, kSmallChunk);
  // The first 40 KiB fit chunk 0. The second piece needs 80 KiB, which 64 KiB cannot hold, so
  // chunk 1 is sized for that request: 80 + 20 + 4 = 104 KiB, rounded to 128 KiB.
  EXPECT_EQ(files[1].second, EphemeralHeap::grown_chunk_size(kSmallChunk, 80 * 1024));
}

// A doubled capacity can exceed a chunk sized for the requested length alone (160 KiB doubled
// is 320 KiB, while 200 KiB + a quarter + 4 KiB rounds to 256 KiB); growth must still succeed.
TEST(HeapVec, DoublingBeyondRequestSizedChunkStillSucceeds) {
  TestDir t;
  auto heap = open_heap(t / "heap");
  auto v = HeapVec::from_slice(*heap, pattern(160 * 1024));
  ASSERT_TRUE(v) << v.error().to_string();
  auto grown = v->reserve(*heap, 200 * 1024);
  ASSERT_TRUE(grown) << grown.error().to_string();
  // Twice the old 160 KiB wins over the 200 KiB asked for.
  EXPECT_EQ(v->capacity(), 320u * 1024);
  EXPECT_EQ(v->to_vector(), pattern(160 * 1024));
}

TEST(HeapVec, PlainOperationsStayWithinCapacityAndClipCopies) {
  TestDir t;
  auto heap = open_heap(t / "heap");
  auto v = HeapVec::from_slice(*heap, pattern(10));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->append(pattern(1)));  // capacity 10 is full
  EXPECT_FALSE(v->zero_fill_to(11));
  // Writing 3 bytes at offset 8 would end at 11, past the length of 10; overwrite does not extend
  // the buffer.
  EXPECT_FALSE(v->overwrite(8, pattern(3)));
  // Truncating shortens the length only; the capacity stays at 10, so the zero fill below needs no
  // heap.
  ASSERT_TRUE(v->truncate(4));
  EXPECT_EQ(v->capacity(), 10u);
  ASSERT_TRUE(v->zero_fill_to(6));
  // The length is 6, so 100 bytes from offset 3 are clipped to 3: the kept byte 22, then two zeros
  // where the pattern's 29 and 36 stood before the truncation.
  EXPECT_EQ(v->copy_range(3, 100), (std::vector<std::uint8_t>{pattern(10)[3], 0, 0}));
  // A start at the end or beyond it gives an empty result, not an error.
  EXPECT_TRUE(v->copy_range(6, 5).empty());
  EXPECT_TRUE(v->copy_range(100, 5).empty());
}

// No chunk can hold a capacity past the largest signed 64-bit value: the heap's own text, and
// neither the buffer nor the heap changes.
TEST(HeapVec, ImpossibleReserveFailsClearlyAndLosesNothing) {
  TestDir t;
  auto heap = open_heap(t / "heap");
  auto v = HeapVec::from_slice(*heap, pattern(10));
  ASSERT_TRUE(v);
  // The first value past the signed limit, then the largest one, where doubling or rounding up
  // could wrap around.
  for (std::uint64_t needed : {std::uint64_t{INT64_MAX} + 1, std::uint64_t{UINT64_MAX}}) {
    auto grown = v->reserve(*heap, needed);
    ASSERT_FALSE(grown) << needed;
    EXPECT_EQ(grown.error().to_string(), "mmap heap OOM after grow") << needed;
    EXPECT_EQ(v->capacity(), 10u);
    EXPECT_EQ(v->to_vector(), pattern(10));
    EXPECT_EQ(heap->chunk_count(), 1u);
    // The request must be turned down before a chunk file is created for it.
    EXPECT_FALSE(fs::exists(t / "heap/chunk_1.bin"));
  }
}

// A chunk file that failed to be sized must not block the name for the next growth.
TEST(EphemeralHeap, FailedChunkIsRemovedAndNextGrowthReusesItsName) {
  TestDir t;
  auto heap = open_heap(t / "heap");
  // Applies to one chunk only, so the second add_chunk below runs normally.
  heap->fail_next_chunk_for_testing(ENOSPC);
  auto first = heap->add_chunk(1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(t / "heap/chunk_1.bin"));
  EXPECT_EQ(heap->chunk_count(), 1u);
  ASSERT_TRUE(heap->add_chunk(1));
  EXPECT_TRUE(fs::exists(t / "heap/chunk_1.bin"));
}

// With the disk full the reservation fails before any byte is stored through the mapping.
TEST(HeapVec, DiskFullIsAnIoErrorAndLeavesBufferUnchanged) {
  TestDir t;
  auto heap = open_heap(t / "heap", 4 << 20);
  auto v = HeapVec::from_slice(*heap, pattern(20));
  ASSERT_TRUE(v);
  // Installed after the 20-byte buffer exists, so that buffer's segment is already backed and only
  // the growth meets the full disk.
  heap->set_reserve_for_testing([](int, std::uint64_t, std::uint64_t) { return ENOSPC; });
  // Past the first segment, whose blocks were reserved by the first allocation.
  auto grown = v->reserve(*heap, 2 << 20);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().to_string(), "No space left on device (os error 28)");
  EXPECT_EQ(v->capacity(), 20u);
  EXPECT_EQ(v->to_vector(), pattern(20));
  // A disk error ends the reservation; it is not taken for a full chunk, which would add another
  // file to the same full disk.
  EXPECT_EQ(heap->chunk_count(), 1u);
}

TEST(EphemeralHeap, ReservesDiskBlocksUnderEveryHandedOutBlock) {
  TestDir t;
  auto heap = open_heap(t / "heap", 4 << 20);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reserved;
  heap->set_reserve_for_testing([&](int, std::uint64_t off, std::uint64_t len) {
    reserved.emplace_back(off, len);
    return 0;
  });
  auto a = HeapVec::from_slice(*heap, pattern(1000));
  // This block starts in the first segment behind the 1000 bytes and ends near offset 2098152,
  // just past 2 MiB. It therefore needs segments two and three, and leaves the fourth unreserved.
  auto b = HeapVec::from_slice(*heap, pattern(2 << 20));
  ASSERT_TRUE(a && b);
  // Segments of 1 MiB: the first covers both small and large starts, each reserved once.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
      {0, 1 << 20}, {1 << 20, 1 << 20}, {2 << 20, 1 << 20}};
  EXPECT_EQ(reserved, want);
}

// Fails the way fallocate does, with -1 and errno set, which makes reserve_chunk_blocks take its
// fallback of writing zeros.
int unsupported_fallocate(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}

// Where the file system cannot allocate, zeros written once give the segment its disk blocks.
TEST(EphemeralHeap, UnsupportedFallocateWritesZerosOverTheSegmentOnce) {
  TestDir t;
  auto heap = open_heap(t / "heap", 4 << 20);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reserved;
  int fd = -1;
  heap->set_reserve_for_testing([&](int chunk_fd, std::uint64_t off, std::uint64_t len) {
    fd = chunk_fd;
    reserved.emplace_back(off, len);
    // Runs the real reservation with only the system call replaced, so the fallback writes to the
    // actual chunk file.
    return reserve_chunk_blocks(chunk_fd, off, len, unsupported_fallocate);
  });
  auto a = HeapVec::from_slice(*heap, pattern(1000));
  auto b = HeapVec::from_slice(*heap, pattern(1000, 3));
  ASSERT_TRUE(a && b);
  // The second buffer lies in the same segment and must not reserve it again, since a second round
  // of zeros would wipe the first buffer.
  EXPECT_EQ(reserved, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1 << 20}}));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // st_blocks counts units of 512 bytes. A file that was only extended may be sparse, so at least
  // 2048 units show that the zeros really took up disk space.
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{1} << 20);
  // The zeros went down before the blocks were handed out, never over their bytes.
  EXPECT_EQ(a->to_vector(), pattern(1000));
  EXPECT_EQ(b->to_vector(), pattern(1000, 3));
}

// With the disk full the zeros cannot be written: an I/O error, not a later SIGBUS.
TEST(EphemeralHeap, UnsupportedFallocateOnFullDiskIsNoSpaceError) {
  TestDir t;
  auto heap = open_heap(t / "heap", 4 << 20);
  // On Linux each write to this device fails with ENOSPC, which imitates a full disk without
  // filling one.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  heap->set_reserve_for_testing([&](int, std::uint64_t off, std::uint64_t len) {
    return reserve_chunk_blocks(full, off, len, unsupported_fallocate);
  });
  auto v = HeapVec::from_slice(*heap, pattern(1000));
  ::close(full);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "No space left on device (os error 28)");
  // The block picked for the failed allocation must go back, leaving the whole 4 MiB free.
  EXPECT_EQ(heap->free_bytes(), std::uint64_t{4} << 20);
}

// Probes a page without touching its memory: msync fails when the range is not mapped. It demands
// a page-aligned address, hence the rounding down.
bool mapped(const void* p) {
  void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) &
                                       ~static_cast<std::uintptr_t>(::getpagesize() - 1));
  return ::msync(page, 1, MS_ASYNC) == 0;
}

// A buffer that outlives its heap keeps its bytes mapped; its release returns nothing to any
// allocator and takes the last mapping of its chunk with it.
TEST(EphemeralHeap, DropDeletesChunksAndDirectoryAndOrphanBuffersAreInert) {
  TestDir t;
  auto heap = open_heap(t / "heap");
  auto v = HeapVec::from_slice(*heap, pattern(100));
  ASSERT_TRUE(v);
  ASSERT_TRUE(heap->add_chunk(1));
  // Kept beyond the heap's lifetime to check that allocating through it then fails instead of
  // reaching a destroyed heap.
  HeapAllocator handle = heap->allocator();
  heap.reset();
  EXPECT_FALSE(fs::exists(t / "heap"));
  auto failed = handle.allocate(16, 1);
  ASSERT_FALSE(failed);
  // The flag tells a heap that no longer exists from one that has merely run out of space.
  EXPECT_TRUE(failed.error().gone);

  HeapVec orphan = std::move(*v);
  const std::uint8_t* bytes = orphan.data();
  // The chunk's file is already deleted, but on Linux a mapping keeps the contents until it is
  // unmapped.
  ASSERT_TRUE(mapped(bytes));
  EXPECT_EQ(orphan.to_vector(), pattern(100));
  ASSERT_TRUE(orphan.overwrite(0, pattern(3, 9)));
  EXPECT_EQ(orphan.copy_range(0, 3), pattern(3, 9));

  // A live heap, possibly at the same addresses, is not handed the orphan's block.
  auto other = open_heap(t / "other");
  const std::uint64_t free_before = other->free_bytes();
  orphan = HeapVec();
  // If the orphan's block were returned to this heap, the free count would rise and the heap could
  // hand out memory it does not own.
  EXPECT_EQ(other->free_bytes(), free_before);
  EXPECT_EQ(orphan.capacity(), 0u);
  // Only the address is used here; reading through the pointer after the release would fault.
  EXPECT_FALSE(mapped(bytes));
}

TEST(EphemeralHeap, DropKeepsDirectoryHoldingForeignFile) {
  TestDir t;
  auto heap = open_heap(t / "heap");
  std::ofstream(t / "heap/foreign.txt") << "x";
  heap.reset();
  // The heap removes its own chunks but must not delete the directory while something else is in
  // it.
  EXPECT_TRUE(fs::exists(t / "heap/foreign.txt"));
  EXPECT_FALSE(fs::exists(t / "heap/chunk_0.bin"));
}

TEST(EphemeralHeap, SecondHeapOnHeldDirectoryUsesFallbackAndLeavesFirstIntact) {
  TestDir t;
  auto first = open_heap(t / "shared");
  auto v = HeapVec::from_slice(*first, pattern(64));
  ASSERT_TRUE(v);
  // Without a fallback the held directory is an error, and the attempt must not empty it as a
  // normal open would.
  auto refused = EphemeralHeap::open(t / "shared", kSmallChunk);
  ASSERT_FALSE(refused);
  // Created before the next open, so that it catches the warning logged during it.
  log::CaptureSink sink;
  auto second = EphemeralHeap::open(t / "shared", kSmallChunk, [&] { return t / "fallback"; });
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ((*second)->directory(), t / "fallback");
  auto warnings = sink.with_message(
      "heap directory is held by another instance; using a fresh temporary directory");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].field_text("fallback"), (t / "fallback").string());
  EXPECT_TRUE(fs::exists(t / "shared/chunk_0.bin"));
  EXPECT_EQ(v->to_vector(), pattern(64));
  // Once the first lets go the directory is free again.
  first.reset();
  *v = HeapVec();
  auto third = EphemeralHeap::open(t / "shared", kSmallChunk);
  EXPECT_TRUE(third);
}

TEST(EphemeralHeap, ConcurrentBuffersGrowWithoutLosingBytes) {
  TestDir t;
  auto heap = open_heap(t / "heap");
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<char> ok(kThreads, 0);  // not vector<bool>: threads write neighbouring slots
  // Threads share only the heap; each has its own buffers, since the test is about the heap's
  // locking.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      HeapVec v;
      std::vector<std::uint8_t> expect;
      for (int round = 0; round < 50; ++round) {
        // Sizes run from 1000 to 2813 bytes, 95325 per thread, so even one thread outgrows the 64
        // KiB chunk. Seeds run from 0 to 199, different for each thread and round, so bytes from
        // another buffer would be noticed.
        auto piece = pattern(1000 + round * 37, static_cast<std::uint8_t>(i * 50 + round));
        // Returning early leaves this thread's slot at 0, which the main thread reports as a
        // failure.
        if (!v.reserve(*heap, v.size() + piece.size()) || !v.append(piece)) return;
        expect.insert(expect.end(), piece.begin(), piece.end());
        // Released at the end of each round, which mixes frees from several threads in with the
        // growth.
        HeapVec scratch;
        if (!scratch.reserve(*heap, 500)) return;
      }
      ok[i] = v.to_vector() == expect;
    });
  }
  // Joining first makes the slots safe to read without a lock.
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]) << "thread " << i;
}

}  // namespace
}  // namespace tulv::storage
