#pragma once

// The gRPC face of the test service: the seventeen methods of `tulv.vcs.VCSService` over the
// in-memory `Model`, with the `TestControls` consulted on every call.
//
// Every call is first logged, then waits out the standing delay, then its bearer credential is
// checked (UNAUTHENTICATED unless it reads "Bearer <api key>"), then the method's fault script
// runs, then the call is served. Unknown
// repositories, changes, commits, trees, blobs, refs and paths answer NOT_FOUND.
//
// Thread-safety: gRPC runs the methods on its own threads, any number at once; the service keeps
// no mutable state of its own besides `stopping_`. It must outlive the server it is registered
// with; streams end promptly once `stop` is called.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/server/controls.h"
#include "testing/server/model.h"
#include "tulv/vcs.grpc.pb.h"

namespace tulv::test_server {

// GetCommit and ListTree are served as streamed unary calls, the one road on which the sync API
// lets a unary call end OK without an answer (see `TestControls::omit_answer_next`); the client
// cannot tell the difference.
using VcsServiceBase = vcs::VCSService::WithStreamedUnaryMethod_GetCommit<
    vcs::VCSService::WithStreamedUnaryMethod_ListTree<vcs::VCSService::Service>>;

class VcsService final : public VcsServiceBase {
 public:
  VcsService(std::shared_ptr<Model> model, std::shared_ptr<TestControls> controls,
             std::string api_key);

  // Ends open streams and parked calls; later calls answer UNAVAILABLE.
  void stop();

  grpc::Status GetChange(grpc::ServerContext* ctx, const vcs::GetChangeRequest* req,
                         vcs::GetChangeResponse* resp) override;
  grpc::Status GetCommit(grpc::ServerContext* ctx, const vcs::GetCommitRequest* req,
                         vcs::GetCommitResponse* resp) override;
  grpc::Status GetXattrs(grpc::ServerContext* ctx, const vcs::GetXattrsRequest* req,
                         vcs::GetXattrsResponse* resp) override;
  grpc::Status SetXattrs(grpc::ServerContext* ctx, const vcs::SetXattrsRequest* req,
                         vcs::SetXattrsResponse* resp) override;
  grpc::Status ClearXattrs(grpc::ServerContext* ctx, const vcs::ClearXattrsRequest* req,
                           vcs::ClearXattrsResponse* resp) override;
  grpc::Status ResolveRef(grpc::ServerContext* ctx, const vcs::ResolveRefRequest* req,
                          vcs::ResolveRefResponse* resp) override;
  grpc::Status ListRefs(grpc::ServerContext* ctx, const vcs::ListRefsRequest* req,
                        vcs::ListRefsResponse* resp) override;
  grpc::Status CreateChange(grpc::ServerContext* ctx, const vcs::CreateChangeRequest* req,
                            vcs::CreateChangeResponse* resp) override;
  grpc::Status SnapshotChange(grpc::ServerContext* ctx, const vcs::SnapshotChangeRequest* req,
                              vcs::SnapshotChangeResponse* resp) override;
  grpc::Status CreateBookmark(grpc::ServerContext* ctx, const vcs::CreateBookmarkRequest* req,
                              vcs::CreateBookmarkResponse* resp) override;
  grpc::Status MoveBookmark(grpc::ServerContext* ctx, const vcs::MoveBookmarkRequest* req,
                            vcs::MoveBookmarkResponse* resp) override;
  grpc::Status ApplyOps(grpc::ServerContext* ctx, grpc::ServerReader<vcs::ApplyOpsRequest>* reader,
                        vcs::ApplyOpsResponse* resp) override;
  grpc::Status ListChanges(grpc::ServerContext* ctx, const vcs::ListChangesRequest* req,
                           vcs::ListChangesResponse* resp) override;
  grpc::Status ListTree(grpc::ServerContext* ctx, const vcs::ListTreeRequest* req,
                        vcs::ListTreeResponse* resp) override;
  grpc::Status StreamedGetCommit(
      grpc::ServerContext* ctx,
      grpc::ServerUnaryStreamer<vcs::GetCommitRequest, vcs::GetCommitResponse>* stream) override;
  grpc::Status StreamedListTree(
      grpc::ServerContext* ctx,
      grpc::ServerUnaryStreamer<vcs::ListTreeRequest, vcs::ListTreeResponse>* stream) override;
  grpc::Status GetBlob(grpc::ServerContext* ctx, const vcs::GetBlobRequest* req,
                       grpc::ServerWriter<vcs::BlobChunk>* writer) override;
  grpc::Status WatchEvoLog(grpc::ServerContext* ctx, const vcs::WatchEvoLogRequest* req,
                           grpc::ServerWriter<vcs::EvoLogEvent>* writer) override;
  grpc::Status WatchChangeOps(grpc::ServerContext* ctx, const vcs::WatchChangeOpsRequest* req,
                              grpc::ServerWriter<vcs::OpEvent>* writer) override;

 private:
  using Requests = std::vector<std::shared_ptr<const google::protobuf::Message>>;

  // Logs the call, checks its credential and runs its fault script: the status to answer with, or
  // nothing when the call goes on.
  std::optional<grpc::Status> admit(grpc::ServerContext* ctx, const std::string& method,
                                    Requests requests);
  // The repository of a request, or NOT_FOUND.
  ModelResult<std::shared_ptr<Repository>> repository(const std::string& repo_id) const;

  // Serves a streamed unary call through `serve`, the method's ordinary handler, then sends the
  // answer unless the controls say to leave it out.
  template <class Request, class Response>
  grpc::Status serve_streamed(grpc::ServerContext* ctx, const std::string& method,
                              grpc::ServerUnaryStreamer<Request, Response>* stream,
                              grpc::Status (VcsService::*serve)(grpc::ServerContext*,
                                                                const Request*, Response*)) {
    Request request;
    if (!stream->Read(&request)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "request message missing");
    }
    Response response;
    grpc::Status status = (this->*serve)(ctx, &request, &response);
    if (!status.ok()) return status;
    if (controls_->take_omit_answer(method)) {
      // Sent headers let the call end OK without the answer gRPC would otherwise insist on.
      stream->SendInitialMetadata();
      return grpc::Status::OK;
    }
    stream->Write(response);
    return status;
  }

  template <class Request>
  std::optional<grpc::Status> admit_one(grpc::ServerContext* ctx, const std::string& method,
                                        const Request& request) {
    Requests requests;
    if (controls_->record_requests()) requests.push_back(std::make_shared<Request>(request));
    return admit(ctx, method, std::move(requests));
  }

  const std::shared_ptr<Model> model_;
  const std::shared_ptr<TestControls> controls_;
  const std::string api_key_;
  std::atomic<bool> stopping_{false};
};

grpc::Status to_status(const ModelError& error);

}  // namespace tulv::test_server
