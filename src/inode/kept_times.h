#pragma once

// The times an entry showed when its record left the inode table, so that the record a later
// lookup builds for the same name shows them again rather than the repository's first-seen
// time: a file this instance wrote keeps the time of its last change, a directory the time of
// its last entry made, moved or removed here.
//
// A kept entry lives exactly as long as its name keeps its number in `ChildIndex` (the table
// drops it with the pair), so there are never more of them than names this instance has met.
// Immutable values; the table keeps them in a concurrent map.

#include <optional>

#include "inode/inode_record.h"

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

}  // namespace tulv::inode
