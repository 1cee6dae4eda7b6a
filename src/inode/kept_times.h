#pragma once

// The times an entry showed when its record left the inode table, so that the record a later
// lookup builds for the same name shows them again rather than the repository's first-seen
// time: a file this instance wrote keeps the time of its last change, a directory the time of
// its last entry made, moved or removed here.
//
// A kept entry lives exactly as long as its name keeps its number in `ChildIndex` (the table
// drops it with the pair), so there are never more of them than names this instance has met.
// Immutable values; the table keeps them in a concurrent map.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "inode/inode_record.h"
#include "inode/tried.h"
#include "util/concurrent_map.h"

namespace tulv::inode {

struct KeptTimes {
  WallTime crtime;
  WallTime mtime;
  // What the service held for the entry when its record left (none for an entry the service
  // does not hold): content that differs at the next lookup changed meanwhile, by another
  // writer, or for a directory also by a change of ours below it, which then shows a later time
  // than a local file system would, never an earlier one.
  std::optional<VcsEntry> content;
};

// What `record` leaves behind.
KeptTimes kept_times_of(const InodeRecord& record);

// The content a record's times are kept against.
std::optional<VcsEntry> kept_content(const InodeBacking& backing);

struct EntryTimes {
  WallTime crtime;
  WallTime mtime;
};

// The times of a record built for an entry whose content is `content` now: the kept ones, or
// `first_seen` for an entry whose record never left; content another writer changed meanwhile
// takes `now`, the time this instance took the change in, and never an earlier time than kept.
EntryTimes rebuilt_times(const std::optional<KeptTimes>& kept,
                         const std::optional<VcsEntry>& content, WallTime first_seen, WallTime now);

// The time entries of each repository show when this instance meets them with no times kept
// (names it never looked up, or whose numbers went with a change of the service's content): the
// time it first entered the repository, or the latest time it took in another writer's change
// at the entry's path or above it. A change elsewhere in the repository moves nothing here, so
// an untouched entry never shows a new time; a changed one never shows a time it showed before.
//
// Each repository's changes are one immutable map, replaced whole by a change (rare: one per
// change taken in) and read without a lock once its handle is copied. Thread-safety: any thread;
// the `try_` members never wait.
class RepoTimes {
 public:
  // The key of a repository: "{org}/{repo}".
  static std::string key(std::string_view org, std::string_view repo);

  // A path whose content changed: the entry itself, and with `subtree` every entry below it.
  struct Changed {
    std::string path;  // inside the repository, "" for its root
    bool subtree = false;
  };

  // Sets the repository's first-seen time to `now` unless it has one.
  void entered(std::string_view repo_key, WallTime now);
  // Takes in changes to `paths` at `now`. Past a bound on the paths remembered, the whole
  // repository counts as changed at the latest such time instead.
  void changed(std::string_view repo_key, const std::vector<Changed>& paths, WallTime now);
  // `changed` for the whole repository: every entry it holds may differ.
  void all_changed(std::string_view repo_key, WallTime now) {
    changed(repo_key, {Changed{"", true}}, now);
  }

  // The time of an entry at `path` (none before the repository is entered).
  std::optional<WallTime> time_of(std::string_view repo_key, std::string_view path) const;
  // The same without waiting.
  Tried<WallTime> try_time_of(std::string_view repo_key, std::string_view path) const;

  // The most paths a repository remembers changes of.
  static constexpr std::size_t kMaxChangedPaths = 1 << 16;

 private:
  struct Mark {
    WallTime at;
    bool subtree = false;
  };
  struct Repo {
    WallTime first_seen;
    std::shared_ptr<const std::unordered_map<std::string, Mark>> changes;
  };
  static WallTime time_in(const Repo& repo, std::string_view path);

  util::ConcurrentMap<std::string, Repo> repos_{8};
};

}  // namespace tulv::inode
