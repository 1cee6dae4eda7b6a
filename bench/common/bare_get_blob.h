#pragma once

// The reference read of the blob benchmarks: one GetBlob stream through the generated stub with
// the same request, credential and compression setting as the client's, chunks joined until the
// end marker, without checks, spans or retries.

#include <grpcpp/client_context.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "client/ids.h"
#include "tulv/vcs.grpc.pb.h"

namespace tulv::bench {

inline std::string bare_get_blob(vcs::VCSService::Stub& stub, std::string_view repo_id,
                                 std::string_view api_key, const client::Oid& oid) {
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer " + std::string(api_key));
  context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  vcs::GetBlobRequest request;
  request.set_repo_id(std::string(repo_id));
  oid.to_wire(request.mutable_blob_oid());
  request.mutable_range();
  auto reader = stub.GetBlob(&context, request);
  std::string content;
  vcs::BlobChunk chunk;
  bool eof = false;
  while (reader->Read(&chunk)) {
    content.append(chunk.data());
    if (chunk.eof()) {
      eof = true;
      context.TryCancel();
      break;
    }
  }
  if (eof) {
    while (reader->Read(&chunk)) {
    }
  }
  auto status = reader->Finish();
  if (!eof && !status.ok()) throw std::runtime_error(status.error_message());
  return content;
}

}  // namespace tulv::bench
