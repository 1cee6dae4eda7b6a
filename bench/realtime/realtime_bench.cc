// The latency of realtime watch events: the time from the return of another writer's write (an
// operation and the snapshot that commits it, made on the in-memory test service) until its
// event reaches a subscriber of the file system's watch channel, against one bare unary call
// (GetChange through the generated stub, with the client's credential and compression setting) to
// the same service, in the same run. Prints p50 and p99 of both and their ratios (goals: p50 at
// most 1.5 bare calls, p99 at most three).
//
// Each iteration changes a file whose directory is loaded, so the event comes after the
// selective invalidation (or the full reset) that a real writer's change causes.
//
// One bare call is less than any follower can do: the notification comes on a stream, and
// showing the change takes the change's answer (naming the new root tree) and the listings of
// the trees down to the changed file, each waiting for the one before. A second reference does
// just that with the generated stub, on a change of its own that the file system does not
// follow, so the two never run together: a bare follower, the floor of an event's latency.
//
// The process sets the allocator's thresholds as the module does when it loads
// (client/malloc_settings.h): with glibc's defaults every gzip-compressed request frees its
// compressor's state at the top of an arena, and handing those pages back stops every thread to
// flush its TLB. Whether that happens depended on what the process had allocated before, so each
// call here, ours and the references alike, cost either about 0.25 ms or about 2 ms, and the
// ratios moved with the mode; in the module's process it never happens.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "client/malloc_settings.h"
#include "inode/tulv_ll.h"
#include "sync/realtime_registry.h"
#include "testing/server/rest/rest_server.h"
#include "testing/server/test_server.h"
#include "tulv/vcs.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using tulv::inode::WatchEvent;

constexpr const char* kApiKey = "bench-key";
constexpr std::chrono::seconds kPatience{10};

struct World {
  World() {
    server = std::make_unique<tulv::test_server::TestServer>(
        tulv::test_server::TestServerOptions{.api_key = kApiKey});
    repo = server->model().create_repository(
        "acme", "site", {{"src/main.cc", {"int main() {}\n"}}, {"README.md", {"hello\n"}}});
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
    tulv::inode::RuntimeOptions runtime;
    runtime.realtime = tulv::sync::RealtimeRegistry::create();
    auto built = tulv::inode::TulvLL::new_with_runtime_options(std::move(options), runtime);
    if (!built) throw std::runtime_error(built.error().to_string());
    ll = *built;
    root = ll->root();
    auto acme = ll->lookup(root, "acme");
    if (!acme) throw std::runtime_error(acme.error().to_string());
    org_ref = std::move(acme->ref);
    auto site = ll->lookup(org_ref, "site");
    if (!site) throw std::runtime_error(site.error().to_string());
    repo_ref = std::move(site->ref);
    auto src = ll->lookup(repo_ref, "src");
    if (!src) throw std::runtime_error(src.error().to_string());
    src_ref = std::move(src->ref);
    if (!server->controls().wait_open_streams("WatchEvoLog", 1, kPatience) ||
        !server->controls().wait_open_streams("WatchChangeOps", 1, kPatience)) {
      throw std::runtime_error("the watch streams did not open");
    }
    change = ll->data()->current_change("acme", "site")->change_id;

    stub = tulv::vcs::VCSService::NewStub(
        grpc::CreateChannel(server->grpc_address(), grpc::InsecureChannelCredentials()));
    repo_id = repo->id();

    auto followed = repo->get_change(change.bytes());
    if (!followed) throw std::runtime_error("the followed change cannot be read");
    auto own = repo->create_change({followed->commit}, std::string("bare follower"));
    if (!own) throw std::runtime_error("the bare follower's change cannot be made");
    bare_change = own->id;
  }

