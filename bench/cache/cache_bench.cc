// Hits of the hybrid cache against plain references measured in the same run:
//  - memory-part hits on 4 KiB and 1 MiB values, 1 and 8 threads, against one mutex-guarded
//    std::unordered_map of shared pointers (the same hash);
//  - disk-part hits on 1 MiB values against pread of the same bytes from one open file, and
//    from the cache's own entry files.
// Prints one "ratio" line per pair: our throughput divided by the reference's (above 1 is
// faster), and the 8-thread over 1-thread scaling of each side.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "data/cache/cache_builders.h"
#include "data/cache/weighers.h"

namespace {

using tulv::client::Oid;
using tulv::data::BlobCache;
using tulv::data::CacheKeyHash;
using tulv::data::CacheSizes;
using Value = std::shared_ptr<const std::string>;

constexpr int kGetsPerIteration = 64;

Oid key_of(std::uint64_t i) {
  Oid::Bytes b{};
  // Spread like a digest: object ids are uniform, so mix the index over all bytes.
  std::uint64_t x = i * 0x9e3779b97f4a7c15ULL + 1;
  for (auto& byte : b) {
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL;
    byte = static_cast<std::uint8_t>(x >> 56);
  }
  return Oid(b);
}

// The reference: one map behind one mutex.
class MutexMap {
 public:
  void insert(const Oid& k, Value v) {
    std::lock_guard g(mu_);
    map_[k] = std::move(v);
  }
  Value get(const Oid& k) {
    std::lock_guard g(mu_);
    auto it = map_.find(k);
    return it == map_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<Oid, Value, CacheKeyHash<Oid>> map_;  // guarded by mu_
};

struct MemoryData {
  std::vector<Oid> keys;
  std::shared_ptr<BlobCache> cache;
  MutexMap map;

  MemoryData(std::size_t count, std::size_t value_size) {
    auto opened = tulv::data::build_blob_cache(
        CacheSizes{std::uint64_t{count} * value_size * 2, std::nullopt, 0, {}}, nullptr);
    cache = *opened;
    for (std::size_t i = 0; i < count; ++i) {
      keys.push_back(key_of(i));
      auto v = std::make_shared<const std::string>(value_size, static_cast<char>('a' + i % 26));
      cache->insert(keys.back(), v);
      map.insert(keys.back(), v);
    }
  }
};

MemoryData& small_values() {
  static MemoryData data(4096, 4096);
  return data;
}
MemoryData& large_values() {
  static MemoryData data(64, 1 << 20);
  return data;
}

std::uint64_t next(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

template <class Get>
void run_gets(benchmark::State& state, const std::vector<Oid>& keys, Get get) {
  std::uint64_t rng = 0x1234567 + static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    for (int i = 0; i < kGetsPerIteration; ++i) {
      Value v = get(keys[next(rng) % keys.size()]);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kGetsPerIteration);
}

void BM_Cache4KiB(benchmark::State& state) {
  auto& d = small_values();
  run_gets(state, d.keys, [&](const Oid& k) { return **d.cache->get(k); });
}
void BM_Map4KiB(benchmark::State& state) {
  auto& d = small_values();
  run_gets(state, d.keys, [&](const Oid& k) { return d.map.get(k); });
}
void BM_Cache1MiB(benchmark::State& state) {
  auto& d = large_values();
  run_gets(state, d.keys, [&](const Oid& k) { return **d.cache->get(k); });
}
void BM_Map1MiB(benchmark::State& state) {
  auto& d = large_values();
  run_gets(state, d.keys, [&](const Oid& k) { return d.map.get(k); });
}

BENCHMARK(BM_Cache4KiB)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Map4KiB)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Cache1MiB)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Map1MiB)->Threads(1)->Threads(8)->UseRealTime();

// Disk: entries only on disk (memory capacity 0) against the same bytes in one file.
struct DiskData {
  static constexpr std::size_t kCount = 32;
  static constexpr std::size_t kSize = 1 << 20;
  std::filesystem::path dir;
  std::vector<Oid> keys;
  std::shared_ptr<BlobCache> cache;
  int fd = -1;

  DiskData() {
    std::string templ =
        (std::filesystem::temp_directory_path() / "tulv-cache-bench-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    cache = *tulv::data::build_blob_cache(CacheSizes{0, dir / "blobs", 1ull << 30, {}}, nullptr);
    fd = ::open((dir / "reference").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    for (std::size_t i = 0; i < kCount; ++i) {
      keys.push_back(key_of(i));
      std::string bytes(kSize, static_cast<char>('a' + i % 26));
      if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(i * kSize)) < 0) std::abort();
      cache->insert(keys.back(), std::make_shared<const std::string>(std::move(bytes)));
    }
    // Measure reads of clean pages: writeback of freshly written ones would slow whichever
    // benchmark runs first.
    ::sync();
  }
  ~DiskData() {
    cache.reset();
    ::close(fd);
    std::filesystem::remove_all(dir);
  }
};

DiskData& disk_data() {
  static DiskData data;
  return data;
}

