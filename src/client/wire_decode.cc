/*
 * Checks protobuf bytes against a message descriptor before the protobuf parser runs, so that a
 * malformed message yields an error naming the fields that led to the fault. A gRPC buffer is
 * first turned into one contiguous slice, and a recursive walk then follows the descriptor over
 * those bytes without storing any values. The first error stops the walk, collects message and
 * field names as the recursion unwinds, and becomes an INTERNAL status. Only input that passes the
 * walk is parsed into the output message, which is left cleared on failure.
 */
#include "client/wire_decode.h"

#include <fmt/format.h>
#include <google/protobuf/stubs/common.h>

#include <cstdint>

#include "client/ids.h"
#include "tulv/vcs.pb.h"

namespace tulv::client {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Nested messages (and groups being skipped) deeper than this fail the decode.
constexpr int kRecursionLimit = 100;

// The low three bits of a field key. read_key rejects 6 and 7 by comparing with kFixed32, so that
// must stay the largest value here.
enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// These names become part of the mismatch error text, so changing one changes what callers see.
const char* wire_type_name(std::uint32_t type) {
  switch (type) {
    case kVarint:
      return "varint";
    case kFixed64:
      return "64-bit";
    case kLengthDelimited:
      return "length-delimited";
    case kStartGroup:
      return "start-group";
    case kEndGroup:
      return "end-group";
    case kFixed32:
      return "32-bit";
  }
  return "unknown";
}

// Gives the wire type of a single element. A packed repeated field arrives as length-delimited
// instead, and walk_message allows for that separately.
std::uint32_t expected_wire_type(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_ENUM:
      return kVarint;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return kFixed64;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return kFixed32;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
  }
  return kLengthDelimited;
}

// The size an id message's field 1 must have, or 0 for any other message.
std::size_t id_size(const Descriptor* type) {
  // Comparing addresses is enough because a generated message type has a single descriptor in the
  // generated pool.
  if (type == vcs::Oid::descriptor()) return Oid::kSize;
  if (type == vcs::ChangeId::descriptor()) return ChangeId::kSize;
  return 0;
}

// The name a field goes by in error texts.
std::string field_error_name(const Descriptor* type, const FieldDescriptor* field) {
  // Error texts name this one field "r#ref"; callers match on those texts, so the spelling stays.
  if (type->full_name() == "tulv.vcs.ResolveRefResponse" && field->name() == "ref") {
    return "r#ref";
  }
  return field->name();
}

// Borrows the input, which must outlive the walker. The helpers share one convention: `p` is a
// cursor advanced past what was read, `limit` is the end of the enclosing message, and an empty
// optional means success. `nested` affects only which text an overrun gets.
class WireWalker {
 public:
  explicit WireWalker(std::string_view bytes)
      : begin_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(begin_ + bytes.size()) {}

  std::optional<DecodeError> walk(const Descriptor* type) {
    // An id message can itself be the top-level type, in which case no enclosing field adds a path
    // entry to its errors.
    if (const std::size_t size = id_size(type)) return walk_id(begin_, end_, size, false);
    return walk_message(type, begin_, end_, 0, false);
  }

 private:
  // Reading past `limit`: inside a nested message its length was exceeded, at the top level the
  // input simply ran out.
  static DecodeError overrun(bool nested) {
    return DecodeError{{}, nested ? "delimited length exceeded" : "buffer underflow"};
  }

