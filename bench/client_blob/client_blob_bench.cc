// get_blob through the repository client against a bare generated stub making the same GetBlob
// calls on the same channel, in the same run: one 16 MiB blob, and 1,000 small blobs one after
// another. Prints each pair's throughput ratio (client / bare stub; 1.0 means no overhead).
//
// The client checks every whole blob against its id (a SHA-1 pass over the content) and the bare
// stub does not. The blob's size leads the hashed bytes, so the pass can only start once the
// stream has ended, and at this machine's SHA-1 speed (about 1.8 GB/s) it takes longer than a
// bare read whose buffers are warm: the large ratio then sits near 0.45. The 16 MiB result
// buffers are fresh memory whenever the allocator has given the last ones back, and where page
// faults are dear (virtual machines) they weigh far more than the hash: the client joins the
// chunks once into an exactly sized, huge-page buffer, while the bare stub grows its buffer by
// doubling. The process sets the allocator's thresholds as the module does at load, which leaves
// buffers of 16 MiB to mmap; GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:
// glibc.malloc.trim_threshold=1073741824 (which the process then keeps) holds the memory warm on
// both sides and shows the hash alone.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpc/compression.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/bare_get_blob.h"
#include "client/malloc_settings.h"
#include "client/service_client.h"
#include "client/vcs_client.h"
#include "testing/server/test_server.h"
#include "tulv/vcs.grpc.pb.h"

namespace {

using tulv::client::Oid;

constexpr const char* kKey = "bench-key";
constexpr std::size_t kLargeSize = 16u << 20;
constexpr int kSmallCount = 1000;
constexpr std::size_t kSmallSize = 2000;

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
  World() : server(options()) {
    repo = server.model().create_repository("acme", "bench");
    auto started = server.start();
    if (!started) throw std::runtime_error(started.error());
    server.controls().set_record_requests(false);
    large = Oid(repo->put_blob(sample(kLargeSize, 7)));
    for (int i = 0; i < kSmallCount; ++i) {
      small.push_back(Oid(repo->put_blob(sample(kSmallSize, 100 + i))));
    }
    tulv::client::ClientConfig config;
    config.api_key = kKey;
    config.vcs_url = "http://" + server.grpc_address();
    service = *tulv::client::ServiceClient::create(config);
    client = tulv::client::VcsClient::create(*service, repo->id());
    stub = tulv::vcs::VCSService::NewStub(service->channel());
  }

  static tulv::test_server::TestServerOptions options() {
    tulv::test_server::TestServerOptions o;
    o.api_key = kKey;
    return o;
  }

  // The reference read: one bare GetBlob stream.
  std::string bare_get_blob(const Oid& oid) {
    return tulv::bench::bare_get_blob(*stub, repo->id(), kKey, oid);
  }

  tulv::test_server::TestServer server;
  std::shared_ptr<tulv::test_server::Repository> repo;
  Oid large;
  std::vector<Oid> small;
  std::shared_ptr<tulv::client::ServiceClient> service;
  std::shared_ptr<tulv::client::VcsClient> client;
  std::unique_ptr<tulv::vcs::VCSService::Stub> stub;
};

World& world() {
  static World* w = new World();
  return *w;
}

void check(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("read failed");
}

void BM_LargeBlob_Client(benchmark::State& state) {
  for (auto _ : state) {
    auto blob = world().client->get_blob(world().large);
    check(blob && blob->size() == kLargeSize, state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeSize));
}

void BM_LargeBlob_BareStub(benchmark::State& state) {
  for (auto _ : state) {
    check(world().bare_get_blob(world().large).size() == kLargeSize, state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeSize));
}

void BM_SmallBlobs_Client(benchmark::State& state) {
  for (auto _ : state) {
    for (const Oid& oid : world().small) {
      auto blob = world().client->get_blob(oid);
      check(blob && blob->size() == kSmallSize, state);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallCount);
}

void BM_SmallBlobs_BareStub(benchmark::State& state) {
  for (auto _ : state) {
    for (const Oid& oid : world().small) {
      check(world().bare_get_blob(oid).size() == kSmallSize, state);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallCount);
}

BENCHMARK(BM_LargeBlob_BareStub)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeBlob_Client)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallBlobs_BareStub)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallBlobs_Client)->Unit(benchmark::kMillisecond);

// Wall and process CPU time of one run of `f`, in nanoseconds.
template <class F>
std::pair<double, double> measure(F&& f) {
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  auto wall = std::chrono::steady_clock::now();
  double cpu = cpu_now();
  f();
  double cpu_ns = cpu_now() - cpu;
  double wall_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall).count();
  return {wall_ns, cpu_ns};
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

struct Ratio {
  double wall;
  double cpu;
  double bare_ms;    // median wall time of one bare run
  double client_ms;  // median wall time of one client run
};

// The two sides run alternately, sample by sample, each going first in every other sample (the
// second one may reuse memory the first has just freed), and are compared by their medians, so
// that the load of a shared machine weighs on both alike. The process CPU time (the in-process
// service's included, the same for both) is the steadier figure on a busy machine, since it does
// not count time spent waiting for a core.
template <class Bare, class Client>
Ratio interleaved_ratio(int samples, Bare&& bare, Client&& client) {
  std::vector<double> bare_wall, bare_cpu, client_wall, client_cpu;
  for (int i = 0; i < samples; ++i) {
    std::pair<double, double> b, c;
    if (i % 2 == 0) {
      b = measure(bare);
      c = measure(client);
    } else {
      c = measure(client);
      b = measure(bare);
    }
    auto [bw, bc] = b;
    auto [cw, cc] = c;
    bare_wall.push_back(bw);
    bare_cpu.push_back(bc);
    client_wall.push_back(cw);
    client_cpu.push_back(cc);
  }
  return {median(bare_wall) / median(client_wall), median(bare_cpu) / median(client_cpu),
          median(bare_wall) / 1e6, median(client_wall) / 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the module sets it at load, for both sides alike.
  tulv::client::keep_call_buffers_for_reuse();
  tulv::client::bound_malloc_arenas();
  benchmark::Initialize(&argc, argv);
  world();
  benchmark::RunSpecifiedBenchmarks();
  World& w = world();
  Ratio large = interleaved_ratio(
      21, [&] { w.bare_get_blob(w.large); }, [&] { (void)w.client->get_blob(w.large); });
  Ratio small = interleaved_ratio(
      21,
      [&] {
        for (const Oid& oid : w.small) w.bare_get_blob(oid);
      },
      [&] {
        for (const Oid& oid : w.small) (void)w.client->get_blob(oid);
      });
  auto report = [](const char* name, const Ratio& r) {
    fmt::print(
        "ratio {} client/bare stub (throughput, target >= 0.9): wall {:.3f}, cpu {:.3f} "
        "(median {:.2f} ms vs {:.2f} ms)\n",
        name, r.wall, r.cpu, r.client_ms, r.bare_ms);
  };
  fmt::print("\n");
  report("get_blob 16 MiB", large);
  report("get_blob 1,000 blobs of 2 KB", small);
  benchmark::Shutdown();
  return 0;
}
