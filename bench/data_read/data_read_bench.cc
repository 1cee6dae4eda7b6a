// Warm `TulvData::read_blob` (the blob already in the "blobs" cache) of 4 KiB and 4 MiB ranges,
// against copying the same bytes out of a `std::vector` in the same run. Prints each pair's
// throughput ratio (read_blob / vector copy; 1.0 means the cache path adds nothing).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "data/core_options.h"
#include "data/tulv_data.h"

namespace {

using tulv::client::Oid;

constexpr std::uint64_t kBlobSize = 16u << 20;
constexpr std::uint64_t kSmall = 4u << 10;
constexpr std::uint64_t kLarge = 4u << 20;

struct World {
  World() {
    std::vector<char> bytes(kBlobSize);
    std::uint32_t x = 12345;
    for (auto& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    reference = bytes;
    tulv::data::CoreOptions options = tulv::data::CoreOptions::defaults();
    options.memory_cache.value = tulv::data::MemoryCacheConfig::Explicit{256u << 20};
    auto made = tulv::data::TulvData::create(options);
    if (!made) throw std::runtime_error(made.error().to_string());
    data = *made;
    blob = tulv::client::blob_oid(std::string_view(bytes.data(), bytes.size()));
    data->blobs()->insert(blob, std::make_shared<const std::string>(bytes.begin(), bytes.end()));
  }

  // The reference: the same window copied into a fresh buffer the caller owns.
  std::string vector_copy(std::uint64_t offset, std::uint64_t length) const {
    return std::string(reference.data() + offset, length);
  }
  std::string read(std::uint64_t offset, std::uint64_t length) const {
    auto got = data->read_blob("acme", "bench", blob, offset, length);
    if (!got) throw std::runtime_error(got.error().to_string());
    return std::move(*got);
  }

  std::vector<char> reference;
  std::shared_ptr<tulv::data::TulvData> data;
  Oid blob;
};

World& world() {
  static World* w = new World();
  return *w;
}

// Offsets walk through the blob so that every read touches bytes the previous one did not.
std::uint64_t offset_of(std::int64_t i, std::uint64_t length) {
  return (static_cast<std::uint64_t>(i) * length) % (kBlobSize - length + 1);
}

template <bool kCache>
void BM_Read(benchmark::State& state) {
  const auto length = static_cast<std::uint64_t>(state.range(0));
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::uint64_t offset = offset_of(i++, length);
    std::string out = kCache ? world().read(offset, length) : world().vector_copy(offset, length);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
}

BENCHMARK(BM_Read<false>)->Name("VectorCopy")->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Read<true>)->Name("ReadBlobWarm")->Arg(kSmall)->Arg(kLarge);

// The two sides run alternately, batch by batch, and compare by their medians, so that the load
// of a shared machine weighs on both alike.
double interleaved_ratio(std::uint64_t length, int batch, int samples) {
  auto time = [&](bool cache) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) {
      const std::uint64_t offset = offset_of(i, length);
      std::string out = cache ? world().read(offset, length) : world().vector_copy(offset, length);
      benchmark::DoNotOptimize(out.data());
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
        .count();
  };
  std::vector<double> copy_ns;
  std::vector<double> read_ns;
  for (int s = 0; s < samples; ++s) {
    copy_ns.push_back(time(false));
    read_ns.push_back(time(true));
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  return median(copy_ns) / median(read_ns);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();
  benchmark::RunSpecifiedBenchmarks();
  const double small = interleaved_ratio(kSmall, 2000, 21);
  const double large = interleaved_ratio(kLarge, 8, 21);
  fmt::print("\nthroughput ratio, warm read_blob / std::vector copy:\n");
  fmt::print("  4 KiB ranges : {:.3f}\n", small);
  fmt::print("  4 MiB ranges : {:.3f}\n", large);
  benchmark::Shutdown();
  return 0;
}
