#pragma once

// A bare gRPC service whose answers each test writes itself, for answers the test service never
// gives: messages without their required members, a blob stream that stays open after its end
// marker, answers that end without a message. Methods without a handler answer UNIMPLEMENTED.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "tulv/vcs.grpc.pb.h"

namespace tulv::client::testing {

class ScriptedService final : public vcs::VCSService::Service {
 public:
  template <class Req, class Resp>
  using Unary = std::function<grpc::Status(const Req&, Resp*)>;

  Unary<vcs::GetChangeRequest, vcs::GetChangeResponse> get_change;
  Unary<vcs::GetCommitRequest, vcs::GetCommitResponse> get_commit;
  Unary<vcs::ResolveRefRequest, vcs::ResolveRefResponse> resolve_ref;
  Unary<vcs::CreateChangeRequest, vcs::CreateChangeResponse> create_change;
  Unary<vcs::ListChangesRequest, vcs::ListChangesResponse> list_changes;
  Unary<vcs::ListRefsRequest, vcs::ListRefsResponse> list_refs;
  std::function<grpc::Status(grpc::ServerContext*, const vcs::GetBlobRequest&,
                             grpc::ServerWriter<vcs::BlobChunk>*)>
      get_blob;
  std::atomic<int> calls{0};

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
    if (!get_blob) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    return get_blob(ctx, *req, writer);
  }

 private:
  template <class H, class Req, class Resp>
  grpc::Status run(const H& handler, const Req& req, Resp* resp) {
    ++calls;
    if (!handler) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    return handler(req, resp);
  }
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
