#pragma once

// `RealtimeRegistry`: the realtime watchers of one file system, as the synchronisation layer runs
// them behind the inode layer's `RealtimeWatchers` seam. It keeps the realtime map (organisation
// and repository to the `RealtimeEntry` of the generation that follows the repository's current
// change), numbers generations, starts each generation's two watcher tasks (change operations
// and evolution log) through the file system's task spawner, and records and drains the
// invalidation hints the tasks hand each other.
//
// Thread-safety: every member may be called from any thread. Each entry is guarded by its
// realtime-map shard lock, held for one synchronous step (no I/O, no hook, no release of a
// reference that may run code); the lock is taken after and never together with any lock of the
// inode or data layers.
//
// Lifetime: the file system holds the registry through its runtime options; the tasks hold it
// and the file system weakly. Replacing or removing an entry, or dropping the registry, stops the
// generation's tasks at once (streams cancelled, reconnect waits cut short) without waiting for
// them; nothing here joins a thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "client/ids.h"
#include "client/vcs_client.h"
#include "data/repo_key.h"
#include "data/task_spawner.h"
#include "inode/realtime_watchers.h"
#include "inode/tulv_ll.h"
#include "storage/fs_error.h"
#include "sync/realtime_hints.h"
#include "sync/watch_reconnect.h"
#include "util/concurrent_map.h"

