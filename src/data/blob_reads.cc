// Blob reads through the "blobs" cache: the whole blob is fetched once, whatever range is asked
// for, and every range is cut from the cached copy.

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>

#include "data/blob_range.h"
#include "data/tulv_data.h"
#include "util/log.h"

namespace tulv::data {

std::string cut_range(std::string_view content, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t n = content.size();
  if (offset >= n) return {};
  std::uint64_t end = n;
  if (length != 0 && length <= std::numeric_limits<std::uint64_t>::max() - offset) {
    end = std::min(offset + length, n);
  }
  return std::string(content.substr(offset, end - offset));
}

namespace {

// The whole blob from the service, whatever range was asked for: the cache keeps whole blobs.
std::expected<std::string, DataError> fetch_whole_blob(const TulvData& data, std::string_view org,
                                                       std::string_view repo,
                                                       const client::Oid& blob) {
  auto state = data.repo_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  auto fetched = state->client->get_blob(blob, 0, 0);
  if (!fetched) {
    return std::unexpected(DataError::sdk("get_blob",
                                          fmt::format("{} in {}/{}", blob.to_hex(), org, repo),
                                          std::move(fetched.error())));
  }
  return std::move(*fetched);
}

}  // namespace

std::expected<std::string, DataError> TulvData::read_blob(std::string_view org,
                                                          std::string_view repo,
                                                          const client::Oid& blob,
                                                          std::uint64_t offset,
                                                          std::uint64_t length) {
  // Reads come in many small pieces: the span's fields are only built when someone listens.
  std::optional<log::SpanEnter> entered;
  if (log::enabled(log::Level::Debug)) {
    entered.emplace(log::Span::create(log::Level::Debug, "TulvData::read_blob", kDataTarget,
                                      {{"org", org},
                                       {"repo", repo},
                                       {"offset", offset},
                                       {"length", length},
                                       {"oid_hex", blob.to_hex()}})
                        .enter());
  }

  BlobCache::Value content;
  auto cached = blobs()->get(blob);
  if (!cached) {
    TULV_ERROR(kDataTarget, "blob cache get failed — treating as miss",
               {"err", cached.error().to_string()});
  } else if (*cached) {
    content = std::move(**cached);
    TULV_DEBUG(kDataTarget, "blob cache hit", {"cache", "blob"}, {"hit", true},
               {"blob_len", static_cast<std::uint64_t>(content->size())});
  }

  if (!content) {
    TULV_DEBUG(kDataTarget, "blob cache miss, fetching from VCS", {"cache", "blob"},
               {"hit", false});
    auto fetched = fetch_whole_blob(*this, org, repo, blob);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    content = blobs()->insert(blob, std::make_shared<const std::string>(std::move(*fetched)));
  }
  return cut_range(*content, offset, length);
}

std::expected<PrefetchFill, DataError> TulvData::prefetch_blob(std::string_view org,
                                                               std::string_view repo,
                                                               const client::Oid& blob) {
  auto cached = blobs()->get(blob);
  if (!cached) {
    TULV_ERROR(kDataTarget, "blob cache get failed during prefetch — treating as miss",
               {"err", cached.error().to_string()});
  } else if (*cached) {
    return PrefetchFill{};
  }

  auto fetched = fetch_whole_blob(*this, org, repo, blob);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  const std::uint64_t bytes = fetched->size();
  blobs()->insert(blob, std::make_shared<const std::string>(std::move(*fetched)));
  return PrefetchFill{.fetched = true, .bytes = bytes};
}

}  // namespace tulv::data
