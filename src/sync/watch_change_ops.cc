// The change-operation watcher: records which paths each operation on the watched change made
// stale, for the evolution-log watcher to act on at the next commit advance.

#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "inode/inode_record.h"
#include "sync/watch_tasks.h"
#include "util/log.h"

namespace tulv::sync {

void apply_late_operations(inode::TulvLL& ll, RealtimeRegistry& registry, const WatcherArgs& args,
                           const RealtimeSettings& settings, std::map<std::uint64_t, LateOp> late) {
  std::map<std::uint64_t, OpInvalidations> now;
  for (auto& [op_id, op] : late) {
    // An operation that old has had its answer, so ours are known by then: nothing to check.
    if (!args.client->is_own_op(op_id)) {
      if (settings.hooks.before_late_check) settings.hooks.before_late_check(op_id);
      // Not shown by the commit that only may hold it: it stays recorded for the next commit.
      if (op.check && !changed_in(ll, args, *op.check, op_id, op.paths)) continue;
    }
    now.emplace(op_id, std::move(op.paths));
  }
  if (now.empty()) return;
  // The operations stayed recorded while they were checked: one that a drain took up meanwhile
  // is acted on with the commit that drain processes, which holds it or leaves it for the next.
  // Taken here, its paths would be missing from that commit's selective invalidation.
  const bool current = registry.with_ledger(args.gen(), [&](OpLedger& ledger) {
    std::erase_if(now, [&](const auto& op) { return !ledger.take(op.first); });
  });
  if (!current) return;
  std::erase_if(now, [&](const auto& op) { return args.client->take_own_op(op.first); });
  if (!now.empty()) apply_contained_operations(ll, registry, args, settings, now);
}

bool take_in_op(RealtimeRegistry& registry, const WatcherArgs& args, const vcs::OpEvent& event,
                bool caught_up) {
  client::OpPaths paths;
  for (const vcs::FsInvalidation& inv : event.invalidations()) {
    paths.emplace_back(inv.path(), inv.recursive());
  }
  // (I1) An operation no later than what our writes expect is in the view already, or marked,
  // or ours: only a later one of another writer is marked, and the id is raised past it only
  // then. An operation met twice (by the stream and a catch-up) is classified once.
  const bool seen =
      args.client->is_own_op(event.op_id()) || event.op_id() <= args.client->last_op_id();
  args.client->unseen().classify(args.token, event.op_id(), seen, paths);
  args.client->raise_last_op_id(event.op_id());
  // Received here: a resend that stepped over it has nothing left to hand over.
  args.client->forget_stepped_over(args.token, event.op_id());
  const std::optional<bool> recorded = registry.with_ledger(args.gen(), [&](OpLedger& ledger) {
    return caught_up ? ledger.catch_up(event.op_id(), event.invalidations())
                     : ledger.record(event.op_id(), event.invalidations());
  });
  if (!recorded) {
    // (I5) A generation registered since on the same change started its stream past it; its
    // marks would clear with the commit that holds it and leave the view without it.
    hand_over_unshown(*args.client, args.token, {{event.op_id(), std::move(paths)}});
    return false;
  }
  if (*recorded) {
    TULV_DEBUG(inode::kLlTarget, "recorded realtime op invalidation hints", {"org", args.org},
               {"repo", args.repo}, {"op_id", event.op_id()},
               {"path_count", static_cast<std::uint64_t>(event.invalidations().size())});
  }
  return *recorded;
}

bool pause_stopped_task(const WatcherArgs& args, const RealtimeSettings& settings,
                        RealtimeRegistry::Task task, std::chrono::nanoseconds pause) {
  if (auto registry = args.registry.lock()) registry->task_running(args.gen(), task, false);
  if (!settings.wait(pause, args.stop)) return false;
  auto ll = args.ll.lock();
  auto registry = args.registry.lock();
  if (!ll || !registry || !registry->is_current_watcher(*ll, args.gen())) return false;
  registry->task_running(args.gen(), task, true);
  return true;
}

void watch_change_ops(WatcherArgs args) {
  const TaskEndNotice ended(args, RealtimeRegistry::Task::ChangeOps);
  RealtimeSettings settings;
  {
    auto registry = args.registry.lock();
    if (!registry) return;
    settings = registry->settings();
  }
  // (I1) Every operation up to what our writes expect is shown or marked already.
  std::uint64_t resume = args.client->last_op_id();
  RestartDelay restart(settings.restart_delay, settings.max_restart_delay);
  while (!args.stop.stop_requested()) {
    {
      auto ll = args.ll.lock();
      auto registry = args.registry.lock();
      if (!ll || !registry || !registry->is_current_watcher(*ll, args.gen())) return;
    }
    auto stream = args.client->watch_change_ops(args.token, resume);
    stream->cancel_on(args.stop);
    std::optional<std::chrono::nanoseconds> pause;
    while (auto item = stream->next()) {
      if (!*item) {
        const client::VcsError& error = item->error();
        if (outcome_of(error.code()) == StreamOutcome::Stop) {
          pause = restart.next();
          TULV_WARN(inode::kLlTarget, "change op watcher stopped", {"org", args.org},
                    {"repo", args.repo}, {"err", log::debug(error.debug_string())},
                    {"restart_in_ms",
                     static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(*pause).count())});
          break;
        }
        TULV_WARN(inode::kLlTarget, "change op watcher reconnecting", {"org", args.org},
                  {"repo", args.repo}, {"err", log::debug(error.debug_string())});
        break;
      }
      restart.reset();
      const vcs::OpEvent& event = **item;
      std::optional<client::ChangeId> change;
      if (event.has_change_id()) {
        if (auto id = client::ChangeId::from_wire(event.change_id())) change = *id;
      }
      if (!change) {
        TULV_WARN(inode::kLlTarget, "watch_change_ops event missing change id", {"org", args.org},
                  {"repo", args.repo});
        continue;
      }
      if (*change != args.token) {
        resume = event.op_id();
        continue;
      }
      bool recorded = false;
      {
        auto ll = args.ll.lock();
        auto registry = args.registry.lock();
        if (!ll || !registry || !registry->is_current_watcher(*ll, args.gen())) return;
        if (settings.hooks.before_op_handle) settings.hooks.before_op_handle(event.op_id());
        {
          // Under the write handle no write of ours is between its operation and its answer:
          // ours are known, a write after this sees the other writer's marks before it expects
          // their operation, and the evolution-log watcher drains the paths with the marks. A
          // read-only repository sends no writes to keep out.
          auto handle = ll->data()->writeable(args.org, args.repo);
          if (!handle && !handle.error().is<data::DataError::ReadOnly>()) {
            TULV_WARN(inode::kLlTarget, "change op watcher cannot hold the write handle",
                      {"org", args.org}, {"repo", args.repo},
                      {"err", log::debug(handle.error().debug_string())});
            break;  // reopened from the operation before this one
          }
          // A switch may have taken the handle since the check above: what our writes expect
          // now belongs to another change, which this operation never was part of.
          if (handle) {
            auto state = handle->state();
            if (!state || state->change_id != args.token) return;
          }
          recorded = take_in_op(*registry, args, event, false);
        }
        resume = event.op_id();
        // Its commit was processed before its paths came: they are applied now when that commit
        // holds it, else they wait for the next. An operation that old has had its answer, so
        // ours are known by then. One a catch-up took in was handled with that commit.
        auto late = registry->with_ledger(
            args.gen(), [&](OpLedger& ledger) { return ledger.late_candidate(event.op_id()); });
        if (recorded && late && *late) {
          std::map<std::uint64_t, LateOp> one;
          one.emplace(event.op_id(), std::move(**late));
          apply_late_operations(*ll, *registry, args, settings, std::move(one));
        }
      }
      if (settings.hooks.after_op_event) settings.hooks.after_op_event(event.op_id(), recorded);
    }
    stream.reset();
    if (pause) {
      if (!pause_stopped_task(args, settings, RealtimeRegistry::Task::ChangeOps, *pause)) return;
    } else if (!settings.wait(settings.reconnect_delay, args.stop)) {
      return;
    }
  }
}

}  // namespace tulv::sync
