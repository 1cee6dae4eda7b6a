/*
 * Snapshots a record's times together with the content they belonged to, and later compares that
 * content with the current one to choose the times a rebuilt record shows. Separately, a map per
 * repository of changed paths yields a time for entries with no snapshot. Writers replace that map
 * under the repository's entry lock, while readers copy its handle and search it after the lock is
 * gone.
 */
#include "inode/kept_times.h"

#include <algorithm>

namespace tulv::inode {

std::optional<VcsEntry> kept_content(const InodeBacking& backing) {
  if (const VcsEntry* entry = backing.vcs_entry()) return *entry;
  return std::nullopt;
}

KeptTimes kept_times_of(const InodeRecord& record) {
  return KeptTimes{record.attr.crtime, record.attr.mtime, kept_content(record.backing)};
}

EntryTimes rebuilt_times(const std::optional<KeptTimes>& kept,
                         const std::optional<VcsEntry>& content, WallTime first_seen,
                         WallTime now) {
  if (!kept) return EntryTimes{first_seen, first_seen};
  // Two absent contents compare equal too, so an entry the service never held keeps its times.
  if (kept->content == content) return EntryTimes{kept->crtime, kept->mtime};
  return EntryTimes{kept->crtime, std::max(kept->mtime, now)};
}

std::string RepoTimes::key(std::string_view org, std::string_view repo) {
  std::string key;
  key.reserve(org.size() + 1 + repo.size());
  key.append(org).push_back('/');
  key.append(repo);
  return key;
}

void RepoTimes::entered(std::string_view repo_key, WallTime now) {
  repos_.insert_if_absent(std::string(repo_key), Repo{now, nullptr});
}

void RepoTimes::changed(std::string_view repo_key, const std::vector<Changed>& paths,
                        WallTime now) {
  repos_.upsert(
      std::string(repo_key),
      [&] {
        // The paths can be dropped here: a first-seen time of `now` is already the floor for every
        // entry.
        return Repo{now, nullptr};
      },
      [&](Repo& repo) {
        // Copied, not edited in place, because a reader may still be searching the old map without
        // a lock.
        auto next = repo.changes
                        ? std::make_shared<std::unordered_map<std::string, Mark>>(*repo.changes)
                        : std::make_shared<std::unordered_map<std::string, Mark>>();
        for (const Changed& c : paths) {
          Mark& mark = (*next)[c.path];
          // Neither field goes back: an older `now` cannot lower the time, and a later narrow
          // change cannot clear `subtree`.
          mark.at = std::max(mark.at, now);
          mark.subtree = mark.subtree || c.subtree;
        }
        if (next->size() > kMaxChangedPaths) {
          // Forgetting the paths must not bring an entry back to an earlier time: the latest
          // change then stands for the whole repository.
          WallTime latest = now;
          for (const auto& [path, mark] : *next) latest = std::max(latest, mark.at);
          next->clear();
          // Every walk in `time_in` ends at "", so this one mark reaches all paths.
          next->emplace("", Mark{latest, true});
        }
        repo.changes = std::move(next);
      });
}

// With first seen 10 and marks "a/b" at 20, "a" at 30 without `subtree` and "" at 25 with it,
// "a/b" gives 25: its own mark counts regardless of the flag, "a" is skipped.
WallTime RepoTimes::time_in(const Repo& repo, std::string_view path) {
  WallTime t = repo.first_seen;
  if (!repo.changes || repo.changes->empty()) return t;
  const auto& changes = *repo.changes;
  // Heterogeneous lookup would need a transparent hash; the probes are few and short.
  std::string probe(path);
  if (auto it = changes.find(probe); it != changes.end()) t = std::max(t, it->second.at);
  // Every directory above the entry, up to the repository root "".
  while (!probe.empty()) {
    const std::size_t slash = probe.rfind('/');
    probe.resize(slash == std::string::npos ? 0 : slash);
    auto it = changes.find(probe);
    if (it != changes.end() && it->second.subtree) t = std::max(t, it->second.at);
  }
  return t;
}

std::optional<WallTime> RepoTimes::time_of(std::string_view repo_key, std::string_view path) const {
  auto repo = repos_.get(std::string(repo_key));
  if (!repo) return std::nullopt;
  return time_in(*repo, path);
}

Tried<WallTime> RepoTimes::try_time_of(std::string_view repo_key, std::string_view path) const {
  auto repo =
      Tried<Repo>::of(repos_.try_with(std::string(repo_key), [](const Repo& r) { return r; }));
  if (repo.is_busy()) return Tried<WallTime>::busy();
  if (!repo.has_value()) return Tried<WallTime>::absent();
  return Tried<WallTime>::found(time_in(*repo, path));
}

}  // namespace tulv::inode
