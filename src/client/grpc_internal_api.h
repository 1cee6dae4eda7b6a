#pragma once

// The one place that uses gRPC's internal API (`grpc::internal`): method descriptors registered
// on a channel, and calls opened with our own message types (raw buffers, or `Decoded<M>`, which
// keeps a decode failure as a value) instead of the generated stub's. The generated stub would
// decode with its own checks and texts, and would copy blob chunks twice more.
//
// This API carries no stability promise: src/client/CMakeLists.txt stops the build when the gRPC
// it finds is not the version this file was written against. On an upgrade, check these few
// calls against the new headers, then move the version there.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>

namespace tulv::client {

using RpcMethod = grpc::internal::RpcMethod;
using RpcType = grpc::internal::RpcMethod::RpcType;

// One unary call, blocking; `Response` may be any type gRPC can deserialise.
template <class Request, class Response>
grpc::Status blocking_unary_call(grpc::Channel& channel, const RpcMethod& method,
                                 grpc::ClientContext& context, const Request& request,
                                 Response& response) {
  return grpc::internal::BlockingUnaryCall<Request, Response>(&channel, method, &context, request,
                                                              &response);
}

// A server stream whose items are read as `Item`.
template <class Item, class Request>
std::unique_ptr<grpc::ClientReader<Item>> open_reader(grpc::Channel& channel,
                                                      const RpcMethod& method,
                                                      grpc::ClientContext& context,
                                                      const Request& request) {
  return std::unique_ptr<grpc::ClientReader<Item>>(
      grpc::internal::ClientReaderFactory<Item>::Create(&channel, method, &context, request));
}

// A client stream of `Request` messages whose one answer is read into `response`.
template <class Request, class Response>
std::unique_ptr<grpc::ClientWriter<Request>> open_writer(grpc::Channel& channel,
                                                         const RpcMethod& method,
                                                         grpc::ClientContext& context,
                                                         Response& response) {
  return std::unique_ptr<grpc::ClientWriter<Request>>(
      grpc::internal::ClientWriterFactory<Request>::Create(&channel, method, &context, &response));
}

}  // namespace tulv::client