namespace tulv::sync {

class RealtimeRegistry;

// Points where tests learn what a watcher task did; called with no lock held, on the task.
struct RealtimeHooks {
  // After an event of the watched change was handled by the change-operation watcher;
  // `recorded` is false when its generation was no longer the registered one.
  std::function<void(std::uint64_t op_id, bool recorded)> after_op_event;
  // After the evolution-log watcher handled an event (acted on or skipped).
  std::function<void(std::uint64_t event_id)> after_evolog_event;
};

struct RealtimeSettings {
  ReconnectWait wait = sleeping_wait();
  // The pause before a stream that ended or failed transiently is opened again.
  std::chrono::nanoseconds reconnect_delay = std::chrono::seconds(1);
  // How long the refresh after a stale write waits for the watchers to catch up.
  std::chrono::nanoseconds catch_up_patience = std::chrono::seconds(2);
  // Distinct hint paths kept between two commit advances; past it the advance resets.
  std::size_t max_hints = kDefaultHintCap;
  RealtimeHooks hooks;
};

// One operation's invalidations: each path with its recursive flag.
using OpInvalidations = std::vector<std::pair<std::string, bool>>;

// What a drain hands over: the operations recorded since the last one, and what the entry knows
// of the commits that hold them.
struct DrainedOps {
  std::map<std::uint64_t, OpInvalidations> ops;
  bool overflowed = false;
  std::uint64_t received_op_id = 0;
  std::uint64_t next_commit_covers = 0;
};

// The last commit the evolution-log watcher brought the view to, when the change's answer then
// named it: operations up to `last_op_id` may be in it. One whose paths come only later is in
// it when what a path names differs between the trees before and after, unless an earlier
// operation on that path (`first_ops`: the first operation met on each path while the commit was
// brought in) can have made the difference.
struct HeldWindow {
  std::uint64_t last_op_id = 0;
  client::Oid before;
  client::Oid after;
  std::map<std::string, std::uint64_t, std::less<>> first_ops;
};

// An operation taken because the commit the view holds contains it, or may (`check`).
struct LateOp {
  OpInvalidations paths;
  std::optional<HeldWindow> check;
};

struct RealtimeEntry {
  // The change this generation follows: the write target's change at registration.
  client::ChangeId token;
  std::uint64_t generation = 0;
  std::optional<data::SpawnedTask> change_ops_task;
  std::optional<data::SpawnedTask> evolog_task;
  InvalidationHints hints;
  // The same operations one by one, so that ours can be told from other writers' and an
  // operation that no commit held yet can wait for the one that does.
  std::map<std::uint64_t, OpInvalidations> ops;
  // The highest operation id the change-operation watcher handed over; never goes down.
  std::uint64_t received_op_id = 0;
  // Operations up to this id are reflected in the local view already (our own, or those of a
  // commit acted on): their hints, when they come late, are not recorded.
  std::uint64_t settled_op_id = 0;
  // Operations up to this id are in every commit after the one the view held when the change
  // was last asked for: the change's last op id then, when its commit was that one.
  std::uint64_t next_commit_covers = 0;
  // Operations up to this id are in the commit the view holds and were applied with it: one
  // whose paths arrive only now is applied on arrival.
  std::uint64_t held_covers = 0;
  std::optional<HeldWindow> window;
  // Cleared when the task ends for good (a stream failure that is not transient, or the file
  // system gone): a generation follows its change only while both run.
  // The commit the evolution-log watcher last finished bringing the view to (the one it started
  // from, at first).
  client::CommitId settled_commit;
  bool change_ops_running = true;
  bool evolog_running = true;
  // Requested when the entry leaves the map (replaced or removed) or the registry goes.
  std::stop_source stop;
};

// What each task of a generation works with; each task has its own copy.
struct WatcherArgs {
  std::string org;
  std::string repo;
  std::weak_ptr<inode::TulvLL> ll;
  std::weak_ptr<RealtimeRegistry> registry;
  std::shared_ptr<const client::VcsClient> client;
  client::ChangeId token;
  std::uint64_t generation = 0;
  // Requested once the generation is replaced or removed.
  std::stop_token stop;
};

class RealtimeRegistry final : public inode::RealtimeWatchers,
                               public std::enable_shared_from_this<RealtimeRegistry> {
 public:
  static std::shared_ptr<RealtimeRegistry> create(RealtimeSettings settings = {});
  RealtimeRegistry(const RealtimeRegistry&) = delete;
  RealtimeRegistry& operator=(const RealtimeRegistry&) = delete;
  ~RealtimeRegistry() override;

  // The inode layer's start: a registration with the change fetch, except inside
  // `restart_realtime_watcher` (sync/realtime.h), which registers without it.
  std::expected<void, storage::FsError> start_generation(std::weak_ptr<inode::TulvLL> ll,
                                                         const std::string& org,
                                                         const std::string& repo,
                                                         const client::ChangeId& change) override;

  // Registers a new generation following the repository's current change in place of any
  // earlier one. `fetch_change` also refreshes the last op id and the conflicts from the service.
  std::expected<void, storage::FsError> register_realtime_watchers(
      const std::shared_ptr<inode::TulvLL>& ll, const std::string& org, const std::string& repo,
      bool fetch_change);

  bool follows(const std::string& org, const std::string& repo,
               const client::ChangeId& change) const override;

  void await_caught_up(inode::TulvLL& ll, const std::string& org, const std::string& repo,
                       const client::ChangeId& change, std::uint64_t last_op_id,
                       const client::CommitId& commit) override;
  // The evolution-log watcher of the generation has brought the view to `commit`.
  void settle_commit(const std::string& org, const std::string& repo, const client::ChangeId& token,
                     std::uint64_t generation, const client::CommitId& commit);

  // A task of the generation ended.
  enum class Task { ChangeOps, Evolog };
  void task_ended(const std::string& org, const std::string& repo, const client::ChangeId& token,
                  std::uint64_t generation, Task task);

  // Whether the generation is the registered one and the repository still works on its change.
  bool is_current_watcher(inode::TulvLL& ll, const std::string& org, const std::string& repo,
                          const client::ChangeId& token, std::uint64_t generation) const;

  // Merges an operation's invalidations into the generation's hints; a generation that is no
  // longer registered, or an operation already settled, records nothing. Whether it recorded.
  bool record_invalidation_hints(
      const std::string& org, const std::string& repo, const client::ChangeId& token,
      std::uint64_t generation,
      const google::protobuf::RepeatedPtrField<vcs::FsInvalidation>& invalidations,
      std::uint64_t op_id);
  // Takes the generation's hints; none for a generation that is no longer registered.
  std::optional<InvalidationHints> drain_invalidation_hints(const std::string& org,
                                                            const std::string& repo,
                                                            const client::ChangeId& token,
                                                            std::uint64_t generation);

  // Takes the generation's operations one by one; none for a generation no longer registered.
  std::optional<DrainedOps> drain_operations(const std::string& org, const std::string& repo,
                                             const client::ChangeId& token,
                                             std::uint64_t generation);
  // Puts operations taken by a drain back for the next one: no commit known to hold them has
  // been applied yet.
  void requeue_operations(const std::string& org, const std::string& repo,
                          const client::ChangeId& token, std::uint64_t generation,
                          const std::map<std::uint64_t, OpInvalidations>& ops);
  // Every commit after the one the view holds now covers the operations up to `op_id`.
  void note_next_commit_covers(const std::string& org, const std::string& repo,
                               const client::ChangeId& token, std::uint64_t generation,
                               std::uint64_t op_id);

  // The commit the view holds now contains the operations up to `op_id`.
  void hold_covers(const std::string& org, const std::string& repo, const client::ChangeId& token,
                   std::uint64_t generation, std::uint64_t op_id);
  // The view was brought to the commit of `window`.
  void hold_window(const std::string& org, const std::string& repo, const client::ChangeId& token,
                   std::uint64_t generation, const HeldWindow& window);
  // Takes the recorded operation `op_id` when the commit the view holds contains it already, or
  // may contain it (then with the window to check it against).
  std::optional<LateOp> take_held_op(const std::string& org, const std::string& repo,
                                     const client::ChangeId& token, std::uint64_t generation,
                                     std::uint64_t op_id);
  // The same for every recorded operation: those recorded while a commit was being processed.
  std::map<std::uint64_t, LateOp> take_held_ops(const std::string& org, const std::string& repo,
                                                const client::ChangeId& token,
                                                std::uint64_t generation);

  // Marks the generation's operations up to `op_id` as reflected in the local view.
  void settle_invalidation_hints(const std::string& org, const std::string& repo,
                                 const client::ChangeId& token, std::uint64_t generation,
                                 std::uint64_t op_id);

  // A copy of the repository's entry.
  std::optional<RealtimeEntry> entry(const std::string& org, const std::string& repo) const;
  const RealtimeSettings& settings() const { return settings_; }

 private:
  explicit RealtimeRegistry(RealtimeSettings settings) : settings_(std::move(settings)) {}

  // Puts the handles into the entry when it still belongs to `token` and `generation`.
  bool install_watcher_handles(const data::RepoKey& key, const client::ChangeId& token,
                               std::uint64_t generation, data::SpawnedTask change_ops,
                               data::SpawnedTask evolog);

  // Takes the repository's entry out of the map and stops its tasks.
  void remove_entry(const data::RepoKey& key);

  const RealtimeSettings settings_;
  std::atomic<std::uint64_t> watcher_generation_{0};
  util::ConcurrentMap<data::RepoKey, RealtimeEntry, data::RepoKeyHash> entries_;
};

// Set while `restart_realtime_watcher` runs on this thread: registrations made then skip the
// change fetch, which the switch that asked for the restart has done already.
class RestartScope {
 public:
  RestartScope();
  ~RestartScope();
  RestartScope(const RestartScope&) = delete;
  RestartScope& operator=(const RestartScope&) = delete;
  static bool active();

 private:
  bool outer_;
};

}  // namespace tulv::sync
