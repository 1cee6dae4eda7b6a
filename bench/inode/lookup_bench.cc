// Warm `TulvLL::lookup` of a name inside a repository (its directory listing already in the
// "trees" cache, the child's record held elsewhere so it stays in the table), against a lookup
// of the same name in a `std::unordered_map<std::string, std::uint64_t>` behind a mutex, in the
// same run. Prints the throughput ratio (lookup over map; goal: at least 0.2). Also: entering the
// repository from its organisation again, and the four lookups of a whole path's stat.
//
// The repository lives in the in-memory test service on loopback; only the first lookups reach
// it, every measured one is served locally.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "bench/common/ratio_reporter.h"
#include "inode/tulv_ll.h"
#include "testing/server/rest/rest_server.h"
#include "testing/server/test_server.h"

namespace {

using tulv::inode::InodeRef;
using tulv::inode::LookupReply;
using tulv::inode::TulvLL;

constexpr const char* kApiKey = "bench-key";
constexpr int kFiles = 32;
constexpr int kLookupsPerIteration = 64;
// A name in the middle of the listing.
const std::string kName = fmt::format("file-{:02}.txt", kFiles / 2);

struct World {
  World() {
    server = std::make_unique<tulv::test_server::TestServer>(
        tulv::test_server::TestServerOptions{.api_key = kApiKey});
    std::map<std::string, tulv::test_server::SeedFile> files;
    for (int i = 0; i < kFiles; ++i) files[fmt::format("file-{:02}.txt", i)] = {"content\n"};
    files["src/main.cc"] = {"int main() {}\n"};
    server->model().create_repository("acme", "site", files);
    if (auto started = server->start(); !started) throw std::runtime_error(started.error());
    auto started_rest = tulv::test_server::RestServer::start(
        {.directory = server->shared_model(), .api_key = kApiKey});
    if (!started_rest) throw std::runtime_error(started_rest.error());
    rest = std::move(*started_rest);

    tulv::data::CoreOptions options = tulv::data::CoreOptions::defaults();
    options.memory_cache.value = tulv::data::MemoryCacheConfig::Explicit{64u << 20};
    std::string base = rest->base_url();
    options.api_base_url = base.substr(0, base.size() - 3);
    options.vcs_url = "http://" + server->grpc_address();
    options.orgs = {tulv::data::OrgConfig{"acme", {}, kApiKey, std::nullopt}};
    options.prefetch_enabled = false;
    auto built = TulvLL::new_with_runtime_options(std::move(options), {});
    if (!built) throw std::runtime_error(built.error().to_string());
    ll = *built;

    root = ll->root();
    org = take(root, "acme");
    repo = take(org.ref, "site");
    held = take(repo.ref, kName);
    // Loaded and held as the path layer pins the directories it walks.
    src = take(repo.ref, "src");
    main_cc = take(src.ref, "main.cc");

    for (int i = 0; i < kFiles; ++i) map[fmt::format("file-{:02}.txt", i)] = 100 + i;
  }

  LookupReply take(const InodeRef& parent, const std::string& name) {
    auto r = ll->lookup(parent, name);
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
  }

  std::unique_ptr<tulv::test_server::TestServer> server;
  std::unique_ptr<tulv::test_server::RestServer> rest;
  std::shared_ptr<TulvLL> ll;
  InodeRef root;
  LookupReply org;
  LookupReply repo;
  LookupReply held;
  LookupReply src;
  LookupReply main_cc;

  std::mutex mu;
  std::unordered_map<std::string, std::uint64_t> map;  // guarded by mu
};

World& world() {
  static World* w = new World();
  return *w;
}

void BM_WarmLookup(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    for (int i = 0; i < kLookupsPerIteration; ++i) {
      auto r = w.ll->lookup(w.repo.ref, kName);
      if (!r) state.SkipWithError(r.error().to_string().c_str());
      benchmark::DoNotOptimize(r->attr.ino);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookupsPerIteration);
}
BENCHMARK(BM_WarmLookup);

// Entering the repository again from its organisation: the step every path below it takes.
void BM_WarmRepoRootLookup(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    for (int i = 0; i < kLookupsPerIteration; ++i) {
      auto r = w.ll->lookup(w.org.ref, "site");
      if (!r) state.SkipWithError(r.error().to_string().c_str());
      benchmark::DoNotOptimize(r->attr.ino);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookupsPerIteration);
}
BENCHMARK(BM_WarmRepoRootLookup);

// The four lookups of a stat of "/acme/site/src/main.cc", each reference let go once the next
// is taken, as the path layer walks; items are lookups.
void BM_WarmPathLookup(benchmark::State& state) {
  World& w = world();
  static const std::string kPath[] = {"acme", "site", "src", "main.cc"};
  for (auto _ : state) {
    for (int i = 0; i < kLookupsPerIteration / 4; ++i) {
      InodeRef current = w.root.clone();
      for (const std::string& name : kPath) {
        auto r = w.ll->lookup(current, name);
        if (!r) {
          state.SkipWithError(r.error().to_string().c_str());
          break;
        }
        current = std::move(r->ref);
      }
      benchmark::DoNotOptimize(current.ino());
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookupsPerIteration);
}
BENCHMARK(BM_WarmPathLookup);

void BM_MutexMapLookup(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    for (int i = 0; i < kLookupsPerIteration; ++i) {
      std::uint64_t ino = 0;
      {
        std::lock_guard lock(w.mu);
        auto it = w.map.find(kName);
        if (it != w.map.end()) ino = it->second;
      }
      benchmark::DoNotOptimize(ino);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookupsPerIteration);
}
BENCHMARK(BM_MutexMapLookup);

}  // namespace

int main(int argc, char** argv) {
  tulv::bench::RatioReporter reporter;
  if (!tulv::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  // All runs do the same number of lookups per iteration; goal of the first: at least 0.2.
  reporter.print_ratio("BM_WarmLookup", "BM_MutexMapLookup");
  reporter.print_ratio("BM_WarmRepoRootLookup", "BM_MutexMapLookup");
  reporter.print_ratio("BM_WarmPathLookup", "BM_MutexMapLookup");
  return 0;
}
