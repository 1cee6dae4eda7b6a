// Write-buffer throughput against plain memory: `WriteWal::write` of 4 KiB and 1 MiB pieces and
// a full read back, each next to a reference run that copies the same bytes into a
// std::vector with memcpy. Prints the ratio of each pair at the end.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "storage/temp_path.h"
#include "storage/write_wal.h"

namespace tulv::storage {
namespace {

// The file grows to this size, then starts over, so runs measure steady-state appends.
constexpr std::uint64_t kFileLimit = 64ull << 20;
// Half of `kFileLimit`, and small enough for the 32-bit length that `BM_WalReadBack` passes to
// `read`.
constexpr std::uint64_t kReadBackSize = 32ull << 20;

// Answers every request at once with an empty value and stores nothing, so no upload or download
// enters the measured times.
class NullBackend : public WalBackend {
 public:
  std::expected<Seed, FsError> seed(std::uint64_t) override { return Seed{}; }
  std::expected<client::Oid, FsError> base_oid(std::uint64_t) override { return client::Oid(); }
  WalPinPtr pin(std::uint64_t) override { return nullptr; }
  std::expected<client::Oid, FsError> upload(std::uint64_t, WalSnapshot,
                                             client::Attempts) override {
    return client::Oid();
  }
};

// Each call opens a heap in a newly named directory, so benchmarks do not share files. The log
// takes ownership of the heap, and its config names the same directory.
std::shared_ptr<WriteWal> make_wal() {
  auto dir = unique_temp_path("tulvfs-wal-bench");
  auto heap = EphemeralHeap::open(dir, 64ull << 20);
  if (!heap) {
    fmt::print(stderr, "cannot open heap in {}: {}\n", dir.string(), heap.error().to_string());
    std::abort();
  }
  WalConfig config;
  config.dir = dir;
  return WriteWal::create(std::move(*heap), config, std::make_shared<NullBackend>());
}

void BM_WalWrite(benchmark::State& state) {
  const auto piece_size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> piece(piece_size, 0x5a);
  auto wal = make_wal();
  std::uint64_t offset = 0;
  for (auto _ : state) {
    // Checked before the write, so the file never passes the limit. With 4 KiB pieces, 16384
    // writes fill 64 MiB and the next one starts over; with 1 MiB pieces it is 64. The removal is
    // kept out of the timing, and the offset must return to 0 along with it.
    if (offset + piece_size > kFileLimit) {
      state.PauseTiming();
      wal->remove(1);
      offset = 0;
      state.ResumeTiming();
    }
    auto n = wal->write(1, offset, piece);
    if (!n) state.SkipWithError(n.error().to_string().c_str());
    offset += piece_size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece_size));
}

void BM_VectorAppend(benchmark::State& state) {
  const auto piece_size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> piece(piece_size, 0x5a);
  std::vector<std::uint8_t> file;
  for (auto _ : state) {
    if (file.size() + piece_size > kFileLimit) {
      state.PauseTiming();
      // Assigning a new vector gives the memory back, where `clear` would keep the capacity. Each
      // round therefore pays for growth again, as the first one did.
      file = std::vector<std::uint8_t>();
      state.ResumeTiming();
    }
    std::size_t at = file.size();
    // `resize` zero-fills the new bytes and, when capacity runs out, moves the old ones; both
    // costs count towards the reference.
    file.resize(at + piece_size);
    std::memcpy(file.data() + at, piece.data(), piece_size);
    benchmark::DoNotOptimize(file.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece_size));
}

void BM_WalReadBack(benchmark::State& state) {
  auto wal = make_wal();
  std::vector<std::uint8_t> content(kReadBackSize, 0x33);
  // The file is filled once, before the loop, so only the reads are timed.
  if (!wal->write(1, 0, content)) state.SkipWithError("seeding write failed");
  for (auto _ : state) {
    auto back = wal->read(1, 0, static_cast<std::uint32_t>(kReadBackSize));
    benchmark::DoNotOptimize(back->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadBackSize));
}

void BM_VectorReadBack(benchmark::State& state) {
  std::vector<std::uint8_t> content(kReadBackSize, 0x33);
  for (auto _ : state) {
    // A new zero-filled buffer is allocated in every iteration, inside the timed part, so the
    // reference covers allocation as well as the copy.
    std::vector<std::uint8_t> back(content.size());
    std::memcpy(back.data(), content.data(), content.size());
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadBackSize));
}

// Each argument is a piece size in bytes and is appended to the name, giving for example
// "BM_WalWrite/4096".
BENCHMARK(BM_WalWrite)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_VectorAppend)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_WalReadBack);
BENCHMARK(BM_VectorReadBack);

// Throughput of each write-buffer case over a plain vector doing the same copying.
void print_ratios(const tulv::bench::RatioReporter& reporter) {
  // These strings must equal the registered names, argument suffix included; a changed `Arg` above
  // needs the same change here.
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_WalWrite/4096", "BM_VectorAppend/4096"},
      {"BM_WalWrite/1048576", "BM_VectorAppend/1048576"},
      {"BM_WalReadBack", "BM_VectorReadBack"},
  };
  for (auto [ours, reference] : pairs) reporter.print_ratio(ours, reference);
}

}  // namespace
}  // namespace tulv::storage

int main(int argc, char** argv) {
  tulv::bench::RatioReporter reporter;
  if (!tulv::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  // Must follow the run, since the reporter has results to compare only after the benchmarks have
  // reported to it.
  tulv::storage::print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