  // Decodes seven bits per byte, lowest group first, until a byte without the high bit. For
  // example AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300. `out` is written only on success.
  static std::optional<DecodeError> read_varint(const std::uint8_t*& p, const std::uint8_t* limit,
                                                bool nested, std::uint64_t* out) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == limit) return overrun(nested);
      const std::uint8_t b = *p++;
      // Nine bytes supply 63 bits, so the tenth has room for one more. A larger value would
      // overflow 64 bits or ask for an eleventh byte.
      if (i == 9 && b > 1) return DecodeError{{}, "invalid varint"};
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        *out = value;
        return std::nullopt;
      }
    }
    return DecodeError{{}, "invalid varint"};
  }

  struct Key {
    std::uint32_t number;
    std::uint32_t wire_type;
  };

  // Splits a key into field number and wire type: 0x0A is 10, so the type is 10 & 7 = 2
  // (length-delimited) and the number is 10 >> 3 = 1.
  static std::optional<DecodeError> read_key(const std::uint8_t*& p, const std::uint8_t* limit,
                                             bool nested, Key* key) {
    std::uint64_t raw = 0;
    if (auto e = read_varint(p, limit, nested, &raw)) return e;
    // With the key held to 32 bits, the number is at most 0xFFFFFFFF >> 3 = 536870911, the largest
    // field number protobuf allows, and it fits the int cast in walk_message.
    if (raw > 0xFFFFFFFFu) return DecodeError{{}, fmt::format("invalid key: {}", raw)};
    key->wire_type = static_cast<std::uint32_t>(raw & 7);
    key->number = static_cast<std::uint32_t>(raw >> 3);
    if (key->wire_type > kFixed32) {
      return DecodeError{{}, fmt::format("invalid wire type: {}", key->wire_type)};
    }
    if (key->number == 0) return DecodeError{{}, "invalid field number: 0"};
    return std::nullopt;
  }

  // Reads a length prefix and checks that many bytes remain before `limit`.
  static std::optional<DecodeError> read_length(const std::uint8_t*& p, const std::uint8_t* limit,
                                                bool nested, std::uint64_t* len) {
    if (auto e = read_varint(p, limit, nested, len)) return e;
    // Compares with the bytes left rather than computing `p + len`, since a huge length would take
    // the pointer out of range before it could be tested.
    if (*len > static_cast<std::uint64_t>(limit - p)) return overrun(nested);
    return std::nullopt;
  }

  // Steps over a value of `key`'s wire type that no defined field claims.
  std::optional<DecodeError> skip(const std::uint8_t*& p, const std::uint8_t* limit, Key key,
                                  int depth, bool nested) {
    switch (key.wire_type) {
      case kVarint: {
        std::uint64_t ignored;
        return read_varint(p, limit, nested, &ignored);
      }
      case kFixed64:
      case kFixed32: {
        const std::size_t n = key.wire_type == kFixed64 ? 8 : 4;
        if (static_cast<std::size_t>(limit - p) < n) return overrun(nested);
        p += n;
        return std::nullopt;
      }
      case kLengthDelimited: {
        std::uint64_t len = 0;
        if (auto e = read_length(p, limit, nested, &len)) return e;
        p += len;
        return std::nullopt;
      }
      case kStartGroup: {
        // Groups nest by recursion, so the depth limit keeps hostile or broken input from
        // exhausting the stack.
        if (depth + 1 > kRecursionLimit) return DecodeError{{}, "recursion limit reached"};
        for (;;) {
          Key inner{};
          // A group that is never closed ends here: at `limit` the key read reports an overrun, so
          // the loop cannot run past the input.
          if (auto e = read_key(p, limit, nested, &inner)) return e;
          // The end tag must carry the number of the group that is open; inner groups have already
          // consumed their own end tags in the recursive call.
          if (inner.wire_type == kEndGroup) {
            if (inner.number != key.number) return DecodeError{{}, "unexpected end group tag"};
            return std::nullopt;
          }
          if (auto e = skip(p, limit, inner, depth + 1, nested)) return e;
        }
      }
      case kEndGroup:
      default:
        // An end tag that closes an open group is consumed by the loop above, so one arriving here
        // has no matching start.
        return DecodeError{{}, "unexpected end group tag"};
    }
  }

  // An id message: field 1 must be length-delimited and exactly `size` bytes long.
  std::optional<DecodeError> walk_id(const std::uint8_t* p, const std::uint8_t* limit,
                                     std::size_t size, bool nested) {
    // An empty body, or one without field 1, passes. If field 1 occurs several times, each
    // occurrence is checked.
    while (p < limit) {
      Key key{};
      if (auto e = read_key(p, limit, nested, &key)) return e;
      if (key.number != 1) {
        if (auto e = skip(p, limit, key, 0, nested)) return e;
        continue;
      }
      if (key.wire_type != kLengthDelimited)
        return wire_type_mismatch(key.wire_type, kLengthDelimited);
      std::uint64_t len = 0;
      // Uses read_varint, not read_length, so that a wrong length is reported as an id length
      // mismatch even when the input is also too short to hold it.
      if (auto e = read_varint(p, limit, nested, &len)) return e;
      if (len != size) return DecodeError{{}, id_length_mismatch(size, len)};
      if (static_cast<std::size_t>(limit - p) < size)
        return DecodeError{{}, "OID: buffer underrun"};
      p += size;
    }
    return std::nullopt;
  }

  static DecodeError wire_type_mismatch(std::uint32_t got, std::uint32_t expected) {
    return DecodeError{{},
                       fmt::format("wire type mismatch: received {}, expected {}",
                                   wire_type_name(got), wire_type_name(expected))};
  }

  // One value of a defined field; the key has been read and its wire type found acceptable.
  std::optional<DecodeError> walk_value(const FieldDescriptor* field, std::uint32_t wire_type,
                                        const std::uint8_t*& p, const std::uint8_t* limit,
                                        int depth, bool nested) {
    // Values that are not length-delimited have no inner structure to check here beyond being
    // complete, which skip already verifies.
    if (wire_type != kLengthDelimited) return skip(p, limit, Key{1, wire_type}, depth, nested);
    std::uint64_t len = 0;
    if (auto e = read_length(p, limit, nested, &len)) return e;
    const std::uint8_t* body = p;
    // From here `p` is both the caller's position after the value and the end of the body, so the
    // checks below work on the range from `body` to `p`.
    p += len;
    switch (field->type()) {
      case FieldDescriptor::TYPE_STRING:
        if (!google::protobuf::internal::IsStructurallyValidUTF8(
                reinterpret_cast<const char*>(body), static_cast<int>(len))) {
          return DecodeError{{}, "invalid string value: not valid UTF-8"};
        }
        return std::nullopt;
      case FieldDescriptor::TYPE_MESSAGE: {
        const Descriptor* type = field->message_type();
        if (const std::size_t size = id_size(type)) return walk_id(body, p, size, true);
        // The top-level message has depth 0, so 100 levels of nesting below it pass and the next
        // one fails.
        if (depth + 1 > kRecursionLimit) return DecodeError{{}, "recursion limit reached"};
        return walk_message(type, body, p, depth + 1, true);
      }
      case FieldDescriptor::TYPE_BYTES:
        return std::nullopt;
      default:
        // A packed run of numbers: each must be whole.
        for (const std::uint8_t* q = body; q < p;) {
          const std::uint32_t element = expected_wire_type(field);
          // Each element must end within the run. Five bytes for a 32-bit field fail: the first
          // element takes four, and the one byte left is too short for another. An empty run
          // passes.
          if (auto e = skip(q, p, Key{1, element}, depth, true)) return e;
        }
        return std::nullopt;
    }
  }

  std::optional<DecodeError> walk_message(const Descriptor* type, const std::uint8_t* p,
                                          const std::uint8_t* limit, int depth, bool nested) {
    while (p < limit) {
      Key key{};
      if (auto e = read_key(p, limit, nested, &key)) return e;
      const FieldDescriptor* field = type->FindFieldByNumber(static_cast<int>(key.number));
      // Unknown fields are stepped over, so messages with newer fields still decode. An error
      // inside one is returned without a path entry for this message.
      if (field == nullptr) {
        if (auto e = skip(p, limit, key, depth, nested)) return e;
        continue;
      }
      const std::uint32_t expected = expected_wire_type(field);
      // A repeated number field is accepted packed or one element at a time, whichever form the
      // schema declares.
      const bool packed_ok =
          field->is_repeated() && field->is_packable() && key.wire_type == kLengthDelimited;
      std::optional<DecodeError> e;
      if (key.wire_type != expected && !packed_ok) {
        e = wire_type_mismatch(key.wire_type, expected);
      } else {
        e = walk_value(field, key.wire_type, p, limit, depth, nested);
      }
      if (e) {
        // A map's entries are an encoding detail: their failures are the map field's.
        if (!type->options().map_entry()) {
          // Entries are appended while the recursion returns, so the innermost field comes first
          // in `path`.
          e->path.emplace_back(type->name(), field_error_name(type, field));
        }
        return e;
      }
    }
    return std::nullopt;
  }

  const std::uint8_t* begin_;
  const std::uint8_t* end_;
};

}  // namespace

