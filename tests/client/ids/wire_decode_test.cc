/*
 * Tests the strict decoding of server answers: what is tolerated, what is refused, and how a
 * refusal is worded. Hand-built bytes go to check_wire, which walks them against a message
 * descriptor and returns the first fault, to decode_message, which fills a message and returns a
 * gRPC status, or to the serialization traits of Decoded, which gRPC calls on received buffers.
 * The error texts are compared in full, so a change in wording or in the path before it fails
 * here.
 */
#include "client/wire_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "client/ids.h"
#include "tests/client/ids/wire_bytes.h"
#include "tulv/vcs.pb.h"

namespace tulv::client {
namespace {

using namespace wire;

// A std::string copy of the prefix, so that expected messages can be joined to it with plus.
const std::string kPrefix(kDecodeFailurePrefix);

// Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failed
// decode the caller still gets a message, and its own checks run on that.
template <typename M>
M decode_ok(const std::string& bytes) {
  M out;
  const grpc::Status status = decode_message(bytes, &out);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return out;
}

TEST(WireDecode, AcceptsSoundAnswersAndSkipsUndefinedFields) {
  // No bytes at all is a sound answer with nothing set.
  EXPECT_FALSE(decode_ok<vcs::GetChangeResponse>("").has_change());

  // Field 3 is not defined on this answer; an unknown group is skipped whole.
  const auto change =
      decode_ok<vcs::GetChangeResponse>(ld(1, ld(1, id_body(16))) + ld(3, "junk") + key(9, 3) +
                                        vi(1, 5) + key(9, 4) + ld(4, ld(1, "a.txt")));
  // The group's inner field 1 is a varint and would be a type mismatch if taken for the answer's
  // own field 1. The conflict that comes after the group shows that reading resumes at the right
  // place.
  EXPECT_TRUE(change.change().has_id());
  ASSERT_EQ(change.conflicts_size(), 1);
  EXPECT_EQ(change.conflicts(0).path(), "a.txt");

  // Any non-zero varint is true; an enumeration value outside the known set is kept.
  EXPECT_TRUE(decode_ok<vcs::ClearXattrsResponse>(vi(1, 2)).cleared());
  EXPECT_EQ(decode_ok<vcs::TreeEntry>(vi(3, 7)).kind(), 7);

  // Of two entries with one key the later wins.
  const auto xattrs = decode_ok<vcs::GetXattrsResponse>(ld(1, ld(1, "k") + ld(2, "one")) +
                                                        ld(1, ld(1, "k") + ld(2, "two")));
  EXPECT_EQ(xattrs.xattrs().at("k"), "two");

  // Only the end flag is sent here; the missing data reads as empty and is no error.
  const auto chunk = decode_ok<vcs::BlobChunk>(vi(2, 1));
  EXPECT_TRUE(chunk.eof());
  EXPECT_TRUE(chunk.data().empty());

  // Ids: no field 1 is the all-zero id; other fields are skipped.
  EXPECT_EQ(Oid::from_wire(decode_ok<vcs::Oid>("")), Oid());
  // The last of the twenty bytes is checked, so a copy that stops short would be noticed.
  EXPECT_EQ(Oid::from_wire(decode_ok<vcs::Oid>(id_body(20, '\x07') + vi(2, 1)))->bytes()[19], 7);
  // A TreeEntry without its id keeps the id absent.
  EXPECT_FALSE(decode_ok<vcs::TreeEntry>(vi(3, 2)).has_target_oid());
}

// The path is built from the inside out: the field at fault comes first, then the field that holds
// its message. Id messages and map entries add no step of their own, so a bad id is named by the
// field that carries it. A fault in a key itself, such as field number zero, has no path.
TEST(WireDecode, RefusesMalformedAnswersWithPathAndDescription) {
  struct Case {
    const char* what;
    // A descriptor instead of a template parameter lets one table cover many message types.
    const google::protobuf::Descriptor* type;
    std::string bytes;
    std::string message;  // after the common prefix
  };
  // Running out of bytes is worded in three ways: past the end of a nested message, past the end
  // of the input, and inside an id. The key 1 << 35 is 34359738368, too wide for 32 bits. For the
  // commit, field 2 comes first on the wire, so its 3-byte id is reported and not the 4-byte one
  // in field 1.
  const Case cases[] = {
      {"defined field with another wire type", vcs::GetChangeResponse::descriptor(),
       ld(1, ld(6, "x")),
       "Change.is_conflicted: GetChangeResponse.change: wire type mismatch: received "
       "length-delimited, expected varint"},
      {"short object id two levels down", vcs::GetChangeResponse::descriptor(),
       ld(1, ld(2, id_body(19))),
       "Change.current_commit_oid: GetChangeResponse.change: OID length mismatch: expected 20, "
       "got 19"},
      {"short object id in a stream item", vcs::EvoLogEvent::descriptor(), ld(3, id_body(19)),
       "EvoLogEvent.commit_oid: OID length mismatch: expected 20, got 19"},
      {"present but empty object id", vcs::EvoLogEvent::descriptor(), ld(3, ld(1, "")),
       "EvoLogEvent.commit_oid: OID length mismatch: expected 20, got 0"},
      {"long change id", vcs::OpEvent::descriptor(), ld(1, id_body(20)),
       "OpEvent.change_id: OID length mismatch: expected 16, got 20"},
      {"object id given as a number", vcs::ConflictInfo::descriptor(), ld(2, vi(1, 3)),
       "ConflictInfo.adds: wire type mismatch: received varint, expected length-delimited"},
      {"the ref field keeps its historic spelling", vcs::ResolveRefResponse::descriptor(),
       ld(1, vi(1, 1)),
       "RefInfo.ref_name: ResolveRefResponse.r#ref: wire type mismatch: received varint, "
       "expected length-delimited"},
      {"map entry with a numeric key", vcs::GetXattrsResponse::descriptor(), ld(1, vi(1, 1)),
       "GetXattrsResponse.xattrs: wire type mismatch: received varint, expected "
       "length-delimited"},
      {"string that is not UTF-8", vcs::ListTreeResponse::descriptor(), ld(1, ld(1, "\xff\xfe")),
       "TreeEntry.name: ListTreeResponse.entries: invalid string value: not valid UTF-8"},
      {"nested length past its message", vcs::GetCommitResponse::descriptor(),
       ld(1, key(10, 2) + varint(5) + "ab"),
       "Commit.message: GetCommitResponse.commit: delimited length exceeded"},
      {"input ends inside a field", vcs::ListTreeResponse::descriptor(),
       key(2, 2) + varint(9) + "abc", "ListTreeResponse.next_page_token: buffer underflow"},
      {"field number zero", vcs::BlobChunk::descriptor(), key(0, 0) + varint(1),
       "invalid field number: 0"},
      {"wire type above five", vcs::BlobChunk::descriptor(), key(1, 6), "invalid wire type: 6"},
      {"key wider than 32 bits", vcs::BlobChunk::descriptor(), varint(1ull << 35) + varint(0),
       "invalid key: 34359738368"},
      {"first fault on the wire is the one reported", vcs::Commit::descriptor(),
       ld(2, id_body(3)) + ld(1, id_body(4)),
       "Commit.tree_oid: OID length mismatch: expected 20, got 3"},
      {"empty object id message field", vcs::Oid::descriptor(), ld(1, ""),
       "OID length mismatch: expected 20, got 0"},
      {"change id of twenty bytes", vcs::ChangeId::descriptor(), id_body(20),
       "OID length mismatch: expected 16, got 20"},
      {"object id cut off after its length", vcs::Oid::descriptor(),
       key(1, 2) + varint(20) + std::string(12, 'x'), "OID: buffer underrun"},
      {"object id field 1 as a number", vcs::Oid::descriptor(), vi(1, 20),
       "wire type mismatch: received varint, expected length-delimited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto error = check_wire(c.bytes, c.type);
    // Must be fatal, since the lines below dereference the error.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->to_string(), c.message);
    EXPECT_EQ(error->to_status().error_code(), grpc::StatusCode::INTERNAL);
    // The status carries the same text as to_string, with the common prefix in front.
    EXPECT_EQ(error->to_status().error_message(), kPrefix + c.message);
  }
}

TEST(WireDecode, FailedDecodeLeavesNoPartialMessage) {
  vcs::GetChangeResponse out;
  // The message starts with old content, and the input holds a valid field 2 before the short id.
  // Neither may remain after the failure, so a caller cannot mistake half an answer for a whole
  // one.
  out.add_files("stale");
  const grpc::Status status = decode_message(ld(2, "a") + ld(1, ld(2, id_body(19))), &out);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(out.files_size(), 0);
  EXPECT_FALSE(out.has_change());
}

// Bytes arrive from gRPC in slices that may end anywhere, so each buffer is cut in two at an
// awkward point. The decoding result travels in the status member beside the message, and the
// caller must check it before using the message.
TEST(WireDecode, DecodedTraitsReadFragmentedBuffersAndReportThroughTheValue) {
  const std::string good = ld(1, "abc") + vi(2, 1);
  const std::string bad = ld(1, vi(1, 1));
  const auto buffer_of = [](const std::string& bytes, std::size_t split) {
    grpc::Slice slices[] = {grpc::Slice(bytes.substr(0, split)), grpc::Slice(bytes.substr(split))};
    return grpc::ByteBuffer(slices, 2);
  };
  using Traits = grpc::SerializationTraits<Decoded<vcs::BlobChunk>>;

  // The good bytes start with a key and a length, so a split at 2 parts the length from the text
  // abc.
  grpc::ByteBuffer whole = buffer_of(good, 2);
  Decoded<vcs::BlobChunk> chunk;
  EXPECT_TRUE(Traits::Deserialize(&whole, &chunk).ok());
  EXPECT_TRUE(chunk.status.ok());
  EXPECT_EQ(chunk.message.data(), "abc");
  EXPECT_TRUE(chunk.message.eof());

  // A split at 1 leaves the key alone in the first slice and its length in the second.
  grpc::ByteBuffer broken = buffer_of(bad, 1);
  Decoded<vcs::ResolveRefResponse> ref;
  // gRPC sees success; the caller sees the failure.
  EXPECT_TRUE(
      grpc::SerializationTraits<Decoded<vcs::ResolveRefResponse>>::Deserialize(&broken, &ref).ok());
  // The fault keeps its full path and prefix, just as when the bytes are checked directly.
  EXPECT_EQ(ref.status.error_message(),
            kPrefix +
                "RefInfo.ref_name: ResolveRefResponse.r#ref: wire type mismatch: received varint, "
                "expected length-delimited");
}

}  // namespace
}  // namespace tulv::client
