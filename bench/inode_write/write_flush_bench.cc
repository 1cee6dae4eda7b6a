// `TulvLL::write` of 4 KiB into a file of a repository followed by `TulvLL::flush_file` (one
// modify-file operation and one snapshot on the repository's change, the tree ids brought up to
// date), against the same two calls made bare through the generated stub (an ApplyOps with the
// same operation, then a SnapshotChange, on a change of their own) to the same test service, in
// the same run. Prints the ratio (bare calls over write and flush; goal: at least 1 / 1.3).
//
// The repository lives in the in-memory test service on loopback. The change is forked before
// the measured runs, so every measured flush sends exactly the two calls the reference sends.

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "client/malloc_settings.h"
#include "inode/tulv_ll.h"
#include "testing/server/rest/rest_server.h"
#include "testing/server/test_server.h"
#include "tulv/vcs.grpc.pb.h"

namespace {

using tulv::inode::InodeRef;
using tulv::inode::LookupReply;
using tulv::inode::TulvLL;

constexpr const char* kApiKey = "bench-key";
constexpr std::size_t kFileSize = 4096;

struct World {
  World() : content(kFileSize, 'x') {
    server = std::make_unique<tulv::test_server::TestServer>(
        tulv::test_server::TestServerOptions{.api_key = kApiKey});
    repo = server->model().create_repository("acme", "site",
                                             {{"ours.bin", {content}}, {"theirs.bin", {content}}});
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
    site = take(org.ref, "site");
    file = take(site.ref, "ours.bin");
    // Forks the change, so that the measured flushes only modify and snapshot.
    write_and_flush();

    // The reference's own change, so that its operations never outdate ours.
    auto main = repo->resolve_ref("refs/heads/main");
    if (!main) throw std::runtime_error("no main bookmark");
    auto change = repo->create_change({main->target}, std::nullopt);
    if (!change) throw std::runtime_error("reference change not made");
    channel = grpc::CreateChannel(server->grpc_address(), grpc::InsecureChannelCredentials());
    stub = tulv::vcs::VCSService::NewStub(channel);
    apply.set_repo_id(repo->id());
    apply.mutable_change_id()->set_value(std::string(tulv::test_server::as_bytes(change->id)));
    auto* modify = apply.add_ops()->mutable_modify_file();
    modify->set_path("theirs.bin");
    modify->set_data(content);
    snapshot.set_repo_id(repo->id());
    *snapshot.mutable_change_id() = apply.change_id();
  }

  LookupReply take(const InodeRef& parent, const std::string& name) {
    auto r = ll->lookup(parent, name);
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
  }

  std::string write_and_flush() {
    auto wrote = ll->write(file.ref.ino(), 0,
                           {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    if (!wrote) return wrote.error().to_string();
    auto flushed = ll->flush_file(file.ref.ino());
    if (!flushed) return flushed.error().to_string();
    return {};
  }

  std::unique_ptr<grpc::ClientContext> context() const {
    auto c = std::make_unique<grpc::ClientContext>();
    c->AddMetadata("authorization", std::string("Bearer ") + kApiKey);
    c->set_compression_algorithm(GRPC_COMPRESS_GZIP);
    return c;
  }

  // The two calls of a flush, bare: no write handle, no checks, spans, retries or tree ids.
  std::string bare_calls() {
    {
      auto c = context();
      tulv::vcs::ApplyOpsResponse answer;
      auto writer = stub->ApplyOps(c.get(), &answer);
      writer->Write(apply, grpc::WriteOptions().set_last_message());
      if (auto status = writer->Finish(); !status.ok()) return status.error_message();
    }
    auto c = context();
    tulv::vcs::SnapshotChangeResponse answer;
    if (auto status = stub->SnapshotChange(c.get(), snapshot, &answer); !status.ok()) {
      return status.error_message();
    }
    return {};
  }

  const std::string content;
  std::unique_ptr<tulv::test_server::TestServer> server;
  std::unique_ptr<tulv::test_server::RestServer> rest;
  std::shared_ptr<tulv::test_server::Repository> repo;
  std::shared_ptr<TulvLL> ll;
  InodeRef root;
  LookupReply org;
  LookupReply site;
  LookupReply file;

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<tulv::vcs::VCSService::Stub> stub;
  tulv::vcs::ApplyOpsRequest apply;
  tulv::vcs::SnapshotChangeRequest snapshot;
};

World& world() {
  static World* w = new World();
  return *w;
}

void BM_WriteAndFlush(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    if (std::string error = w.write_and_flush(); !error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteAndFlush);

void BM_BareApplyAndSnapshot(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    if (std::string error = w.bare_calls(); !error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareApplyAndSnapshot);

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the module sets it at load: each compressed call frees a deflate state of a
  // few hundred KiB, and left to glibc's moving thresholds, whether that free trims the heap (a
  // TLB shootdown on every core) changes from run to run and swamps what both sides measure.
  tulv::client::keep_call_buffers_for_reuse();
  tulv::client::bound_malloc_arenas();
  tulv::bench::RatioReporter reporter;
  if (!tulv::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  // One write and flush against its two bare calls; goal: at least 1 / 1.3 = 0.77.
  reporter.print_ratio("BM_WriteAndFlush", "BM_BareApplyAndSnapshot");
  return 0;
}