// Prints the path innermost first. A bad field `x` of message `A`, held in field `a` of `B`, reads
// "A.x: B.a: " followed by the description.
std::string DecodeError::to_string() const {
  std::string out;
  for (const auto& [message, field] : path) out += fmt::format("{}.{}: ", message, field);
  out += description;
  return out;
}

grpc::Status DecodeError::to_status() const {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string(kDecodeFailurePrefix) + to_string());
}

std::optional<DecodeError> check_wire(std::string_view bytes, const Descriptor* type) {
  return WireWalker(bytes).walk(type);
}

grpc::Status decode_message(std::string_view bytes, google::protobuf::Message* out) {
  out->Clear();
  // The walk runs first because the parser returns just a bool, which could not say where the
  // input is broken.
  if (auto e = check_wire(bytes, out->GetDescriptor())) return e->to_status();
  if (!out->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // The walk accepts only what the parser accepts, so this is a broken expectation; it still
    // fails the message rather than handing out a partial one.
    out->Clear();
    return DecodeError{{}, "message rejected by the parser"}.to_status();
  }
  return grpc::Status::OK;
}

grpc::Status decode_message(const grpc::ByteBuffer& buffer, google::protobuf::Message* out) {
  // A message with no fields set encodes to zero bytes, so an empty buffer takes the ordinary path
  // as empty input instead of being an error.
  if (!buffer.Valid() || buffer.Length() == 0) return decode_message(std::string_view(), out);
  // Owns or references the bytes that the view below points into, so it must stay alive until
  // decoding returns.
  grpc::Slice slice;
  // One slice is the common case for small messages and needs no copy.
  if (!buffer.TrySingleSlice(&slice).ok() && !buffer.DumpToSingleSlice(&slice).ok()) {
    // This path never reaches the other overload, which would otherwise clear the output.
    out->Clear();
    return DecodeError{{}, "unreadable message buffer"}.to_status();
  }
  return decode_message(
      std::string_view(reinterpret_cast<const char*>(slice.begin()), slice.size()), out);
}

}  // namespace tulv::client
