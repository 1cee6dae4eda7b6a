// The organisations' repository records: listed over REST and kept for a time to live, so that
// lookups and directory listings list an organisation at most about once per 300 s.

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "data/tulv_data.h"
#include "util/log.h"

namespace tulv::data {

// Goes to the service on each call and neither reads nor fills `repo_lists_`; `repo_list` is the
// cached way in. An error item ends the loop and drops the entries gathered so far, so the caller
// gets a whole listing or an error, never a part of one.
std::expected<std::shared_ptr<const RepoList>, DataError> TulvData::list_repos(
    std::string_view org) const {
  auto rest = rest_client(org, "list_repos", std::string(org));
  if (!rest) return std::unexpected(std::move(rest.error()));

  auto list = std::make_shared<RepoList>();
  client::RepoListing listing = (*rest)->list_repos(std::string(org), std::nullopt);
  while (auto item = listing.next()) {
    if (!*item) {
      const client::RestError& error = item->error();
      const auto* c = std::get_if<client::RestError::ClientError>(&error.kind());
      // Only a client error with status 404 says that the organisation does not exist. Any other
      // failure, such as a 403, stays an SDK error, so callers can tell the two apart.
      if (c != nullptr && c->status == 404) {
        return std::unexpected(DataError::org_not_found(std::string(org)));
      }
      return std::unexpected(DataError::sdk("list_repos", std::string(org), error));
    }
    list->push_back(RepoListingEntry{std::move((*item)->name), std::move((*item)->default_bookmark),
                                     std::move((*item)->id)});
  }
  // Shared as const from here on: several callers may hold the same list at once, so none may
  // change it.
  return std::shared_ptr<const RepoList>(std::move(list));
}

std::expected<std::shared_ptr<const RepoList>, DataError> TulvData::repo_list(
    std::string_view org) {
  // No lock is held while listing: two callers that miss together both list, the later store
  // wins.
  return repo_lists_.get_or_load(std::string(org), [&] { return list_repos(org); });
}

// Looks in the cache alone and never lists. No answer therefore means "not known here", not that
// the repository is missing.
std::optional<std::string> TulvData::listed_repo_id(std::string_view org,
                                                    std::string_view repo) const {
  auto list = repo_lists_.get(std::string(org));
  if (!list) return std::nullopt;
  for (const auto& entry : **list) {
    // An entry without an id counts as not listed, so callers never receive an empty id.
    if (entry.name == repo && !entry.id.empty()) return entry.id;
  }
  return std::nullopt;
}

// The answer is as old as the list it is found in: a repository created after a cached listing is
// reported as not found until that list is replaced.
std::expected<RepoListingEntry, DataError> TulvData::get_repo(std::string_view org,
                                                              std::string_view name) {
  const auto span = log::Span::create(log::Level::Debug, "TulvData::get_repo", kDataTarget,
                                      {{"org", org}, {"name", name}});
  const auto entered = span.enter();
  auto list = repo_list(org);
  if (!list) return std::unexpected(std::move(list.error()));
  for (const auto& entry : **list) {
    if (entry.name == name) return entry;
  }
  return std::unexpected(DataError::repo_not_found(std::string(org), std::string(name)));
}

// Like `listed_repo_id`, asks only the cache. The stamp lets the caller repeat a positive answer
// through `repo_list_unchanged` without searching the list again.
std::optional<TulvData::RepoListStamp> TulvData::repo_listed(std::string_view org,
                                                             std::string_view name) const {
  // Counted first: an insertion after this makes the stamp stale, never one before it fresh.
  const std::uint64_t insertions = repo_lists_.insertions();
  // With 7 insertions counted above and an eighth landing before this read, the stamp holds 7 and
  // the next check sees 8, so the caller looks again. Read the other way round, an old list could
  // be stamped 8 and pass as current.
  auto cached = repo_lists_.get_with_expiry(std::string(org));
  if (!cached) return std::nullopt;
  for (const auto& entry : *cached->first) {
    if (entry.name == name) return RepoListStamp{cached->second, insertions};
  }
  return std::nullopt;
}

// The count covers the lists of all organisations, so storing another organisation's list also
// ends the stamp; that costs one more search, never a wrong answer. At `fresh_until` itself the
// stamp has already expired.
bool TulvData::repo_list_unchanged(const RepoListStamp& stamp) const {
  return repo_lists_.insertions() == stamp.insertions && repo_lists_.now() < stamp.fresh_until;
}

std::expected<RepoList, DataError> TulvData::ls_repos(std::string_view org) {
  const auto span =
      log::Span::create(log::Level::Debug, "TulvData::ls_repos", kDataTarget, {{"org", org}});
  const auto entered = span.enter();
  auto list = repo_list(org);
  if (!list) return std::unexpected(std::move(list.error()));
  // Copies the entries, so the caller may change its result without touching the shared list.
  return **list;
}

}  // namespace tulv::data
