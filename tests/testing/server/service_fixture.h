#pragma once

// A test service on a loopback port with a client stub that carries the right credential.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/server/proto_convert.h"
#include "testing/server/test_server.h"
#include "tulv/vcs.grpc.pb.h"

namespace tulv::test_server {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = server_.model().create_repository("acme", "site", {{"README", {"hi\n"}}});
    ASSERT_TRUE(server_.start().has_value());
    channel_ = grpc::CreateChannel(server_.grpc_address(), grpc::InsecureChannelCredentials());
    stub_ = vcs::VCSService::NewStub(channel_);
    auto main = repo_->resolve_ref("refs/heads/main");
    ASSERT_TRUE(main.has_value());
    main_commit_ = main->target;
    main_change_ = *main->change;
  }

  // A context with the credential (or `key` in its place) and a deadline, so a fault in the
  // service fails the test instead of hanging it.
  std::unique_ptr<grpc::ClientContext> context(const std::string& key = "test-api-key") {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata("authorization", "Bearer " + key);
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return ctx;
  }

  // Creates a change on top of main through the service.
  ChangeKey new_change() {
    vcs::CreateChangeRequest req;
    req.set_repo_id(repo_->id());
    to_proto(main_commit_, req.add_parent_oids());
    vcs::CreateChangeResponse resp;
    auto ctx = context();
    grpc::Status st = stub_->CreateChange(ctx.get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return *change_key_from_bytes(resp.change().id().value());
  }

  // One ApplyOps call with `ops`; the expectation is sent when given.
  grpc::Status apply(const ChangeKey& change, std::optional<std::uint64_t> expected,
                     const std::vector<FileOp>& ops, vcs::ApplyOpsResponse* resp) {
    vcs::ApplyOpsRequest req;
    req.set_repo_id(repo_->id());
    to_proto(change, req.mutable_change_id());
    if (expected) req.set_expected_last_op_id(*expected);
    for (const FileOp& op : ops) *req.add_ops() = to_proto(op);
    auto ctx = context();
    auto writer = stub_->ApplyOps(ctx.get(), resp);
    writer->Write(req);
    writer->WritesDone();
    return writer->Finish();
  }

  TestServer server_;
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<vcs::VCSService::Stub> stub_;
  ObjectId main_commit_{};
  ChangeKey main_change_{};
};

inline FileOp create_op(std::string path, std::string data) {
  return CreateFile{std::move(path), {std::move(data), std::nullopt}, 0};
}

}  // namespace tulv::test_server
