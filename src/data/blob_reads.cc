// Blob reads through the "blobs" cache: the whole blob is fetched once, whatever range is asked
// for, and handed out as the cached buffer itself; windows are cut from it, or read from the
// disk tier alone when the blob is too heavy for memory.

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "data/blob_range.h"
#include "data/tulv_data.h"
#include "util/log.h"

namespace tulv::data {
namespace {

// The whole blob from the service, whatever range was asked for: the cache keeps whole blobs.
// A known size bounds the stream.
std::expected<std::string, DataError> fetch_whole_blob(const TulvData& data, std::string_view org,
                                                       std::string_view repo,
                                                       const client::Oid& blob,
                                                       std::optional<std::uint64_t> size) {
  auto state = data.repo_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  auto fetched = state->client->get_blob(blob, 0, 0, size);
  if (!fetched) {
    return std::unexpected(DataError::sdk("get_blob",
                                          fmt::format("{} in {}/{}", blob.to_hex(), org, repo),
                                          std::move(fetched.error())));
  }
  return std::move(*fetched);
}

// The range a windowed read asks for, as its caller gave it.
struct AskedRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Reads come in many small pieces: the span's fields are only built when someone listens.
std::optional<log::SpanEnter> enter_read_span(std::string_view org, std::string_view repo,
                                              const client::Oid& blob,
                                              std::optional<AskedRange> asked) {
  std::optional<log::SpanEnter> entered;
  if (!log::enabled(log::Level::Debug)) return entered;
  if (asked) {
    entered.emplace(log::Span::create(log::Level::Debug, "TulvData::read_blob", kDataTarget,
                                      {{"org", org},
                                       {"repo", repo},
                                       {"offset", asked->offset},
                                       {"length", asked->length},
                                       {"oid_hex", blob.to_hex()}})
                        .enter());
  } else {
    entered.emplace(log::Span::create(log::Level::Debug, "TulvData::read_blob", kDataTarget,
                                      {{"org", org}, {"repo", repo}, {"oid_hex", blob.to_hex()}})
                        .enter());
  }
  return entered;
}

void log_miss() {
  TULV_DEBUG(kDataTarget, "blob cache miss, fetching from VCS", {"cache", "blob"}, {"hit", false});
}

}  // namespace

std::expected<TulvData::BlobFill, DataError> TulvData::fill_blob(
    std::string_view org, std::string_view repo, const client::Oid& blob,
    std::optional<std::uint64_t> size) {
  auto outcome = blob_fills_.run(blob, [&]() -> std::expected<BlobFill, DataError> {
    // A fetch that ended between this caller's miss and its turn has stored the blob already.
    // A failed look here is the miss the caller has logged.
    if (auto cached = blobs()->get(blob); cached && *cached) {
      return BlobFill{.content = std::move(**cached), .fetched = false};
    }
    auto fetched = fetch_whole_blob(*this, org, repo, blob, size);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return BlobFill{
        .content = blobs()->insert(blob, std::make_shared<const std::string>(std::move(*fetched))),
        .fetched = true};
  });
  if (outcome.result && !outcome.led) outcome.result->fetched = false;
  return std::move(outcome.result);
}

std::expected<BlobContent, DataError> TulvData::read_blob(std::string_view org,
                                                          std::string_view repo,
                                                          const client::Oid& blob,
                                                          std::optional<std::uint64_t> size) {
  auto entered = enter_read_span(org, repo, blob, std::nullopt);
  auto cached = blobs()->get(blob);
  if (!cached) {
    // A cache closed by the process's exit is only missed.
    if (cached.error().kind() != CacheError::Kind::Closed) {
      TULV_ERROR(kDataTarget, "blob cache get failed — treating as miss",
                 {"err", cached.error().to_string()});
    }
  } else if (*cached) {
    TULV_DEBUG(kDataTarget, "blob cache hit", {"cache", "blob"}, {"hit", true},
               {"blob_len", static_cast<std::uint64_t>((**cached)->size())});
    return std::move(**cached);
  }
  log_miss();
  auto filled = fill_blob(org, repo, blob, size);
  if (!filled) return std::unexpected(std::move(filled.error()));
  return std::move(filled->content);
}

std::expected<std::string, DataError> TulvData::read_blob_range(
    std::string_view org, std::string_view repo, const client::Oid& blob, std::uint64_t offset,
    std::uint64_t length, std::optional<std::uint64_t> size) {
  auto entered = enter_read_span(org, repo, blob, AskedRange{offset, length});
  auto cached = blobs()->get_window(blob, offset, length);
  if (!cached) {
    // A cache closed by the process's exit is only missed.
    if (cached.error().kind() != CacheError::Kind::Closed) {
      TULV_ERROR(kDataTarget, "blob cache get failed — treating as miss",
                 {"err", cached.error().to_string()});
    }
  } else if (*cached) {
    BlobCache::Window& window = **cached;
    if (!window.whole) {
      TULV_DEBUG(kDataTarget, "blob cache hit", {"cache", "blob"}, {"hit", true},
                 {"window_len", static_cast<std::uint64_t>(window.bytes.size())});
      return std::move(window.bytes);
    }
    TULV_DEBUG(kDataTarget, "blob cache hit", {"cache", "blob"}, {"hit", true},
               {"blob_len", static_cast<std::uint64_t>(window.whole->size())});
    return cut_range(*window.whole, offset, length);
  }
  log_miss();
  auto filled = fill_blob(org, repo, blob, size);
  if (!filled) return std::unexpected(std::move(filled.error()));
  return cut_range(*filled->content, offset, length);
}

bool TulvData::keeps_sent_blob(std::uint64_t size) const {
  // A quarter of the memory tier, so one write cannot sweep out what readers hold.
  return size <= blobs()->memory_capacity() / 4;
}

void TulvData::remember_sent_blob(const client::Oid& blob,
                                  std::shared_ptr<const std::string> content) {
  blobs()->insert(blob, std::move(content));
}

std::expected<PrefetchFill, DataError> TulvData::prefetch_blob(std::string_view org,
                                                               std::string_view repo,
                                                               const client::Oid& blob,
                                                               std::optional<std::uint64_t> size) {
  // Only presence matters here: a blob on disk is not read, nor brought back into memory.
  if (blobs()->contains(blob)) return PrefetchFill{};
  auto filled = fill_blob(org, repo, blob, size);
  if (!filled) return std::unexpected(std::move(filled.error()));
  if (!filled->fetched) return PrefetchFill{};
  return PrefetchFill{.fetched = true, .bytes = filled->content->size()};
}

BlobContent TulvData::peek_blob(const client::Oid& blob) { return blobs()->peek_memory(blob); }

}  // namespace tulv::data
