// How much ordinary memory a large flush takes on top of the content. This executable replaces
// the global allocation functions with counting ones, so it holds nothing else.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "../test_dir.h"
#include "storage/write_wal.h"
#include "tulv/vcs.pb.h"

namespace {

// Bytes now held through the replaced operators, counted as the usable size of each block, so a
// little above the sizes asked for.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // Freeing sees only the pointer, so both sides count what malloc_usable_size reports; adding the
  // requested size here would let the total drift. fetch_add returns the old total, hence the
  // second addition.
  const auto live = g_live.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(p))) +
                    static_cast<std::int64_t>(::malloc_usable_size(p));
  auto peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this thread stores its total or another
  // has stored one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The size argument is ignored, because the count comes from the block itself.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace tulv::storage {
namespace {

using testing::TestDir;

// Sends the snapshot the way the inode layer's upload does: moved into the one file operation,
// which is moved into the one request that every attempt sends.
class RequestBuildingBackend : public WalBackend {
 public:
  std::expected<Seed, FsError> seed(std::uint64_t) override { return Seed{}; }
  std::expected<client::Oid, FsError> base_oid(std::uint64_t) override { return client::Oid(); }
  WalPinPtr pin(std::uint64_t) override { return nullptr; }
  std::expected<client::Oid, FsError> upload(std::uint64_t, WalSnapshot content,
                                             client::Attempts) override {
    vcs::Op op;
    op.mutable_modify_file()->set_path("big.bin");
    op.mutable_modify_file()->set_data(std::move(content));
    vcs::ApplyOpsRequest request;
    request.mutable_ops()->Add(std::move(op));
    // The attempts change one field of the same request, so repeating them needs no further copy
    // of the content.
    for (int attempt = 0; attempt < 3; ++attempt) request.set_expected_last_op_id(attempt);
    sent_bytes = request.ops(0).modify_file().data().size();
    peak_in_upload = g_peak.load();
    return client::Oid();
  }

  std::size_t sent_bytes = 0;
  std::int64_t peak_in_upload = 0;
};

TEST(FlushMemory, LargeFlushTakesAtMostOneCopyOfTheContent) {
  constexpr std::size_t kSize = 64u << 20;
  constexpr std::int64_t kSlack = 1 << 20;
  TestDir dir;
  auto heap = EphemeralHeap::open(dir / "wal", 128u << 20);
  ASSERT_TRUE(heap) << heap.error().to_string();
  WalConfig config;
  config.dir = dir / "wal";
  auto backend = std::make_shared<RequestBuildingBackend>();
  auto wal = WriteWal::create(std::move(*heap), config, backend);
  {
    // This vector is freed at the end of the scope, before the baseline is read.
    std::vector<std::uint8_t> content(kSize, 0x5a);
    ASSERT_TRUE(wal->write(1, 0, content));
  }

  const std::int64_t base = g_live.load();
  // Filling the buffer already pushed the peak at least 64 MiB up; without this reset that old
  // peak would be charged to the flush.
  g_peak.store(base);
  ASSERT_TRUE(wal->flush(1));
  const std::int64_t extra = g_peak.load() - base;
  EXPECT_EQ(backend->sent_bytes, kSize);
  // The lower bound shows that the counters see the copy at all. The upper bound is 64 MiB + 1 MiB
  // = 68157440 bytes, so a second copy, at 128 MiB, fails.
  EXPECT_GE(extra, static_cast<std::int64_t>(kSize));
  EXPECT_LE(extra, static_cast<std::int64_t>(kSize) + kSlack)
      << "a flush of " << kSize << " bytes took " << extra << " bytes of ordinary memory";
  EXPECT_LE(g_live.load() - base, kSlack) << "the snapshot outlived the flush";
}

}  // namespace
}  // namespace tulv::storage
