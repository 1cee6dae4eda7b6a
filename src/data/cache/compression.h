#pragma once

// Compression of disk-cache entries. The setting is chosen per cache; each stored entry records
// the codec it was written with, so a directory written under one setting stays readable under
// another. Thread-safe: every call uses its own (thread-local) library context.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "data/cache/cache_error.h"

namespace tulv::data {

enum class Compression : std::uint8_t {
  None = 0,  // the default: entries are stored as they are
  Zstd = 1,  // zstd frames with a content checksum
  Lz4 = 2,   // LZ4 frames (the frame format) with a content checksum
};

// "none", "zstd", "lz4".
const char* compression_name(Compression c);

// The stored form of `raw` under `c`. `None` returns a copy.
std::expected<std::string, CacheError> compress(Compression c, std::string_view raw);

// Reverses `compress`. `raw_len` is the length recorded at write time; a frame that decodes to
// another length, or does not decode, is a `Corrupt` error.
std::expected<std::string, CacheError> decompress(Compression c, std::string_view stored,
                                                  std::uint64_t raw_len);

}  // namespace tulv::data
