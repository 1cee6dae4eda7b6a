#include "sync/realtime_registry.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "inode/inode_record.h"
#include "sync/watch_tasks.h"
#include "util/log.h"

namespace tulv::sync {

namespace {

thread_local bool t_restarting = false;

}  // namespace

RestartScope::RestartScope() : outer_(t_restarting) { t_restarting = true; }
RestartScope::~RestartScope() { t_restarting = outer_; }
bool RestartScope::active() { return t_restarting; }

void hand_over_unshown(const client::VcsClient& client, const client::ChangeId& change,
                       const std::map<std::uint64_t, OpInvalidations>& ops) {
  if (ops.empty() || !client.unseen().follows(change)) return;
  std::vector<vcs::OpEvent> unshown;
  for (const auto& [op_id, paths] : ops) {
    client::OpPaths marked(paths.begin(), paths.end());
    // Unmarked, it is ours or the view shows it already: taken in again it would be published
    // anew and drop unflushed writes of ours at its paths.
    if (!client.unseen().marked(change, op_id, marked)) continue;
    vcs::OpEvent& event = unshown.emplace_back();
    event.set_op_id(op_id);
    for (const auto& [path, recursive] : paths) {
      vcs::FsInvalidation* inv = event.add_invalidations();
      inv->set_path(path);
      inv->set_recursive(recursive);
    }
  }
  if (!unshown.empty()) client.keep_stepped_over(change, std::move(unshown));
}

void hand_over_lost(const client::VcsClient& client, const client::ChangeId& change,
                    const OpLedger& ledger) {
  const std::uint64_t lost = std::max(ledger.lost_through, ledger.dropped_through);
  // With no mark left up to it, every operation it counts is ours or shown (or covered by a later
  // operation's mark, which goes over with its paths).
  if (lost == 0 || !client.unseen().marked_through(change, lost)) return;
  client.keep_stepped_loss(change, lost, ledger.dropped_through);
}

RealtimeRegistry::~RealtimeRegistry() {
  entries_.for_each([](const data::RepoKey&, const RealtimeEntry& e) { e.stop.request_stop(); });
}

std::optional<RealtimeEntry> RealtimeRegistry::remove_entry(const data::RepoKey& key) {
  auto removed = entries_.take(key);
  if (removed) removed->stop.request_stop();
  return removed;
}

std::shared_ptr<RealtimeRegistry> RealtimeRegistry::create(RealtimeSettings settings) {
  return std::shared_ptr<RealtimeRegistry>(new RealtimeRegistry(std::move(settings)));
}

std::expected<void, storage::FsError> RealtimeRegistry::start_generation(
    std::weak_ptr<inode::TulvLL> ll, const std::string& org, const std::string& repo,
    const client::ChangeId&) {
  auto strong = ll.lock();
  if (!strong) return std::unexpected(storage::FsError::internal("file system is gone"));
  return register_realtime_watchers(strong, org, repo, !RestartScope::active());
}

std::expected<void, storage::FsError> RealtimeRegistry::register_realtime_watchers(
    const std::shared_ptr<inode::TulvLL>& ll, const std::string& org, const std::string& repo,
    bool fetch_change) {
  if (!fetch_change && settings_.hooks.before_restart) settings_.hooks.before_restart();
  const data::RepoKey key(org, repo);
  auto target = ll->data()->write_target(org, repo);
  if (!target) return std::unexpected(storage::FsError(std::move(target.error())));
  if (target->change_id == client::ChangeId()) {
    remove_entry(key);
    return {};
  }
  if (fetch_change) {
    // A repository loaded just now has read its change already; a read that failed then is made
    // again here.
    auto loaded = ll->data()->take_loaded_change(org, repo, target->change_id);
    auto change =
        loaded && *loaded ? std::move(*loaded) : target->client->get_change(target->change_id);
    if (!change) {
      return std::unexpected(storage::FsError(data::DataError::sdk(
          "get_change", target->change_id.to_string(), std::move(change.error()))));
    }
    // (I1) The change's last op id is not what our writes may expect: its commit, which the view
    // shows, need not hold every operation it counts. The change-operation watcher resumes from
    // what they expect and marks every later operation of another writer before it raises it.
    ll->data()->set_conflicts(org, repo, change->conflicts);
  }
  const std::uint64_t generation = watcher_generation_.fetch_add(1) + 1;
  target->client->unseen().follow(target->change_id);

  RealtimeEntry fresh;
  fresh.token = target->change_id;
  fresh.generation = generation;
  fresh.hints = InvalidationHints(settings_.max_hints);
  fresh.max_kept_ops = settings_.max_kept_ops;
  fresh.settled_commit = target->commit_id;
  const std::stop_source stop_source = fresh.stop;
  // (I5) The generation replaced may have received operations its view never showed: their marks
  // would clear with the commit that holds them, with no ledger to bring their paths into the
  // view. Those it recorded go to the new one; one it receives from here on finds no ledger and
  // is handed over by its watcher (`take_in_op`).
  if (auto replaced = remove_entry(key); replaced && replaced->token == target->change_id) {
    hand_over_unshown(*target->client, replaced->token, replaced->ops);
    hand_over_lost(*target->client, replaced->token, *replaced);
  }
  // A registration that inserted after our removal owns the entry; ours is dropped and its
  // tasks, started below, end at once.
  if (!entries_.insert_if_absent(key, std::move(fresh)).second) stop_source.request_stop();
  const std::stop_token stop = stop_source.get_token();

  WatcherArgs args{org,        repo, ll, weak_from_this(), target->client, target->change_id,
                   generation, stop};
  const data::TaskSpawner& spawn = ll->task_spawner();
  auto change_ops =
      spawn([args]() mutable { watch_change_ops(std::move(args)); }, log::TaskSpan::None);
  auto evolog =
      spawn([args, start = target->commit_id]() mutable { watch_evolog(std::move(args), start); },
            log::TaskSpan::None);
  if (!change_ops || !evolog) {
    // The lookup that asked fails and the next one tries again.
    entries_.take_if(key, [&](const RealtimeEntry& e) { return e.generation == generation; });
    stop_source.request_stop();
    const data::SpawnError& error = !change_ops ? change_ops.error() : evolog.error();
    return std::unexpected(storage::FsError::internal(error.to_string()));
  }
  if (!install_watcher_handles(args.gen(), std::move(*change_ops), std::move(*evolog))) {
    TULV_WARN(inode::kLlTarget, "realtime watcher replaced before task handles were installed",
              {"org", org}, {"repo", repo});
  }
  return {};
}

bool RealtimeRegistry::install_watcher_handles(const Generation& gen, data::SpawnedTask change_ops,
                                               data::SpawnedTask evolog) {
  return with_entry(gen, [&](RealtimeEntry& e) {
    e.change_ops_task = std::move(change_ops);
    e.evolog_task = std::move(evolog);
  });
}

bool RealtimeRegistry::follows(const std::string& org, const std::string& repo,
                               const client::ChangeId& change) const {
  return entries_
      .with(data::RepoKey(org, repo),
            [&](const RealtimeEntry& e) {
              return e.token == change && e.change_ops_running && e.evolog_running;
            })
      .value_or(false);
}

void RealtimeRegistry::await_caught_up(inode::TulvLL& ll, const std::string& org,
                                       const std::string& repo, const client::ChangeId& change,
                                       std::uint64_t last_op_id, const client::CommitId& commit) {
  auto target = ll.data()->write_target(org, repo);
  if (!target) return;
  const auto deadline = std::chrono::steady_clock::now() + settings_.catch_up_patience;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto settled = entries_.with(data::RepoKey(org, repo), [&](const RealtimeEntry& e) {
      return e.token == change && e.change_ops_running && e.evolog_running &&
             e.settled_commit == commit;
    });
    if (!settled) return;
    if (*settled && target->client->unseen().classified_through() >= last_op_id) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void RealtimeRegistry::settle_commit(const Generation& gen, const client::CommitId& commit) {
  with_entry(gen, [&](RealtimeEntry& e) { e.settled_commit = commit; });
}

void RealtimeRegistry::task_running(const Generation& gen, Task task, bool running) {
  with_entry(gen, [&](RealtimeEntry& e) {
    (task == Task::ChangeOps ? e.change_ops_running : e.evolog_running) = running;
  });
}

bool RealtimeRegistry::is_current_watcher(inode::TulvLL& ll, const Generation& gen) const {
  const auto registered =
      entries_.with(data::RepoKey(gen.org, gen.repo), [&](const RealtimeEntry& e) {
        return e.token == gen.token && e.generation == gen.generation;
      });
  if (!registered.value_or(false)) return false;
  auto current = ll.data()->current_change(gen.org, gen.repo);
  return current && current->change_id == gen.token;
}

bool RealtimeRegistry::record_invalidation_hints(
    const Generation& gen,
    const google::protobuf::RepeatedPtrField<vcs::FsInvalidation>& invalidations,
    std::uint64_t op_id) {
  const bool recorded = with_ledger(gen, [&](OpLedger& ledger) {
                          return ledger.record(op_id, invalidations);
                        }).value_or(false);
  if (recorded) {
    TULV_DEBUG(inode::kLlTarget, "recorded realtime op invalidation hints", {"org", gen.org},
               {"repo", gen.repo}, {"op_id", op_id},
               {"path_count", static_cast<std::uint64_t>(invalidations.size())});
  }
  return recorded;
}

std::optional<InvalidationHints> RealtimeRegistry::drain_invalidation_hints(const Generation& gen) {
  std::optional<InvalidationHints> drained =
      with_ledger(gen, [](OpLedger& ledger) { return ledger.drain_hints(); });
  if (drained) {
    TULV_DEBUG(inode::kLlTarget, "drained realtime op invalidation hints after commit advance",
               {"org", gen.org}, {"repo", gen.repo},
               {"path_count", static_cast<std::uint64_t>(drained->paths().size())});
  }
  return drained;
}

void RealtimeRegistry::requeue(const Generation& gen, const client::VcsClient& client,
                               const std::map<std::uint64_t, OpInvalidations>& ops) {
  if (ops.empty()) return;
  if (!with_ledger(gen, [&](OpLedger& ledger) { ledger.requeue(ops); })) {
    hand_over_unshown(client, gen.token, ops);
  }
}

std::optional<RealtimeEntry> RealtimeRegistry::entry(const std::string& org,
                                                     const std::string& repo) const {
  return entries_.get(data::RepoKey(org, repo));
}

}  // namespace tulv::sync
