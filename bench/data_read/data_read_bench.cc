// Reads through the data layer against plain references measured in the same run:
//  - warm: a 4 KiB read of a blob the "blobs" cache holds (the shared buffer handed out, the
//    window a view of it) against copying 4 KiB out of a `std::vector`; the windowed read that
//    copies its bytes is shown beside it;
//  - cold: a 64 MiB file read in 4 MiB pieces with a 16 MiB memory tier (one `read_blob`, the
//    pieces cut from the buffer it hands out) against one bare GetBlob stream of the same bytes
//    on the same channel; the client's own `get_blob` is shown beside it, so the data layer's
//    share of the gap can be told from the client's.
// Prints one "ratio" line per pair: the reference's time over ours (at least 1: ours is as fast).

#include <benchmark/benchmark.h>
#include <grpc/compression.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/bare_get_blob.h"
#include "bench/common/ratio_reporter.h"
#include "client/malloc_settings.h"
#include "client/service_client.h"
#include "client/vcs_client.h"
#include "data/blob_range.h"
#include "data/core_options.h"
#include "data/tulv_data.h"
#include "testing/server/rest/rest_server.h"
#include "testing/server/test_server.h"
#include "tulv/vcs.grpc.pb.h"

namespace {

using tulv::client::Oid;

constexpr const char* kKey = "bench-key";
constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kWarmSize = 16 * kMiB;
constexpr std::uint64_t kSmall = 4u << 10;
constexpr std::uint64_t kColdSize = 64 * kMiB;
constexpr std::uint64_t kPiece = 4 * kMiB;

std::string sample(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed | 1u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

struct World {
  World() : server(server_options()) {
    repo = server.model().create_repository("acme", "bench", {{"README", {"bench\n"}}});
    auto started = server.start();
    if (!started) throw std::runtime_error(started.error());
    server.controls().set_record_requests(false);
    auto rest_started = tulv::test_server::RestServer::start(
        tulv::test_server::RestServerOptions{.directory = server.shared_model(), .api_key = kKey});
    if (!rest_started) throw std::runtime_error(rest_started.error());
    rest = std::move(*rest_started);

    const std::string warm_bytes = sample(kWarmSize, 3);
    reference.assign(warm_bytes.begin(), warm_bytes.end());
    warm = Oid(repo->put_blob(warm_bytes));
    cold = Oid(repo->put_blob(sample(kColdSize, 7)));

    tulv::client::ClientConfig config;
    config.base_url = rest->base_url();
    config.api_key = kKey;
    config.vcs_url = "http://" + server.grpc_address();
    service = *tulv::client::ServiceClient::create(config);
    client = tulv::client::VcsClient::create(*service, repo->id());
    stub = tulv::vcs::VCSService::NewStub(service->channel());

    // 20 MiB for the bundle: "trees" takes a fifth, "blobs" keeps 16 MiB. No disk tier.
    tulv::data::CoreOptions options = tulv::data::CoreOptions::defaults();
    options.memory_cache.value = tulv::data::MemoryCacheConfig::Explicit{20 * kMiB};
    auto made = tulv::data::TulvData::create(options);
    if (!made) throw std::runtime_error(made.error().to_string());
    data = *made;
    data->add_org_sync("acme", service, std::nullopt, {});
    auto loaded =
        data->ensure_repo_state("acme", "bench", tulv::data::RevSelector::bookmark("main"));
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
    if (!data->read_blob("acme", "bench", warm)) throw std::runtime_error("warm read failed");
  }

  static tulv::test_server::TestServerOptions server_options() {
    tulv::test_server::TestServerOptions o;
    o.api_key = kKey;
    return o;
  }

  // The reference read: one bare GetBlob stream.
  std::string bare_get_blob(const Oid& oid) {
    return tulv::bench::bare_get_blob(*stub, repo->id(), kKey, oid);
  }

  tulv::test_server::TestServer server;
  std::unique_ptr<tulv::test_server::RestServer> rest;
  std::shared_ptr<tulv::test_server::Repository> repo;
  std::vector<char> reference;
  Oid warm;
  Oid cold;
  std::shared_ptr<tulv::client::ServiceClient> service;
  std::shared_ptr<tulv::client::VcsClient> client;
  std::unique_ptr<tulv::vcs::VCSService::Stub> stub;
  std::shared_ptr<tulv::data::TulvData> data;
};

World& world() {
  static World* w = new World();
  return *w;
}

// Offsets walk through the blob so that every read touches bytes the previous one did not.
std::uint64_t offset_of(std::int64_t i, std::uint64_t length) {
  return (static_cast<std::uint64_t>(i) * length) % (kWarmSize - length + 1);
}

void BM_VectorCopy4KiB(benchmark::State& state) {
  const World& w = world();
  std::int64_t i = 0;
  for (auto _ : state) {
    std::string out(w.reference.data() + offset_of(i++, kSmall), kSmall);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSmall));
}

void BM_ReadBlobWarm4KiB(benchmark::State& state) {
  World& w = world();
  std::int64_t i = 0;
  for (auto _ : state) {
    auto content = w.data->read_blob("acme", "bench", w.warm);
    if (!content) state.SkipWithError("read failed");
    std::string_view piece = tulv::data::window_of(**content, offset_of(i++, kSmall), kSmall);
    benchmark::DoNotOptimize(piece.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSmall));
}

void BM_ReadBlobRangeWarm4KiB(benchmark::State& state) {
  World& w = world();
  std::int64_t i = 0;
  for (auto _ : state) {
    auto out = w.data->read_blob_range("acme", "bench", w.warm, offset_of(i++, kSmall), kSmall);
    if (!out) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSmall));
}

