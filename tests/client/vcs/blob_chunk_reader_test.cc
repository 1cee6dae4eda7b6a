/*
 * Checks that gathering a blob from the wire bytes of successive chunk messages gives what a full
 * protobuf decode gives. The full decode is the reference for status, data and end marker, and the
 * input is cut in two at each possible place. A second test joins megabytes with a right, wrong or
 * absent expected size. In both, chunks are added in order and one final join returns the bytes
 * and fills in their id.
 */
#include "client/blob_chunk_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "client/wire_decode.h"
#include "tulv/vcs.pb.h"

namespace tulv::client {
namespace {

// The bytes as a buffer of two slices cut at `cut`, so every boundary gets crossed.
grpc::ByteBuffer buffer_of(const std::string& bytes, std::size_t cut) {
  // A slice made from a pointer and a length holds its own copy, so the buffer may outlive
  // `bytes`, which is often a temporary. `cut` must not exceed the size, or the second length
  // wraps round.
  std::vector<grpc::Slice> slices;
  slices.emplace_back(bytes.data(), cut);
  slices.emplace_back(bytes.data() + cut, bytes.size() - cut);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string chunk_bytes(const std::string& data, bool eof) {
  vcs::BlobChunk chunk;
  chunk.set_data(data);
  chunk.set_eof(eof);
  return chunk.SerializeAsString();
}

TEST(BlobChunkReader, AgreesWithTheFullDecodeAtEverySliceBoundary) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string long_data(300, 'x');
  // A tag byte is the field number times 8 plus the wire type: 0x0a is field 1 with a length, 0x10
  // is field 2 as a varint. Some literals are split after a hex escape, because a following `a` or
  // `b` would be read as one more hex digit. The explicit lengths keep zero bytes.
  const Case cases[] = {
      {"data and marker", chunk_bytes("hello", true)},
      {"data only", chunk_bytes(long_data, false)},
      {"marker only", chunk_bytes("", true)},
      {"empty message", ""},
      {"marker first", std::string("\x10\x01\x0a\x02hi", 6)},
      {"data twice, last wins", std::string("\x0a\x01"
                                            "a\x0a\x01"
                                            "b",
                                            6)},
      {"unknown field", std::string("\x0a\x01"
                                    "a\x18\x05",
                                    5)},
      {"marker of value 2", std::string("\x10\x02", 2)},
      {"data as a varint", std::string("\x08\x01", 2)},
      {"marker as bytes", std::string("\x12\x01"
                                      "a",
                                      3)},
      {"data cut short", std::string("\x0a\x05"
                                     "ab",
                                     4)},
      {"varint cut short", std::string("\x10\x80", 2)},
      {"field zero", std::string("\x02\x00", 2)},
  };
  for (const Case& c : cases) {
    vcs::BlobChunk reference;
    grpc::Status expected = decode_message(c.bytes, &reference);
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      // Kept as references; copied as they come.
      for (bool copied : {false, true}) {
        // 7 is the length of "prefix:", so for a good chunk the size announced is exactly what
        // arrives.
        BlobPieces pieces = copied ? BlobPieces(7 + reference.data().size()) : BlobPieces();
        // Starts as true so that a chunk without the marker has to clear it.
        bool eof = true;
        ASSERT_TRUE(pieces.add(buffer_of(chunk_bytes("prefix:", false), 3), eof).ok());
        ASSERT_FALSE(eof);
        grpc::Status status = pieces.add(buffer_of(c.bytes, cut), eof);
        ASSERT_EQ(status.error_code(), expected.error_code()) << c.name << " cut " << cut;
        EXPECT_EQ(status.error_message(), expected.error_message()) << c.name << " cut " << cut;
        // A refused chunk must leave no trace: size, bytes and id stay those of the prefix added
        // before it.
        const std::string want = status.ok() ? "prefix:" + reference.data() : "prefix:";
        if (status.ok()) {
          EXPECT_EQ(eof, reference.eof()) << c.name << " cut " << cut;
        }
        EXPECT_EQ(pieces.size(), want.size()) << c.name << " cut " << cut;
        Oid id;
        EXPECT_EQ(pieces.join(&id), want) << c.name << " cut " << cut << " copied " << copied;
        EXPECT_EQ(id, blob_oid(want)) << c.name << " cut " << cut << " copied " << copied;
      }
    }
  }
}

TEST(BlobChunkReader, JoinsLargeChunksIntoOneBufferWithTheirId) {
  // Large enough for the huge-page hint and for several copy-and-hash steps per piece.
  std::string first(5u << 20, 'a');
  std::string second(3u << 20, 'b');
  const std::string whole = first + second;
  // The size expected, when one is: the blob's, or a wrong one either way, where the bytes that
  // came and their id still hold.
  const std::optional<std::uint64_t> expected[] = {std::nullopt, whole.size(), whole.size() - 1,
                                                   whole.size() + 1, 0};
  for (std::optional<std::uint64_t> size : expected) {
    // The test is for presence, so an expected size of 0 still takes the constructor with a size.
    BlobPieces pieces = size ? BlobPieces(*size) : BlobPieces();
    bool eof = false;
    ASSERT_TRUE(pieces.add(buffer_of(chunk_bytes(first, false), 1000), eof).ok());
    // The first slice of 7 bytes holds the tag, a four-byte length and just two bytes of data.
    ASSERT_TRUE(pieces.add(buffer_of(chunk_bytes(second, true), 7), eof).ok());
    EXPECT_TRUE(eof);
    EXPECT_EQ(pieces.size(), whole.size());
    Oid id;
    std::string joined = pieces.join(&id);
    // Compared outside the macro, so that a failure does not print megabytes.
    EXPECT_TRUE(joined == whole) << size.value_or(~0ull);
    EXPECT_EQ(id, blob_oid(whole)) << size.value_or(~0ull);
  }
}

}  // namespace
}  // namespace tulv::client