  // Another writer modifies src/main.cc and commits; the time its write returned.
  Clock::time_point external_write(int n) {
    auto applied = repo->apply_ops(
        change.bytes(), std::nullopt,
        {tulv::test_server::ModifyFile{
            "src/main.cc",
            tulv::test_server::FileContent{fmt::format("int main() {{ return {}; }}\n", n), {}}}});
    if (!applied) throw std::runtime_error("external write failed");
    auto snap = repo->snapshot(change.bytes(), std::nullopt, std::string("bench"));
    if (!snap) throw std::runtime_error("external snapshot failed");
    return Clock::now();
  }

  static void prepare(grpc::ClientContext& context) {
    context.AddMetadata("authorization", std::string("Bearer ") + kApiKey);
    context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  }

  void bare_call() {
    grpc::ClientContext context;
    prepare(context);
    tulv::vcs::GetChangeRequest request;
    request.set_repo_id(repo_id);
    request.mutable_change_id()->set_value(change.byte_string());
    tulv::vcs::GetChangeResponse response;
    auto status = stub->GetChange(&context, request, &response);
    if (!status.ok()) throw std::runtime_error(status.error_message());
  }

  // The bare follower's write: as `external_write`, on its own change; its log entry.
  std::uint64_t bare_write(int n) {
    auto applied = repo->apply_ops(
        bare_change, std::nullopt,
        {tulv::test_server::ModifyFile{
            "src/main.cc",
            tulv::test_server::FileContent{fmt::format("int main() {{ return {}; }}\n", n), {}}}});
    if (!applied) throw std::runtime_error("bare follower's write failed");
    auto snap = repo->snapshot(bare_change, std::nullopt, std::string("bench"));
    if (!snap) throw std::runtime_error("bare follower's snapshot failed");
    return snap->evolog_id;
  }

  // Waits on the bare follower's stream for the log entry `id`, then reads what any follower
  // must to show the change to src/main.cc: the change (naming the root tree), the root's
  // listing, the listing of "src".
  void bare_follow(std::uint64_t id) {
    if (!bare_stream) {
      bare_stream_context = std::make_unique<grpc::ClientContext>();
      prepare(*bare_stream_context);
      tulv::vcs::WatchEvoLogRequest request;
      request.set_repo_id(repo_id);
      request.mutable_change_id()->set_value(std::string(tulv::test_server::as_bytes(bare_change)));
      bare_stream = stub->WatchEvoLog(bare_stream_context.get(), request);
    }
    tulv::vcs::EvoLogEvent event;
    do {
      if (!bare_stream->Read(&event)) throw std::runtime_error("the bare follower's stream ended");
    } while (event.id() < id);

    tulv::vcs::GetChangeResponse change;
    {
      grpc::ClientContext context;
      prepare(context);
      tulv::vcs::GetChangeRequest request;
      request.set_repo_id(repo_id);
      request.mutable_change_id()->set_value(std::string(tulv::test_server::as_bytes(bare_change)));
      auto status = stub->GetChange(&context, request, &change);
      if (!status.ok()) throw std::runtime_error(status.error_message());
    }
    tulv::vcs::Oid tree = change.change().current_commit().tree_oid();
    for (std::string_view name : {"src", ""}) {
      grpc::ClientContext context;
      prepare(context);
      tulv::vcs::ListTreeRequest request;
      request.set_repo_id(repo_id);
      *request.mutable_tree_oid() = tree;
      request.set_include_sizes(true);
      tulv::vcs::ListTreeResponse listing;
      auto status = stub->ListTree(&context, request, &listing);
      if (!status.ok()) throw std::runtime_error(status.error_message());
      if (name.empty()) break;
      auto entry =
          std::ranges::find_if(listing.entries(), [&](const auto& e) { return e.name() == name; });
      if (entry == listing.entries().end()) throw std::runtime_error("no src in the new root");
      tree = entry->target_oid();
    }
  }

