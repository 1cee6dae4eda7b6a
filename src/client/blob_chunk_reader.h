#pragma once

// Reading one `BlobChunk` straight out of the buffer gRPC received, appending its data to the
// blob being assembled with a single copy. The generated parser would copy the bytes twice
// (flattening the buffer, then into the message) before they reach the blob; blobs are the bulk
// of everything this client receives, so their chunks take this shorter road.
//
// Only chunks of the ordinary shape (field 1 as bytes, field 2 as a varint, each at most once,
// well formed) are read here; anything else goes through the full decode checks, so the errors
// and the accepted inputs are exactly those of every other message.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <string>

namespace tulv::client {

// Appends the chunk's data to `content` and sets `eof` from it. On a decode failure `content` is
// unchanged and the status says why.
grpc::Status append_blob_chunk(const grpc::ByteBuffer& buffer, std::string& content, bool& eof);

}  // namespace tulv::client
