#pragma once

// Decoding of the service's answers and stream items with the checks the generated parser does
// not make: an object id or change id whose bytes are not exactly 20 or 16 long, a defined field
// that arrives with another wire type (the generated parser quietly keeps it as an unknown field),
// and a present-but-empty id field (which the parsed message cannot tell from an absent one).
// The checks walk the raw bytes once, guided by the message's descriptor, in wire order, so the
// first fault on the wire is the one reported, with the path of message and field names that
// leads to it.
//
// A failed decode becomes a status of code INTERNAL whose message is "failed to decode Protobuf
// message: ", then "Message.field: " for each level, innermost first, then the description.
//
// `Decoded<M>` plugs this into gRPC: a call made with `Decoded<M>` as its response type runs the
// checks on every message received, inside the call attempt, and hands the outcome to the caller
// instead of letting gRPC turn a bad message into a status of its own choosing.
//
// Everything here is stateless and safe to call from any thread.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/config.h>
#include <grpcpp/support/status.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulv::client {

// Why a message failed to decode.
struct DecodeError {
  // (message name, field name) for each level the failure passed, innermost first.
  std::vector<std::pair<std::string, std::string>> path;
  std::string description;

  // "Change.current_commit_oid: GetChangeResponse.change: OID length mismatch: expected 20, got 19"
  std::string to_string() const;
  // INTERNAL, "failed to decode Protobuf message: " + `to_string()`.
  grpc::Status to_status() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The prefix of every decode-failure status message.
inline constexpr std::string_view kDecodeFailurePrefix = "failed to decode Protobuf message: ";

// Checks that `bytes` is a sound encoding of a `type` message. None when it is.
std::optional<DecodeError> check_wire(std::string_view bytes,
                                      const google::protobuf::Descriptor* type);

// Checks `bytes` and parses them into `out`. On failure `out` is left empty (never partial) and
// the status says why.
grpc::Status decode_message(std::string_view bytes, google::protobuf::Message* out);
// The same over the (possibly fragmented) bytes gRPC received.
grpc::Status decode_message(const grpc::ByteBuffer& buffer, google::protobuf::Message* out);

// A response or stream item as received: the message when `status` is OK, else an empty message
// and the decode failure. Use it as the response type of a call (for example
// `blocking_unary_call` with a `Decoded<Resp>` answer, or `ClientReader<Decoded<Item>>`).
template <typename M>
struct Decoded {
  M message;
  grpc::Status status;
};

}  // namespace tulv::client

namespace grpc {

template <typename M>
class SerializationTraits<tulv::client::Decoded<M>, void> {
 public:
  static Status Serialize(const tulv::client::Decoded<M>& value, ByteBuffer* buffer,
                          bool* own_buffer) {
    return SerializationTraits<M>::Serialize(value.message, buffer, own_buffer);
  }

  // Always succeeds as far as gRPC is concerned: a bad message is reported through `status` so
  // that the caller sees our texts, and a stream goes on to the next item.
  static Status Deserialize(ByteBuffer* buffer, tulv::client::Decoded<M>* out) {
    out->status = tulv::client::decode_message(*buffer, &out->message);
    buffer->Clear();
    return Status::OK;
  }
};

}  // namespace grpc
