#pragma once

// `BlobPieces`: the data of a blob's `BlobChunk` messages, read straight out of the buffers gRPC
// received and kept as references to them, then joined into the blob with one copy. The
// generated parser would copy the bytes twice (flattening the buffer, then into the message), and
// appending to a growing buffer copies them again at every doubling; blobs are the bulk of
// everything this client receives, so their chunks take this shorter road.
//
// Only chunks of the ordinary shape (field 1 as bytes, field 2 as a varint, each at most once,
// well formed) are read in place; anything else goes through the full decode checks, so the
// errors and the accepted inputs are exactly those of every other message.
//
// Not thread-safe: one attempt owns its pieces.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <string>
#include <vector>

#include "client/ids.h"

namespace tulv::client {

class BlobPieces {
 public:
  // Keeps the chunk's data and sets `eof` from it. On a decode failure nothing is kept and the
  // status says why.
  grpc::Status add(const grpc::ByteBuffer& buffer, bool& eof);

  // Bytes kept so far.
  std::size_t size() const { return size_; }

  // The blob in one buffer of exactly `size()` bytes; when `id` is given, also the blob id of
  // those bytes, hashed while each piece is still in the cache from its copy.
  std::string join(Oid* id = nullptr) const;

 private:
  std::vector<grpc::Slice> slices_;
  std::size_t size_ = 0;
};

}  // namespace tulv::client
