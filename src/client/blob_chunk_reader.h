#pragma once

// `BlobPieces`: the data of a blob's `BlobChunk` messages, read straight out of the buffers gRPC
// received. The generated parser would copy the bytes twice (flattening the buffer, then into the
// message), and appending to a growing buffer copies them again at every doubling; blobs are the
// bulk of everything this client receives, so their chunks take this shorter road.
//
// When the blob's size is known, its buffer is made at once and each chunk is copied into it (and
// hashed) as it arrives: the copy, the hash and the first touch of the buffer's pages overlap the
// stream instead of following it, and gRPC gets each received buffer back at once for the next
// chunk. Otherwise the chunks are kept as references to gRPC's buffers and joined at the end with
// one copy.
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
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/ids.h"

namespace tulv::client {

class BlobPieces {
 public:
  // Pieces kept as references, joined at the end.
  BlobPieces() = default;
  // Pieces copied and hashed as they come into a buffer made for `expected_size` bytes: for a
  // whole blob, whose id is checked. A stream of another length still gives its own bytes and
  // their id.
  explicit BlobPieces(std::uint64_t expected_size);

  // Keeps the chunk's data and sets `eof` from it. On a decode failure nothing is kept and the
  // status says why.
  grpc::Status add(const grpc::ByteBuffer& buffer, bool& eof);

  // Bytes kept so far.
  std::size_t size() const { return size_; }

  // The blob in one buffer of exactly `size()` bytes; when `id` is given, also the blob id of
  // those bytes, hashed while each piece is still in the cache from its copy. Takes the bytes:
  // the pieces are spent afterwards.
  std::string join(Oid* id = nullptr);

 private:
  void copy_in(const char* from, std::size_t n);

  // Kept pieces, when no size was expected.
  std::vector<grpc::Slice> slices_;
  std::size_t size_ = 0;
  // The copied bytes and the id of those copied so far, when a size was expected.
  std::optional<std::string> copied_;
  std::uint64_t expected_size_ = 0;
  std::optional<BlobOidHasher> hasher_;
};

}  // namespace tulv::client
