/*
 * Encodes and decodes cache entries as zstd frames, LZ4 frames or plain copies. The two public
 * functions select the codec; decoding allocates the recorded raw length and accepts only output
 * that fills it exactly. Contexts kept between calls belong to one thread and are reset before
 * each use. Library failures while encoding become `Compression` errors, and failures while
 * decoding become `Corrupt` ones.
 */
#include "data/cache/compression.h"

#include <fmt/format.h>
#include <lz4frame.h>
#include <zstd.h>

#include <memory>

namespace tulv::data {
namespace {

// Level 1: cache entries are written on the eviction path, where speed matters more than ratio.
constexpr int kZstdLevel = 1;

struct ZstdContexts {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ~ZstdContexts() {
    ZSTD_freeCCtx(c);
    ZSTD_freeDCtx(d);
  }
};

// Both contexts are created on a thread's first use of either direction and freed when the thread
// ends, which spares an allocation per entry.
ZstdContexts& zstd_contexts() {
  thread_local ZstdContexts contexts;
  return contexts;
}

CacheError lib_error(const char* what, const char* name) {
  return CacheError(CacheError::Kind::Compression, fmt::format("{}: {}", what, name));
}

std::expected<std::string, CacheError> zstd_compress(std::string_view raw) {
  auto& ctx = zstd_contexts();
  // This reset clears the parameters too, so the level and checksum flag must be set after it.
  ZSTD_CCtx_reset(ctx.c, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(ctx.c, ZSTD_c_compressionLevel, kZstdLevel);
  ZSTD_CCtx_setParameter(ctx.c, ZSTD_c_checksumFlag, 1);
  std::string out;
  // The bound is the worst-case frame size, so incompressible input still fits; the string is cut
  // to the real size afterwards.
  out.resize(ZSTD_compressBound(raw.size()));
  std::size_t n = ZSTD_compress2(ctx.c, out.data(), out.size(), raw.data(), raw.size());
  if (ZSTD_isError(n)) return std::unexpected(lib_error("zstd compress", ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

std::expected<std::string, CacheError> zstd_decompress(std::string_view stored,
                                                       std::uint64_t raw_len) {
  auto& ctx = zstd_contexts();
  ZSTD_DCtx_reset(ctx.d, ZSTD_reset_session_and_parameters);
  std::string out;
  std::size_t n = 0;
  // The callback's size argument may be the allocated capacity; `raw_len` is the bound.
  out.resize_and_overwrite(raw_len, [&](char* p, std::size_t) {
    n = ZSTD_decompressDCtx(ctx.d, p, raw_len, stored.data(), stored.size());
    // The returned value becomes the string's length and must not exceed `raw_len`. An error code
    // is a huge number, so 0 is returned instead and `n` carries the error out to the checks
    // below.
    return ZSTD_isError(n) ? 0 : n;
  });
  if (ZSTD_isError(n)) {
    return std::unexpected(
        CacheError::corrupt(fmt::format("zstd frame does not decode: {}", ZSTD_getErrorName(n))));
  }
  // Catches frames that are too short, such as 90 bytes where 100 were recorded. Longer ones have
  // already failed above for lack of room.
  if (n != raw_len) {
    return std::unexpected(CacheError::corrupt(
        fmt::format("zstd frame decodes to {} bytes, expected {}", n, raw_len)));
  }
  return out;
}

struct Lz4Dctx {
  LZ4F_dctx* d = nullptr;
  Lz4Dctx() { LZ4F_createDecompressionContext(&d, LZ4F_VERSION); }
  ~Lz4Dctx() { LZ4F_freeDecompressionContext(d); }
};

std::expected<std::string, CacheError> lz4_compress(std::string_view raw) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  // Stores the raw size in the frame header; the library reads 0 as unknown.
  prefs.frameInfo.contentSize = raw.size();
  std::string out;
  out.resize(LZ4F_compressFrameBound(raw.size(), &prefs));
  std::size_t n = LZ4F_compressFrame(out.data(), out.size(), raw.data(), raw.size(), &prefs);
  if (LZ4F_isError(n)) return std::unexpected(lib_error("lz4 compress", LZ4F_getErrorName(n)));
  out.resize(n);
  return out;
}

std::expected<std::string, CacheError> lz4_decompress(std::string_view stored,
                                                      std::uint64_t raw_len) {
  thread_local Lz4Dctx ctx;
  // An earlier call that failed or stopped inside a frame leaves the context midway; without the
  // reset the next entry would be decoded as its continuation.
  LZ4F_resetDecompressionContext(ctx.d);
  std::string out;
  std::size_t produced = 0;
  std::size_t status = 0;
  bool overrun = false;
  out.resize_and_overwrite(raw_len, [&](char* p, std::size_t) {
    const std::size_t cap = raw_len;
    const char* src = stored.data();
    std::size_t src_left = stored.size();
    while (src_left > 0) {
      std::size_t dst_n = cap - produced;
      std::size_t src_n = src_left;
      // Both sizes go in as the room and input available and come back as the bytes written and
      // consumed.
      status = LZ4F_decompress(ctx.d, p + produced, &dst_n, src, &src_n, nullptr);
      if (LZ4F_isError(status)) return produced;
      produced += dst_n;
      src += src_n;
      src_left -= src_n;
      if (status == 0) break;  // frame complete
      // No progress in either direction means the output is full while the frame has more to give;
      // without this exit the loop would never end.
      if (src_n == 0 && dst_n == 0) {
        overrun = true;  // more output than the recorded length
        break;
      }
    }
    return produced;
  });
  if (LZ4F_isError(status)) {
    return std::unexpected(CacheError::corrupt(
        fmt::format("lz4 frame does not decode: {}", LZ4F_getErrorName(status))));
  }
  // A non-zero status here means the input ran out before the frame did. Empty input skips the
  // loop with status 0, so only the length comparison rejects it when `raw_len` is above 0.
  if (status != 0 || overrun || produced != raw_len) {
    return std::unexpected(CacheError::corrupt(fmt::format(
        "lz4 frame incomplete or of the wrong length ({} of {} bytes)", produced, raw_len)));
  }
  return out;
}

}  // namespace

const char* compression_name(Compression c) {
  switch (c) {
    case Compression::None:
      return "none";
    case Compression::Zstd:
      return "zstd";
    case Compression::Lz4:
      return "lz4";
  }
  return "unknown";
}

std::expected<std::string, CacheError> compress(Compression c, std::string_view raw) {
  switch (c) {
    case Compression::None:
      return std::string(raw);
    case Compression::Zstd:
      return zstd_compress(raw);
    case Compression::Lz4:
      return lz4_compress(raw);
  }
  return std::unexpected(CacheError(CacheError::Kind::InvalidArgument, "unknown compression"));
}

std::expected<std::string, CacheError> decompress(Compression c, std::string_view stored,
                                                  std::uint64_t raw_len) {
  switch (c) {
    case Compression::None:
      // Plain entries carry no checksum, so the length is the only thing checked.
      if (stored.size() != raw_len) {
        return std::unexpected(CacheError::corrupt(
            fmt::format("stored {} bytes, expected {}", stored.size(), raw_len)));
      }
      return std::string(stored);
    case Compression::Zstd:
      return zstd_decompress(stored, raw_len);
    case Compression::Lz4:
      return lz4_decompress(stored, raw_len);
  }
  // `compress` reports an unknown codec as an invalid argument; here the codec comes from a stored
  // entry, so it counts as corruption.
  return std::unexpected(CacheError::corrupt("unknown compression code"));
}

}  // namespace tulv::data
