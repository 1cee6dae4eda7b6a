#pragma once

// `RealtimeRegistry`: the realtime watchers of one file system, as the synchronisation layer runs
// them behind the inode layer's `RealtimeWatchers` seam. It keeps the realtime map (organisation
// and repository to the `RealtimeEntry` of the generation that follows the repository's current
// change), numbers generations, starts each generation's two watcher tasks (change operations
// and evolution log) through the file system's task spawner, and keeps each generation's ledger
// of operations (sync/op_ledger.h), which the tasks hand each other.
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
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/ids.h"
#include "client/vcs_client.h"
#include "data/repo_key.h"
#include "data/task_spawner.h"
#include "inode/realtime_watchers.h"
#include "inode/tulv_ll.h"
#include "storage/fs_error.h"
#include "sync/op_ledger.h"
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
  // Before the change-operation watcher waits for the repository's write handle to handle an
  // event of the watched change.
  std::function<void(std::uint64_t op_id)> before_op_handle;
  // After the evolution-log watcher took the operations recorded for an event of the watched
  // change, before it acts on them.
  std::function<void(std::uint64_t event_id)> after_evolog_drain;
  // After the evolution-log watcher handled an event (acted on or skipped).
  std::function<void(std::uint64_t event_id)> after_evolog_event;
  // Before an operation whose paths came after the commit that may hold it was processed is
  // checked against that commit.
  std::function<void(std::uint64_t op_id)> before_late_check;
  // Before a switch's restart replaces the repository's watchers, on the switching thread: the
  // repository follows its new change already, the generation it replaces still runs.
  std::function<void()> before_restart;
};

struct RealtimeSettings {
  ReconnectWait wait = sleeping_wait();
  // The pause before a stream that ended or failed transiently is opened again.
  std::chrono::nanoseconds reconnect_delay = std::chrono::seconds(1);
  // The pause before a stream that failed for good is opened again, doubled at each failure in a
  // row up to `max_restart_delay`: a watcher that stops would leave the view behind for good.
  std::chrono::nanoseconds restart_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_restart_delay = std::chrono::seconds(30);
  // How long the refresh after a stale write waits for the watchers to catch up.
  std::chrono::nanoseconds catch_up_patience = std::chrono::seconds(2);
  // Distinct hint paths kept between two commit advances; past it the advance resets.
  std::size_t max_hints = kDefaultHintCap;
  // Operations a ledger keeps past `max_hints`; beyond, they are dropped whole.
  std::size_t max_kept_ops = kMaxKeptOps;
  RealtimeHooks hooks;
};

// One registered generation of a repository's watchers: its entry is the generation's ledger of
// operations (sync/op_ledger.h) with the generation's tasks and what it last settled.
struct RealtimeEntry : OpLedger {
  // The change this generation follows: the write target's change at registration.
  client::ChangeId token;
  std::uint64_t generation = 0;
  std::optional<data::SpawnedTask> change_ops_task;
  std::optional<data::SpawnedTask> evolog_task;
  // The commit the evolution-log watcher last finished bringing the view to (the one it started
  // from, at first).
  client::CommitId settled_commit;
  // Cleared while the task waits to open a stream that failed for good, and when it ends (the
  // file system gone): a generation follows its change only while both run.
  bool change_ops_running = true;
  bool evolog_running = true;
  // Requested when the entry leaves the map (replaced or removed) or the registry goes.
  std::stop_source stop;
};

// Names one generation of a repository's watchers: what every step of its tasks checks before
// it touches the entry, which must still be that generation's. Borrows the names.
struct Generation {
  std::string_view org;
  std::string_view repo;
  client::ChangeId token;
  std::uint64_t generation = 0;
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

  Generation gen() const { return {org, repo, token, generation}; }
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
  void settle_commit(const Generation& gen, const client::CommitId& commit);

  // A task of the generation ended, or waits to open its stream again after it failed for good
  // (`running` false), or opened it again (true). While one does not run the generation does not
  // follow its change: the repository is in conservative mode.
  enum class Task { ChangeOps, Evolog };
  void task_running(const Generation& gen, Task task, bool running);
  void task_ended(const Generation& gen, Task task) { task_running(gen, task, false); }

  // Whether the generation is the registered one and the repository still works on its change.
  bool is_current_watcher(inode::TulvLL& ll, const Generation& gen) const;
  bool is_current_watcher(inode::TulvLL& ll, std::string_view org, std::string_view repo,
                          const client::ChangeId& token, std::uint64_t generation) const {
    return is_current_watcher(ll, Generation{org, repo, token, generation});
  }

