#pragma once

// The two watcher tasks of a realtime generation. Each runs on a thread of the file system's
// task spawner until its generation is replaced or removed, the file system is gone, or its
// stream fails with a code that is not transient; between events it holds the file system and
// the registry only weakly.

#include <map>
#include <set>

#include "client/ids.h"
#include "sync/realtime_registry.h"

namespace tulv::sync {

// Follows WatchChangeOps for the generation's change and records each operation's paths as hints.
void watch_change_ops(WatcherArgs args);

// Follows WatchEvoLog for the generation's change; once the events reach `start_commit` (or the
// commit the repository holds), each event whose commit is new brings the local view up to date
// and publishes the changed paths on the watch channel.
void watch_evolog(WatcherArgs args, client::CommitId start_commit);

// Applies other writers' operations that the commit the view holds is known to contain: their
// paths invalidated, then published. Used for an operation whose paths arrive after its commit
// was processed.
void apply_held_operations(inode::TulvLL& ll, RealtimeRegistry& registry, const WatcherArgs& args,
                           const RealtimeSettings& settings,
                           const std::map<std::uint64_t, OpInvalidations>& ops,
                           const std::set<std::uint64_t>& silent = {});

}  // namespace tulv::sync
