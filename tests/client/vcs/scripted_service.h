#pragma once

// A bare gRPC service whose answers each test writes itself, for answers the test service never
// gives: messages without their required members, a blob stream that stays open after its end
// marker, answers that end without a message. Methods without a handler answer UNIMPLEMENTED.
//
// Unary handlers run one at a time under the service's lock. The test takes the same lock
// (`lock()`) to touch state it shares with them between calls: gRPC orders a call after the
// test's earlier steps, but ThreadSanitizer cannot see that ordering, only ours.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tulv/vcs.grpc.pb.h"

namespace tulv::client::testing {

// A handler the test sets while the server runs. The order between the test's assignment and
// the call that reads it on a gRPC thread is kept by gRPC's own synchronisation, which
// ThreadSanitizer cannot see, so the handler is handed over under a lock of ours.
template <class F>
class Handler {
 public:
  template <class G>
  Handler& operator=(G&& fn) {
    std::lock_guard lock(mu_);
    fn_ = std::forward<G>(fn);
    return *this;
  }
  F get() const {
    std::lock_guard lock(mu_);
    return fn_;
  }

 private:
  mutable std::mutex mu_;
  F fn_;  // guarded by mu_
};

class ScriptedService final : public vcs::VCSService::Service {
 public:
  template <class Req, class Resp>
  using Unary = Handler<std::function<grpc::Status(const Req&, Resp*)>>;

  Unary<vcs::GetChangeRequest, vcs::GetChangeResponse> get_change;
  Unary<vcs::GetCommitRequest, vcs::GetCommitResponse> get_commit;
  Unary<vcs::ResolveRefRequest, vcs::ResolveRefResponse> resolve_ref;
  Unary<vcs::CreateChangeRequest, vcs::CreateChangeResponse> create_change;
  Unary<vcs::ListChangesRequest, vcs::ListChangesResponse> list_changes;
  Unary<vcs::ListRefsRequest, vcs::ListRefsResponse> list_refs;
  Handler<std::function<grpc::Status(grpc::ServerContext*, const vcs::GetBlobRequest&,
                                     grpc::ServerWriter<vcs::BlobChunk>*)>>
      get_blob;
  std::atomic<int> calls{0};

  // Held while the test touches what the unary handlers share with it.
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(run_mu_); }

  grpc::Status GetChange(grpc::ServerContext*, const vcs::GetChangeRequest* req,
                         vcs::GetChangeResponse* resp) override {
    return run(get_change, *req, resp);
  }
  grpc::Status GetCommit(grpc::ServerContext*, const vcs::GetCommitRequest* req,
                         vcs::GetCommitResponse* resp) override {
    return run(get_commit, *req, resp);
  }
  grpc::Status ResolveRef(grpc::ServerContext*, const vcs::ResolveRefRequest* req,
                          vcs::ResolveRefResponse* resp) override {
    return run(resolve_ref, *req, resp);
  }
  grpc::Status CreateChange(grpc::ServerContext*, const vcs::CreateChangeRequest* req,
                            vcs::CreateChangeResponse* resp) override {
    return run(create_change, *req, resp);
  }
  grpc::Status ListChanges(grpc::ServerContext*, const vcs::ListChangesRequest* req,
                           vcs::ListChangesResponse* resp) override {
    return run(list_changes, *req, resp);
  }
  grpc::Status ListRefs(grpc::ServerContext*, const vcs::ListRefsRequest* req,
                        vcs::ListRefsResponse* resp) override {
    return run(list_refs, *req, resp);
  }
  grpc::Status GetBlob(grpc::ServerContext* ctx, const vcs::GetBlobRequest* req,
                       grpc::ServerWriter<vcs::BlobChunk>* writer) override {
    ++calls;
    auto handler = get_blob.get();
    if (!handler) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    return handler(ctx, *req, writer);
  }

 private:
  template <class H, class Req, class Resp>
  grpc::Status run(const Handler<H>& slot, const Req& req, Resp* resp) {
    ++calls;
    H handler = slot.get();
    if (!handler) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    std::lock_guard lock(run_mu_);
    return handler(req, resp);
  }

  std::mutex run_mu_;  // held by each unary handler run, and by the test through `lock()`
};

// The service above on a loopback port.
class ScriptedServer {
 public:
  ScriptedServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~ScriptedServer() { server_->Shutdown(); }

  ScriptedService& service() { return service_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  ScriptedService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace tulv::client::testing