  std::unique_ptr<tulv::test_server::TestServer> server;
  std::unique_ptr<tulv::test_server::RestServer> rest;
  std::shared_ptr<tulv::test_server::Repository> repo;
  std::shared_ptr<tulv::inode::TulvLL> ll;
  tulv::inode::InodeRef root, org_ref, repo_ref, src_ref;
  tulv::client::ChangeId change;
  std::unique_ptr<tulv::vcs::VCSService::Stub> stub;
  std::string repo_id;
  int writes = 0;
  tulv::test_server::ChangeKey bare_change{};
  std::unique_ptr<grpc::ClientContext> bare_stream_context;
  std::unique_ptr<grpc::ClientReader<tulv::vcs::EvoLogEvent>> bare_stream;
};

World& world() {
  static World* w = new World();
  return *w;
}

// The next event, waited for without spinning; none after the patience ran out.
std::optional<WatchEvent> next_event(tulv::util::BroadcastReceiver<WatchEvent>& rx) {
  for (;;) {
    if (auto got = rx.try_recv()) return *got;
    auto woken = std::make_shared<bool>(false);
    auto shared = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    rx.wait_async([shared, woken](tulv::util::BroadcastWake) {
      std::lock_guard lock(shared->first);
      *woken = true;
      shared->second.notify_all();
    });
    std::unique_lock lock(shared->first);
    if (!shared->second.wait_for(lock, kPatience, [&] { return *woken; })) return std::nullopt;
  }
}

std::map<std::string, std::vector<double>> g_samples;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// Each iteration measures ours, then the bare follower, then one bare call, so the three see
// the same machine: on a loaded machine the cost of a call drifts over seconds, and references
// measured in a run of their own (the bare call back to back with itself, its channel and the
// service's threads never idle) came out two to four times apart between runs. Like our
// watcher's calls, each reference call finds the channel idle since the step before.
void BM_ExternalWriteToWatchEvent(benchmark::State& state) {
  World& w = world();
  auto rx = w.ll->watch_channel().subscribe();
  auto& ours = g_samples["event"];
  auto& follower = g_samples["follower"];
  auto& bare = g_samples["bare"];
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    // What the previous write published last (an operation whose paths came after its commit
    // is published when they come) is not this write's event.
    while (rx.try_recv()) {
    }
    const Clock::time_point written = w.external_write(++w.writes);
    auto event = next_event(rx);
    const double seconds = since(written);
    if (!event) {
      state.SkipWithError("no watch event arrived");
      break;
    }
    // Drain the rest of this advance's events before the next write.
    while (rx.try_recv()) {
    }
    ours.push_back(seconds);
    state.SetIterationTime(seconds);

    const std::uint64_t id = w.bare_write(++w.writes);
    const Clock::time_point bare_written = Clock::now();
    w.bare_follow(id);
    follower.push_back(since(bare_written));

    const Clock::time_point start = Clock::now();
    w.bare_call();
    bare.push_back(since(start));
  }
}
BENCHMARK(BM_ExternalWriteToWatchEvent)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  tulv::client::keep_call_buffers_for_reuse();
  tulv::client::bound_malloc_arenas();
  tulv::bench::RatioReporter reporter;
  if (!tulv::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  const auto& event = g_samples["event"];
  const auto& bare = g_samples["bare"];
  const auto& follower = g_samples["follower"];
  if (event.empty() || bare.empty()) return 0;
  for (auto [p, goal] : {std::pair{0.5, 1.5}, std::pair{0.99, 3.0}}) {
    const double ours = percentile(event, p);
    const double ref = percentile(bare, p);
    std::printf(
        "latency ratio p%.0f write-to-event/bare-call = %.3f (event %.1f us, bare call %.1f us; "
        "goal <= %.1f: %s)\n",
        p * 100, ours / ref, ours * 1e6, ref * 1e6, goal, ours / ref <= goal ? "met" : "MISSED");
    if (!follower.empty()) {
      const double floor = percentile(follower, p);
      std::printf(
          "latency ratio p%.0f write-to-event/bare-follower = %.3f (bare follower %.1f us)\n",
          p * 100, ours / floor, floor * 1e6);
    }
  }
  return 0;
}
