// GetBlob of a 64 MiB blob through the test service, against a bare gRPC server that streams the
// same bytes in chunks of the same size from memory, both read the same way on the same machine
// in the same run. Prints "ratio": the service's time divided by the bare stream's (1 is as fast).

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/common/ratio_reporter.h"
#include "client/malloc_settings.h"
#include "testing/server/proto_convert.h"
#include "testing/server/test_server.h"
#include "tulv/vcs.grpc.pb.h"

namespace {

using tulv::test_server::ObjectId;
using tulv::test_server::TestServer;
namespace vcs = tulv::vcs;

constexpr std::size_t kBlobSize = 64u << 20;
constexpr std::size_t kChunkSize = tulv::test_server::kDefaultBlobChunkSize;

// Built once, on the first call, and shared by both sides: `service_target` stores these bytes as
// a blob and `BareBlobService` streams them directly. The fixed seed makes every run send the same
// content, and the pseudo-random bytes leave compression almost nothing to shrink.
const std::string& blob_content() {
  static const std::string content = [] {
    std::string s(kBlobSize, '\0');
    std::uint32_t x = 12345;
    for (char& c : s) {
      // The 32-bit product wraps modulo 2^32, which is defined for unsigned types. The byte is
      // taken from the top because the low bits of such a generator repeat quickly: the lowest
      // eight have a period of at most 256.
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    return s;
  }();
  return content;
}

// The reference: GetBlob and nothing else, straight from one string.
class BareBlobService final : public vcs::VCSService::Service {
 public:
  // The request is ignored, so whatever the client asks for, it gets the whole content. Only the
  // last chunk carries eof, the mark at which `read_blob` stops; `Write` returns false once the
  // stream is broken, which ends the loop early.
  grpc::Status GetBlob(grpc::ServerContext*, const vcs::GetBlobRequest*,
                       grpc::ServerWriter<vcs::BlobChunk>* writer) override {
    const std::string& content = blob_content();
    vcs::BlobChunk chunk;
    for (std::size_t pos = 0; pos < content.size(); pos += kChunkSize) {
      std::size_t n = std::min(kChunkSize, content.size() - pos);
      chunk.set_data(content.substr(pos, n));
      chunk.set_eof(pos + n == content.size());
      if (!writer->Write(chunk)) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }
};

struct Target {
  std::unique_ptr<vcs::VCSService::Stub> stub;
  vcs::GetBlobRequest request;
};

// Collects the chunks into one string until eof, or until the stream ends without it. The status
// from `Finish` is dropped, since the cancel after eof can turn it into an error; the caller
// judges the read by the returned size instead.
std::size_t read_blob(Target& target) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer bench-key");
  auto reader = target.stub->GetBlob(&ctx, target.request);
  std::string out;
  vcs::BlobChunk chunk;
  while (reader->Read(&chunk)) {
    out += chunk.data();
    if (chunk.eof()) {
      ctx.TryCancel();
      break;
    }
  }
  reader->Finish();
  return out.size();
}

std::shared_ptr<grpc::Channel> channel_to(const std::string& address) {
  grpc::ChannelArguments args;
  // gRPC clients refuse messages above 4 MiB by default; this lifts the limit so that the chunk
  // size cannot decide whether a read works.
  args.SetMaxReceiveMessageSize(INT_MAX);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

Target& service_target() {
  static TestServer* server = [] {
    tulv::test_server::TestServerOptions options;
    options.api_key = "bench-key";
    auto* s = new TestServer(options);
    s->controls().set_record_requests(false);
    s->model().create_repository("bench", "blobs");
    if (!s->start()) std::abort();
    return s;
  }();
  static Target target = [] {
    auto repo = server->model().find("bench", "blobs");
    ObjectId id = repo->put_blob(blob_content());
    Target t{vcs::VCSService::NewStub(channel_to(server->grpc_address())), {}};
    t.request.set_repo_id(repo->id());
    tulv::test_server::to_proto(id, t.request.mutable_blob_oid());
    // Calling the mutable accessor makes the range present in the message, with its default
    // values; `bare_target` does the same, so both requests carry the field.
    t.request.mutable_range();
    return t;
  }();
  return target;
}

Target& bare_target() {
  static BareBlobService service;
  static std::unique_ptr<grpc::Server> server;
  static Target target = [] {
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free one. The number is written to `port` during
    // `BuildAndStart`, so the stub's address can only be formed after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    if (!server) std::abort();
    Target t{vcs::VCSService::NewStub(channel_to("127.0.0.1:" + std::to_string(port))), {}};
    t.request.mutable_range();
    return t;
  }();
  return target;
}

// The target is built while the argument is evaluated, before the loop, so starting a server and
// storing the blob are not timed.
void run(benchmark::State& state, Target& target) {
  for (auto _ : state) {
    std::size_t n = read_blob(target);
    if (n != kBlobSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobSize));
}

void BM_ServiceGetBlob(benchmark::State& state) { run(state, service_target()); }
void BM_BareStream(benchmark::State& state) { run(state, bare_target()); }

// Wall time is used because much of the work runs on server and gRPC threads, which the calling
// thread's CPU time would miss. Both settings become part of the benchmark's name, and `main`
// looks the results up by that full name.
BENCHMARK(BM_ServiceGetBlob)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the module sets it at load, for both sides alike.
  tulv::client::keep_call_buffers_for_reuse();
  tulv::client::bound_malloc_arenas();
  tulv::bench::RatioReporter reporter;
  if (!tulv::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  reporter.print_ratio("BM_ServiceGetBlob/min_time:2.000/real_time",
                       "BM_BareStream/min_time:2.000/real_time");
  benchmark::Shutdown();
  // `_Exit` does not flush stdio buffers, so without this the printed ratio could be lost when the
  // output is a pipe or file.
  std::fflush(stdout);
  // The servers are left running; leaving without destructors avoids racing their threads.
  std::_Exit(0);
}
