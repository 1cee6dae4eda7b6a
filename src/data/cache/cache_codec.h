#pragma once

// The disk forms of cache keys and values, and the hashes that place keys in the memory part.
//
// Key forms: an object id is its 20 raw bytes in order with nothing before or after them;
// reading one consumes exactly 20 bytes and fails when fewer remain. An inode number is its 8
// bytes, least significant first. Value forms: byte buffers are stored as they are; a tree
// listing has the little-endian layout written by `encode_tree_listing`.

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/ids.h"
#include "data/cache/cache_error.h"
#include "data/cache/tree_listing.h"

namespace tulv::data {

static_assert(std::endian::native == std::endian::little, "disk forms assume a little-endian host");

template <class K>
struct CacheKeyCodec;

template <>
struct CacheKeyCodec<client::Oid> {
  static constexpr std::size_t kSize = 20;
  static void encode(const client::Oid& key, std::string& out) {
    out.append(reinterpret_cast<const char*>(key.bytes().data()), kSize);
  }
  // Consumes exactly 20 bytes of `in`.
  static std::expected<client::Oid, CacheError> decode(std::string_view& in);
};

template <>
struct CacheKeyCodec<std::uint64_t> {
  static constexpr std::size_t kSize = 8;
  static void encode(std::uint64_t key, std::string& out) {
    char b[kSize];
    std::memcpy(b, &key, kSize);
    out.append(b, kSize);
  }
  // Consumes exactly 8 bytes of `in`.
  static std::expected<std::uint64_t, CacheError> decode(std::string_view& in);
};

template <class K>
std::string encode_cache_key(const K& key) {
  std::string out;
  CacheKeyCodec<K>::encode(key, out);
  return out;
}

// Hashes for the memory part. Object ids are SHA-1 digests, already uniform, so eight of their
// bytes serve; inode numbers are dense and get a full mix.
template <class K>
struct CacheKeyHash;

template <>
struct CacheKeyHash<client::Oid> {
  std::size_t operator()(const client::Oid& key) const noexcept {
    std::uint64_t h;
    std::memcpy(&h, key.bytes().data() + 4, sizeof h);
    return h;
  }
};

template <>
struct CacheKeyHash<std::uint64_t> {
  std::size_t operator()(std::uint64_t x) const noexcept {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
};

// Key equality for the memory part: object ids compare as three word loads, inline, rather than
// through a library call.
template <class K>
struct CacheKeyEqual : std::equal_to<K> {};

template <>
struct CacheKeyEqual<client::Oid> {
  bool operator()(const client::Oid& a, const client::Oid& b) const noexcept {
    const std::uint8_t* x = a.bytes().data();
    const std::uint8_t* y = b.bytes().data();
    std::uint64_t x0, x1, y0, y1;
    std::uint32_t x2, y2;
    std::memcpy(&x0, x, 8);
    std::memcpy(&y0, y, 8);
    std::memcpy(&x1, x + 8, 8);
    std::memcpy(&y1, y + 8, 8);
    std::memcpy(&x2, x + 16, 4);
    std::memcpy(&y2, y + 16, 4);
    return ((x0 ^ y0) | (x1 ^ y1) | (x2 ^ y2)) == 0;
  }
};

template <class T>
struct CacheValueCodec;

template <>
struct CacheValueCodec<std::string> {
  // The bytes to store; `scratch` is unused for buffers, which are stored as they are.
  static std::string_view encode(const std::string& value, std::string& /*scratch*/) {
    return value;
  }
  static std::expected<std::shared_ptr<const std::string>, CacheError> decode(std::string bytes) {
    return std::make_shared<const std::string>(std::move(bytes));
  }
};

void encode_tree_listing(const TreeListing& listing, std::string& out);
std::expected<TreeListing, CacheError> decode_tree_listing(std::string_view in);

template <>
struct CacheValueCodec<TreeListing> {
  static std::string_view encode(const TreeListing& value, std::string& scratch) {
    scratch.clear();
    encode_tree_listing(value, scratch);
    return scratch;
  }
  static std::expected<std::shared_ptr<const TreeListing>, CacheError> decode(std::string bytes) {
    auto listing = decode_tree_listing(bytes);
    if (!listing) return std::unexpected(std::move(listing.error()));
    return std::make_shared<const TreeListing>(std::move(*listing));
  }
};

}  // namespace tulv::data
