#pragma once

// Where the inode layer starts a repository's realtime watchers (the change-operation and
// evolution-log streams). The synchronisation layer implements it and installs it at
// construction, as the write buffer's backend is installed for storage; until then
// `NoRealtimeWatchers` starts nothing.
//
// `TulvLL::start_realtime_watcher` calls `start_generation` only when no generation already
// follows the repository's current change. Calls arrive with no inode-layer lock held, on the
// caller's thread; an implementation starts its tasks through the file system's task spawner and
// holds the file system only weakly.

#include <expected>
#include <memory>
#include <string>

#include "client/ids.h"
#include "storage/fs_error.h"

namespace tulv::inode {

class TulvLL;

class RealtimeWatchers {
 public:
  virtual ~RealtimeWatchers() = default;
  // Installs a new generation of the repository's two watchers, following `change`, in place of
  // any earlier one; the zero change (an empty repository) only ends the earlier one. `ll` is
  // the file system that asks.
  virtual std::expected<void, storage::FsError> start_generation(
      std::weak_ptr<TulvLL> ll, const std::string& org, const std::string& repo,
      const client::ChangeId& change) = 0;
  // Whether a generation follows `change` with both its watchers running: the refresh after a
  // stale write then leaves the commit and the expected operation id to them, which learn what
  // each operation touched before our writes may expect it.
  virtual bool follows(const std::string& org, const std::string& repo,
                       const client::ChangeId& change) const {
    (void)org, (void)repo, (void)change;
    return false;
  }
  // Waits, for a bounded while, until the generation following `change` has received its
  // operations up to `last_op_id` and brought the view to `commit`.
  virtual void await_caught_up(TulvLL& ll, const std::string& org, const std::string& repo,
                               const client::ChangeId& change, std::uint64_t last_op_id,
                               const client::CommitId& commit) {
    (void)ll, (void)org, (void)repo, (void)change, (void)last_op_id, (void)commit;
  }
};

// Starts nothing and succeeds.
class NoRealtimeWatchers final : public RealtimeWatchers {
 public:
  std::expected<void, storage::FsError> start_generation(std::weak_ptr<TulvLL>, const std::string&,
                                                         const std::string&,
                                                         const client::ChangeId&) override {
    return {};
  }
};

}  // namespace tulv::inode