void BM_BareGetBlob64MiB(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::string content = w.bare_get_blob(w.cold);
    if (content.size() != kColdSize) state.SkipWithError("short read");
    benchmark::DoNotOptimize(content.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kColdSize));
}

void BM_ClientGetBlob64MiB(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto content = w.client->get_blob(w.cold);
    if (!content || content->size() != kColdSize) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(content->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kColdSize));
}

// The blob outweighs the 16 MiB memory tier and there is no disk tier, so every open is cold;
// the reader holds the buffer across its pieces, as an open file does.
void BM_ColdRead64MiBInPieces(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto content = w.data->read_blob("acme", "bench", w.cold);
    if (!content || (*content)->size() != kColdSize) state.SkipWithError("read failed");
    for (std::uint64_t offset = 0; offset < kColdSize; offset += kPiece) {
      std::string_view piece = tulv::data::window_of(**content, offset, kPiece);
      benchmark::DoNotOptimize(piece.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kColdSize));
}

BENCHMARK(BM_VectorCopy4KiB)->UseRealTime();
BENCHMARK(BM_ReadBlobWarm4KiB)->UseRealTime();
BENCHMARK(BM_ReadBlobRangeWarm4KiB)->UseRealTime();
BENCHMARK(BM_BareGetBlob64MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdRead64MiBInPieces)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientGetBlob64MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference's time per iteration over ours: at least 1 means ours is at least as fast.
void print_speed_ratio(const tulv::bench::RatioReporter& reporter, const char* label,
                       const std::string& ours, const std::string& reference, const char* goal) {
  const double a = reporter.time(ours + "/real_time");
  const double b = reporter.time(reference + "/real_time");
  if (a > 0 && b > 0) {
    std::printf("ratio %s: %s over %s = %.2f%s\n", label, reference.c_str(), ours.c_str(), b / a,
                goal);
  }
}

// The cold figures once more, in alternating rounds compared by their median ratio, so that a
// change in the load of a shared machine between two runs does not decide it.
constexpr int kRounds = 5;

std::string round_name(const char* base, int r) {
  return std::string(base) + "/round:" + std::to_string(r);
}

void register_alternating_rounds() {
  for (int r = 0; r < kRounds; ++r) {
    benchmark::RegisterBenchmark(round_name("BM_BareGetBlob64MiB", r).c_str(), BM_BareGetBlob64MiB)
        ->Iterations(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark(round_name("BM_ClientGetBlob64MiB", r).c_str(),
                                 BM_ClientGetBlob64MiB)
        ->Iterations(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark(round_name("BM_ColdRead64MiBInPieces", r).c_str(),
                                 BM_ColdRead64MiBInPieces)
        ->Iterations(2)
        ->UseRealTime();
  }
}

// The median over the rounds of the reference's time over ours.
void print_round_ratio(const tulv::bench::RatioReporter& reporter, const char* label,
                       const char* ours, const char* reference, const char* goal) {
  std::vector<double> ratios;
  for (int r = 0; r < kRounds; ++r) {
    const double a = reporter.time(round_name(ours, r) + "/iterations:2/real_time");
    const double b = reporter.time(round_name(reference, r) + "/iterations:2/real_time");
    if (a > 0 && b > 0) ratios.push_back(b / a);
  }
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  std::printf("ratio %s, median of %zu alternating rounds: %s over %s = %.2f%s\n", label,
              ratios.size(), reference, ours, ratios[ratios.size() / 2], goal);
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the module sets it at load, before the first channel and for both sides.
  tulv::client::keep_call_buffers_for_reuse();
  tulv::client::bound_malloc_arenas();
  world();
  register_alternating_rounds();
  tulv::bench::RatioReporter reporter;
  if (!tulv::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  print_round_ratio(reporter, "cold 64MiB in 4MiB pieces", "BM_ColdRead64MiBInPieces",
                    "BM_BareGetBlob64MiB", " (goal >= 0.9)");
  print_round_ratio(reporter, "cold 64MiB in 4MiB pieces over the client alone",
                    "BM_ColdRead64MiBInPieces", "BM_ClientGetBlob64MiB", "");
  print_round_ratio(reporter, "client get_blob 64MiB", "BM_ClientGetBlob64MiB",
                    "BM_BareGetBlob64MiB", "");
  print_speed_ratio(reporter, "warm 4KiB read", "BM_ReadBlobWarm4KiB", "BM_VectorCopy4KiB",
                    " (goal >= 1)");
  print_speed_ratio(reporter, "warm 4KiB windowed copy", "BM_ReadBlobRangeWarm4KiB",
                    "BM_VectorCopy4KiB", "");
  print_speed_ratio(reporter, "cold 64MiB in 4MiB pieces", "BM_ColdRead64MiBInPieces",
                    "BM_BareGetBlob64MiB", " (goal >= 0.9)");
  print_speed_ratio(reporter, "cold 64MiB in 4MiB pieces over the client alone",
                    "BM_ColdRead64MiBInPieces", "BM_ClientGetBlob64MiB", "");
  print_speed_ratio(reporter, "client get_blob 64MiB", "BM_ClientGetBlob64MiB",
                    "BM_BareGetBlob64MiB", "");
  benchmark::Shutdown();
  return 0;
}