void BM_CacheDisk1MiB(benchmark::State& state) {
  auto& d = disk_data();
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = d.cache->get(d.keys[i++ % d.keys.size()]);
    if (!v || !*v) state.SkipWithError("disk entry missing");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Pread1MiB(benchmark::State& state) {
  auto& d = disk_data();
  std::size_t i = 0;
  for (auto _ : state) {
    const off_t at = static_cast<off_t>((i++ % d.keys.size()) * DiskData::kSize);
    auto v = std::make_shared<std::string>();
    v->resize_and_overwrite(DiskData::kSize, [&](char* p, std::size_t) {
      ssize_t n = ::pread(d.fd, p, DiskData::kSize, at);
      return n < 0 ? 0 : static_cast<std::size_t>(n);
    });
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same bytes read with pread from the cache's own entry files (kept open): isolates the
// engine's overhead from the cost of one file per entry against one large file.
void BM_PreadEntryFiles1MiB(benchmark::State& state) {
  auto& d = disk_data();
  static const std::vector<int> fds = [&] {
    std::vector<int> v;
    for (const auto& de : std::filesystem::directory_iterator(d.dir / "blobs")) {
      if (de.path().filename() != "LOCK") v.push_back(::open(de.path().c_str(), O_RDONLY));
    }
    return v;
  }();
  std::size_t i = 0;
  for (auto _ : state) {
    const int fd = fds[i++ % fds.size()];
    auto v = std::make_shared<std::string>();
    v->resize_and_overwrite(DiskData::kSize, [&](char* p, std::size_t) {
      ssize_t n = ::pread(fd, p, DiskData::kSize, 0);
      return n < 0 ? 0 : static_cast<std::size_t>(n);
    });
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CacheDisk1MiB)->UseRealTime();
BENCHMARK(BM_PreadEntryFiles1MiB)->UseRealTime();
BENCHMARK(BM_Pread1MiB)->UseRealTime();

// Compares items per second, so a figure above 1 means ours is faster.
void print_rate_ratio(const tulv::bench::RatioReporter& reporter, const std::string& label,
                      const std::string& ours, const std::string& reference) {
  double a = reporter.rate(ours), b = reporter.rate(reference);
  if (a > 0 && b > 0)
    std::printf("ratio %s: %s / %s = %.2f\n", label.c_str(), ours.c_str(), reference.c_str(),
                a / b);
}

void print_scaling(const tulv::bench::RatioReporter& reporter, const std::string& base) {
  double one = reporter.rate(base + "/real_time/threads:1");
  double eight = reporter.rate(base + "/real_time/threads:8");
  if (one > 0 && eight > 0)
    std::printf("scaling %s: 8 threads / 1 thread = %.2f\n", base.c_str(), eight / one);
}

// The one-thread 4 KiB pair once more, in alternating rounds compared by their median ratio, so
// that a change in the load of a shared machine between two long runs does not decide it.
constexpr int kRounds = 7;

void register_alternating_rounds() {
  for (int r = 0; r < kRounds; ++r) {
    benchmark::RegisterBenchmark(("BM_Cache4KiB_x1/round:" + std::to_string(r)).c_str(),
                                 BM_Cache4KiB)
        ->MinTime(0.2)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Map4KiB_x1/round:" + std::to_string(r)).c_str(), BM_Map4KiB)
        ->MinTime(0.2)
        ->UseRealTime();
  }
}

void print_round_ratio(const tulv::bench::RatioReporter& reporter) {
  std::vector<double> ratios;
  for (int r = 0; r < kRounds; ++r) {
    const std::string round = "_x1/round:" + std::to_string(r) + "/min_time:0.200/real_time";
    const double a = reporter.rate("BM_Cache4KiB" + round);
    const double b = reporter.rate("BM_Map4KiB" + round);
    if (a > 0 && b > 0) ratios.push_back(a / b);
  }
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  std::printf("ratio memory hit 4KiB x1, median of %zu alternating rounds: cache / map = %.2f\n",
              ratios.size(), ratios[ratios.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  register_alternating_rounds();
  tulv::bench::RatioReporter reporter;
  if (!tulv::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  print_round_ratio(reporter);
  for (const char* size : {"4KiB", "1MiB"}) {
    for (const char* threads : {"1", "8"}) {
      std::string suffix = std::string(size) + "/real_time/threads:" + threads;
      std::string label = std::string("memory hit ") + size + " x" + threads;
      print_rate_ratio(reporter, label, "BM_Cache" + suffix, "BM_Map" + suffix);
    }
    print_scaling(reporter, std::string("BM_Cache") + size);
    print_scaling(reporter, std::string("BM_Map") + size);
  }
  print_rate_ratio(reporter, "disk hit 1MiB", "BM_CacheDisk1MiB/real_time",
                   "BM_Pread1MiB/real_time");
  print_rate_ratio(reporter, "disk hit 1MiB vs its entry files", "BM_CacheDisk1MiB/real_time",
                   "BM_PreadEntryFiles1MiB/real_time");
  benchmark::Shutdown();
  return 0;
}
