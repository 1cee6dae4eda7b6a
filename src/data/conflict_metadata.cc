/*
 * Turns wire conflict lists into immutable path maps and keeps the current map of each repository.
 * `publish` swaps in a whole map and `forget` swaps in a copy lacking one path; both hand the old
 * map back, so it is not destroyed under the lock. An atomic count of non-empty maps lets lookups
 * return without locking when there are no conflicts.
 */
#include "data/conflict_metadata.h"

#include <mutex>
#include <utility>

namespace tulv::data {
namespace {

std::vector<client::Oid> oids_of(const google::protobuf::RepeatedPtrField<vcs::Oid>& list) {
  std::vector<client::Oid> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  // The answer passed the client's wire checks, so every id has its 20 bytes.
  for (const auto& id : list) out.push_back(client::Oid::from_wire(id).value_or(client::Oid{}));
  return out;
}

}  // namespace

std::shared_ptr<const ConflictMap> conflict_map_from(const std::vector<vcs::ConflictInfo>& list) {
  auto map = std::make_shared<ConflictMap>();
  // Assignment through `operator[]` means that a path listed twice keeps its later entry.
  for (const auto& info : list) {
    (*map)[info.path()] = ConflictEntry{oids_of(info.adds()), oids_of(info.removes())};
  }
  return map;
}

std::shared_ptr<const ConflictMap> ConflictMetadata::publish(
    std::string_view org, std::string_view repo, std::shared_ptr<const ConflictMap> map) {
  const auto holds = [](const std::shared_ptr<const ConflictMap>& m) { return m && !m->empty(); };
  std::unique_lock lock(mu_);
  // Counted before the map is stored, so a reader that skips the lock does not see zero while a
  // non-empty map is in place.
  if (holds(map)) nonempty_.fetch_add(1, std::memory_order_release);
  auto it = maps_.find(RepoKeyRef{org, repo});
  if (it == maps_.end()) {
    maps_.emplace(RepoKey(org, repo), std::move(map));
    return nullptr;
  }
  std::swap(it->second, map);
  // After the swap `map` is the old one. Replacing one non-empty map with another adds one and
  // takes one away, leaving the count unchanged.
  if (holds(map)) nonempty_.fetch_sub(1, std::memory_order_release);
  return map;
}

std::optional<ConflictEntry> ConflictMetadata::find(std::string_view org, std::string_view repo,
                                                    std::string_view path) const {
  if (nonempty_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::shared_lock lock(mu_);
  const auto it = maps_.find(RepoKeyRef{org, repo});
  if (it == maps_.end() || !it->second) return std::nullopt;
  // The map itself is immutable; the lock only keeps it from being replaced while it is read.
  const auto found = it->second->find(path);
  if (found == it->second->end()) return std::nullopt;
  return found->second;
}

std::shared_ptr<const ConflictMap> ConflictMetadata::forget(std::string_view org,
                                                            std::string_view repo,
                                                            std::string_view path) {
  if (nonempty_.load(std::memory_order_acquire) == 0) return nullptr;
  std::unique_lock lock(mu_);
  auto it = maps_.find(RepoKeyRef{org, repo});
  if (it == maps_.end() || !it->second) return nullptr;
  const auto found = it->second->find(path);
  if (found == it->second->end()) return nullptr;
  // Maps are immutable once published: the rest is copied into a new one.
  auto rest = std::make_shared<ConflictMap>(*it->second);
  // `found` points into the old map, so the copy is searched again for an iterator of its own.
  rest->erase(rest->find(path));
  std::shared_ptr<const ConflictMap> replaced = std::move(it->second);
  // The old map held at least this path and was therefore counted. With two conflicts, the first
  // `forget` leaves the count alone and the second lowers it.
  if (rest->empty()) nonempty_.fetch_sub(1, std::memory_order_release);
  it->second = std::move(rest);
  return replaced;
}

}  // namespace tulv::data
