#pragma once

// The two watcher tasks of a realtime generation. Each runs on a thread of the file system's
// task spawner until its generation is replaced or removed, the file system is gone, or its
// stream fails with a code that is not transient; between events it holds the file system and
// the registry only weakly.

#include <chrono>
#include <map>
#include <optional>
#include <string_view>

#include "client/ids.h"
#include "sync/realtime_registry.h"

namespace tulv::sync {

// Tells the registry, when the task's body returns, that the task no longer runs.
class TaskEndNotice {
 public:
  TaskEndNotice(const WatcherArgs& args, RealtimeRegistry::Task task) : args_(args), task_(task) {}
  ~TaskEndNotice() {
    if (auto registry = args_.registry.lock()) {
      registry->task_ended(args_.gen(), task_);
    }
  }
  TaskEndNotice(const TaskEndNotice&) = delete;
  TaskEndNotice& operator=(const TaskEndNotice&) = delete;

 private:
  const WatcherArgs& args_;
  RealtimeRegistry::Task task_;
};

// A task whose stream failed for good: the generation does not follow its change (conservative
// mode) while it waits `pause`, then follows it again as the stream is opened anew. False when
// the generation ended meanwhile.
bool pause_stopped_task(const WatcherArgs& args, const RealtimeSettings& settings,
                        RealtimeRegistry::Task task, std::chrono::nanoseconds pause);

// Follows WatchChangeOps for the generation's change and records each operation's paths as hints.
void watch_change_ops(WatcherArgs args);

// Step 1 of an operation's way (sync/op_ledger.h), with the repository's write handle held and
// its state naming the generation's change: another writer's paths marked, the expected id raised
// past it, the operation recorded; `caught_up` when the evolution-log watcher read it itself.
// Whether the ledger took it (not when it was received before, or the generation ended).
bool take_in_op(RealtimeRegistry& registry, const WatcherArgs& args, const vcs::OpEvent& event,
                bool caught_up);

// Follows WatchEvoLog for the generation's change; once the events reach `start_commit` (or the
// commit the repository holds), each event whose commit is new brings the local view up to date
// and publishes the changed paths on the watch channel.
void watch_evolog(WatcherArgs args, client::CommitId start_commit);

// Whether what `path` names differs between the trees `before` and `after`; none when a listing
// failed.
std::optional<bool> path_changed(inode::TulvLL& ll, const WatcherArgs& args,
                                 const client::Oid& before, const client::Oid& after,
                                 std::string_view path);

// Whether the commit of `window` changed what one of `paths` of the operation `op_id` names,
// on a path where no earlier operation can have made the change.
bool changed_in(inode::TulvLL& ll, const WatcherArgs& args, const CommitWindow& window,
                std::uint64_t op_id, const OpInvalidations& paths);

// Applies the operations whose paths came after the commit that holds (or may hold) them was
// processed, candidates still recorded in the ledger: ours are dropped, one the commit only may
// hold is applied when the commit changed what it names and otherwise stays recorded for the
// next commit. One that a drain took up while it was checked is left to that drain.
void apply_late_operations(inode::TulvLL& ll, RealtimeRegistry& registry, const WatcherArgs& args,
                           const RealtimeSettings& settings, std::map<std::uint64_t, LateOp> late);

// Applies other writers' operations that the commit the view holds is known to contain: their
// paths invalidated, then published. Used for an operation whose paths arrive after its commit
// was processed.
void apply_contained_operations(inode::TulvLL& ll, RealtimeRegistry& registry,
                                const WatcherArgs& args, const RealtimeSettings& settings,
                                const std::map<std::uint64_t, OpInvalidations>& ops);

}  // namespace tulv::sync