  // Merges an operation's invalidations into the generation's ledger; a generation that is no
  // longer registered records nothing, nor does one whose catch-up took the operation in
  // already. Whether it recorded.
  bool record_invalidation_hints(
      const Generation& gen,
      const google::protobuf::RepeatedPtrField<vcs::FsInvalidation>& invalidations,
      std::uint64_t op_id);
  bool record_invalidation_hints(
      std::string_view org, std::string_view repo, const client::ChangeId& token,
      std::uint64_t generation,
      const google::protobuf::RepeatedPtrField<vcs::FsInvalidation>& invalidations,
      std::uint64_t op_id) {
    return record_invalidation_hints(Generation{org, repo, token, generation}, invalidations,
                                     op_id);
  }
  // Takes the generation's hints; none for a generation that is no longer registered.
  std::optional<InvalidationHints> drain_invalidation_hints(const Generation& gen);
  std::optional<InvalidationHints> drain_invalidation_hints(std::string_view org,
                                                            std::string_view repo,
                                                            const client::ChangeId& token,
                                                            std::uint64_t generation) {
    return drain_invalidation_hints(Generation{org, repo, token, generation});
  }

  // Runs `f(OpLedger&)` on the generation's ledger under its entry's lock, for one synchronous
  // step. Returns f's result, or none when the generation is no longer registered (for a void
  // `f`: whether it ran).
  template <class F>
  auto with_ledger(const Generation& gen, F&& f) {
    return with_entry(
        gen, [&](RealtimeEntry& e) -> decltype(auto) { return f(static_cast<OpLedger&>(e)); });
  }

  // Puts operations back in the generation's ledger for its next commit; when the generation was
  // replaced meanwhile, hands those the view does not show to whichever follows the change now
  // (`hand_over_unshown`).
  void requeue(const Generation& gen, const client::VcsClient& client,
               const std::map<std::uint64_t, OpInvalidations>& ops);

  // A copy of the repository's entry.
  std::optional<RealtimeEntry> entry(const std::string& org, const std::string& repo) const;
  const RealtimeSettings& settings() const { return settings_; }

 private:
  explicit RealtimeRegistry(RealtimeSettings settings) : settings_(std::move(settings)) {}

  // Puts the handles into the entry when it is still `gen`'s.
  bool install_watcher_handles(const Generation& gen, data::SpawnedTask change_ops,
                               data::SpawnedTask evolog);

  // Takes the repository's entry out of the map and stops its tasks; gives the entry taken.
  std::optional<RealtimeEntry> remove_entry(const data::RepoKey& key);

  // Runs `f(RealtimeEntry&)` under the entry's lock when the entry is `gen`'s.
  template <class F>
  auto with_entry(const Generation& gen, F&& f) {
    using R = std::invoke_result_t<F&, RealtimeEntry&>;
    const auto mine = [&](const RealtimeEntry& e) {
      return e.token == gen.token && e.generation == gen.generation;
    };
    const data::RepoKey key(gen.org, gen.repo);
    if constexpr (std::is_void_v<R>) {
      bool ran = false;
      entries_.update(key, [&](RealtimeEntry& e) {
        if (!mine(e)) return;
        f(e);
        ran = true;
      });
      return ran;
    } else {
      std::optional<std::remove_cvref_t<R>> out;
      entries_.update(key, [&](RealtimeEntry& e) {
        if (mine(e)) out.emplace(f(e));
      });
      return out;
    }
  }

  const RealtimeSettings settings_;
  std::atomic<std::uint64_t> watcher_generation_{0};
  util::ConcurrentMap<data::RepoKey, RealtimeEntry, data::RepoKeyHash> entries_;
};

// (I5) Operations of `change` that a generation received and that leave with it while the view
// does not show them (their paths still marked): the generation that replaces it, on the same
// change, starts its stream past them and never receives them, so they are kept on the client for
// its next drain (`VcsClient::stepped_over`). Nothing is kept once the client follows another
// change.
void hand_over_unshown(const client::VcsClient& client, const client::ChangeId& change,
                       const std::map<std::uint64_t, OpInvalidations>& ops);
// (I5) With them, what the replaced ledger dropped past its cap (some paths of each operation, or
// operations whole) while a mark of such an operation remains: the generation that follows brings
// commits in whole until one covers them, as the replaced one would have.
void hand_over_lost(const client::VcsClient& client, const client::ChangeId& change,
                    const OpLedger& ledger);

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
