/*
 * Turns cache keys and tree listings into flat bytes and back. A listing is a 32-bit count and
 * then its entries, with each variable part preceded by its length, so encoder and decoder must
 * agree on fields, widths and order. Decoding a listing goes through a `Reader` that checks the
 * remaining length before each read, and a fault gives a corrupt error, not a partial listing.
 */
#include "data/cache/cache_codec.h"

#include <fmt/format.h>

namespace tulv::data {
namespace {

// Copies the value's bytes in host order. Callers spell out `T`, because it alone fixes the width
// on disk.
template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

void put_oid(std::string& out, const client::Oid& id) {
  out.append(reinterpret_cast<const char*>(id.bytes().data()), client::Oid::kSize);
}

// Reads fixed-size fields off the front of a view; the first short read fails the decode.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // On a short read neither `v` nor the view changes. The value is copied out because names of
  // varying length leave later fields unaligned.
  template <class T>
  bool get(T& v) {
    if (in_.size() < sizeof(T)) return false;
    std::memcpy(&v, in_.data(), sizeof(T));
    in_.remove_prefix(sizeof(T));
    return true;
  }
  bool get_bytes(std::size_t n, std::string_view& v) {
    if (in_.size() < n) return false;
    v = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  bool get_oid(client::Oid& id) {
    std::string_view b;
    if (!get_bytes(client::Oid::kSize, b)) return false;
    // Dereferenced without a check, since the slice is exactly `kSize` bytes long.
    id = *client::Oid::from_bytes(b);
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

CacheError short_listing() { return CacheError::corrupt("tree listing ends early"); }

}  // namespace

std::expected<client::Oid, CacheError> CacheKeyCodec<client::Oid>::decode(std::string_view& in) {
  // A short input is refused before `in` moves, so the caller's view is unchanged on failure.
  if (in.size() < kSize) {
    return std::unexpected(CacheError::corrupt(
        fmt::format("object id key needs {} bytes, {} left", kSize, in.size())));
  }
  auto id = client::Oid::from_bytes(in.substr(0, kSize));
  in.remove_prefix(kSize);
  return *id;
}

std::expected<std::uint64_t, CacheError> CacheKeyCodec<std::uint64_t>::decode(
    std::string_view& in) {
  if (in.size() < kSize) {
    return std::unexpected(
        CacheError::corrupt(fmt::format("inode key needs {} bytes, {} left", kSize, in.size())));
  }
  std::uint64_t v;
  std::memcpy(&v, in.data(), kSize);
  in.remove_prefix(kSize);
  return v;
}

// An entry named "a.txt" with one add and no removes takes 4 + 5 + 1 + 20 + 8 + 4 + 1 + 2 + 20 + 2
// = 67 bytes, so a listing of just that entry takes 71. An empty listing is the count alone, 4
// zero bytes.
void encode_tree_listing(const TreeListing& listing, std::string& out) {
  put<std::uint32_t>(out, static_cast<std::uint32_t>(listing.size()));
  for (const auto& e : listing) {
    put<std::uint32_t>(out, static_cast<std::uint32_t>(e.name.size()));
    out.append(e.name);
    put<std::uint8_t>(out, static_cast<std::uint8_t>(e.kind));
    put_oid(out, e.oid);
    put<std::uint64_t>(out, e.size);
    put<std::uint32_t>(out, e.mode);
    put<std::uint8_t>(out, static_cast<std::uint8_t>(e.file_type));
    put<std::uint16_t>(out, static_cast<std::uint16_t>(e.adds.size()));
    for (const auto& id : e.adds) put_oid(out, id);
    put<std::uint16_t>(out, static_cast<std::uint16_t>(e.removes.size()));
    for (const auto& id : e.removes) put_oid(out, id);
  }
}

std::expected<TreeListing, CacheError> decode_tree_listing(std::string_view in) {
  Reader r(in);
  std::uint32_t count = 0;
  if (!r.get(count)) return std::unexpected(short_listing());
  TreeListing out;
  // Each entry takes at least 45 bytes, which bounds a hostile count before reserving.
  out.reserve(std::min<std::size_t>(count, in.size() / 45));
  for (std::uint32_t i = 0; i < count; ++i) {
    TreeListingEntry e;
    std::uint32_t name_len = 0;
    std::string_view name;
    std::uint8_t kind = 0, file_type = 0;
    std::uint16_t n = 0;
    // The chain stops at the first short read, and its order is the layout: `name_len` must be
    // read before `get_bytes` uses it.
    if (!r.get(name_len) || !r.get_bytes(name_len, name) || !r.get(kind) || !r.get_oid(e.oid) ||
        !r.get(e.size) || !r.get(e.mode) || !r.get(file_type)) {
      return std::unexpected(short_listing());
    }
    // Checked before the casts below, which would turn a byte such as 3 into an enum value outside
    // the accepted 0 to 2.
    if (kind > 2 || file_type > 2) {
      return std::unexpected(CacheError::corrupt("tree listing entry of unknown kind"));
    }
    // `name` points into `in`, so the entry takes a copy that can outlive the input.
    e.name.assign(name);
    e.kind = static_cast<TreeEntryKind>(kind);
    e.file_type = static_cast<TreeFileType>(file_type);
    if (!r.get(n)) return std::unexpected(short_listing());
    // `n` has 16 bits, so a corrupt count makes at most 65535 ids here before the reads run short.
    e.adds.resize(n);
    for (auto& id : e.adds) {
      if (!r.get_oid(id)) return std::unexpected(short_listing());
    }
    if (!r.get(n)) return std::unexpected(short_listing());
    e.removes.resize(n);
    for (auto& id : e.removes) {
      if (!r.get_oid(id)) return std::unexpected(short_listing());
    }
    out.push_back(std::move(e));
  }
  // The count alone says where the listing ends, so leftover bytes mean that the count and the
  // stored value disagree.
  if (!r.done()) return std::unexpected(CacheError::corrupt("bytes after the tree listing"));
  return out;
}

}  // namespace tulv::data
