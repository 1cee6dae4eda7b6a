#pragma once

// The watch events of a commit advance and their publication on the file system's watch channel.

#include <string_view>
#include <vector>

#include "inode/watch_event.h"
#include "sync/realtime_hints.h"
#include "util/broadcast.h"

namespace tulv::sync {

// One event per hint path, in byte order, as "/org/repo/path" with the path's recursive flag; a
// leading "/" of a hint path is dropped and paths that then coincide become one event. Without
// hints (none, none recorded, or more than the map keeps) and when a path has a "." or ".."
// component: the single event "/org/repo", recursive.
std::vector<inode::WatchEvent> build_watch_events(std::string_view org, std::string_view repo,
                                                  const InvalidationHints* hints);

// The event that stands for the whole repository.
inode::WatchEvent repo_watch_event(std::string_view org, std::string_view repo);

// Sends each event in order; events nobody subscribed to are dropped.
void publish_watch_events(util::Broadcast<inode::WatchEvent>& channel,
                          std::vector<inode::WatchEvent> events);

}  // namespace tulv::sync
