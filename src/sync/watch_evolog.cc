// The evolution-log watcher: notices when another writer moved the watched change to a new
// commit, brings the local view up to date and publishes what changed.

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "inode/inode_record.h"
#include "sync/realtime_hint_path.h"
#include "sync/realtime_invalidation.h"
#include "sync/watch_events.h"
#include "sync/watch_tasks.h"
#include "util/log.h"

namespace tulv::sync {

namespace {

client::CommitId current_commit(inode::TulvLL& ll, const WatcherArgs& args,
                                const client::CommitId& fallback) {
  auto current = ll.data()->current_change(args.org, args.repo);
  return current ? current->commit_id : fallback;
}

// Waits until no write of this instance is under way on the repository: such a write holds the
// repository's write handle from its operation until its snapshot's commit is stored, so an
// event of our own snapshot is then never taken for another writer's.
void wait_for_own_write(inode::TulvLL& ll, const WatcherArgs& args) {
  auto handle = ll.data()->writeable(args.org, args.repo);
  (void)handle;
}

// Acts on one event of the watched change after priming; false when the task must end.
bool act_on_event(const WatcherArgs& args, const client::CommitId& start_commit,
                  const client::CommitId& commit, std::uint64_t event_id) {
  auto ll = args.ll.lock();
  auto registry = args.registry.lock();
  if (!ll || !registry ||
      !registry->is_current_watcher(*ll, args.org, args.repo, args.token, args.generation)) {
    return false;
  }
  wait_for_own_write(*ll, args);
  // Every operation the client knows of now is in the commit the repository holds or is
  // recorded already; read before the commit, so that it never covers a newer commit's.
  const std::uint64_t known_ops = args.client->last_op_id();
  const client::CommitId previous = current_commit(*ll, args, start_commit);
  std::optional<InvalidationHints> drained =
      registry->drain_invalidation_hints(args.org, args.repo, args.token, args.generation);
  std::vector<inode::WatchEvent> events;
  if (previous != commit) {
    events = build_watch_events(args.org, args.repo, drained ? &*drained : nullptr);
  }

  // The event's place in the log keeps a late event of an earlier commit (our own, made before
  // the one we hold) from bringing that commit back.
  auto advanced =
      ll->data()->advance_commit(args.org, args.repo, args.token, commit,
                                 data::CommitOrder{.event_id = event_id, .seen = std::nullopt});
  if (!advanced || !*advanced) {
    // Our own commit, or one already acted on: hints of its operations that are still on their
    // way must not be published with the next commit of another writer.
    registry->settle_invalidation_hints(args.org, args.repo, args.token, args.generation,
                                        known_ops);
  }
  if (advanced && *advanced) {
    // The new root tree is needed whichever way the view is brought up to date; it is asked for
    // while the change is refreshed, so that the two round trips overlap.
    std::optional<std::expected<data::NumberedRoot, data::DataError>> root_tree;
    // A hint below a directory makes the invalidation list the new root tree: that listing is
    // fetched into the tree cache on the way.
    const bool lists_root = drained && std::ranges::any_of(drained->paths(), [](const auto& hint) {
                              return trim_slashes(hint.first).find('/') != std::string_view::npos;
                            });
    std::thread resolver([&] {
      root_tree = ll->data()->resolve_numbered_root(args.org, args.repo);
      if (lists_root && *root_tree) {
        (void)ll->data()->list_tree_shared(args.org, args.repo, (*root_tree)->tree.oid());
      }
    });
    auto change = args.client->get_change(args.token);
    resolver.join();
    bool hints_complete = true;
    if (change) {
      const std::uint64_t last_op_id = change->change.last_op_id();
      // Our own writes since the answer was made keep their later ids.
      args.client->raise_last_op_id(last_op_id);
      ll->data()->set_conflicts(args.org, args.repo, change->conflicts);
      // The two streams race: hints of the last operations may have been recorded since the
      // drain, or may still be on their way, and then what they name is unknown.
      if (drained && drained->max_op_id() < last_op_id) {
        if (auto later = registry->drain_invalidation_hints(args.org, args.repo, args.token,
                                                            args.generation)) {
          drained->absorb(*later);
        }
        hints_complete = drained->max_op_id() >= last_op_id;
      }
      // Whatever the hints said, the view now reflects every operation of this commit.
      registry->settle_invalidation_hints(args.org, args.repo, args.token, args.generation,
                                          last_op_id);
    } else {
      TULV_WARN(inode::kLlTarget, "failed to refresh conflict metadata after evolog event",
                {"org", args.org}, {"repo", args.repo},
                {"err", log::debug(change.error().debug_string())});
    }
    hints_complete =
        hints_complete && drained && !drained->paths().empty() && !drained->overflowed();
    events = hints_complete ? build_watch_events(args.org, args.repo, &*drained)
                            : std::vector<inode::WatchEvent>{repo_watch_event(args.org, args.repo)};

    std::expected<void, storage::FsError> done;
    if (hints_complete) {
      done = apply_realtime_invalidation(*ll, args.org, args.repo, *drained,
                                         *root_tree ? std::optional(**root_tree) : std::nullopt);
      if (!done) {
        TULV_WARN(inode::kLlTarget,
                  "selective realtime cache invalidation failed; falling back to full repo reset",
                  {"org", args.org}, {"repo", args.repo},
                  {"err", log::debug(done.error().debug_string())});
      }
    }
    if (!hints_complete || !done) {
      done = *root_tree
                 ? ll->reset_repo_state_to_tree(args.org, args.repo, (*root_tree)->tree,
                                                inode::ResetKind::SameChange, (*root_tree)->seq)
                 : ll->reset_repo_state(args.org, args.repo, inode::ResetKind::SameChange);
    }
    if (!done) {
      TULV_ERROR(inode::kLlTarget, "failed to reset repo state after realtime commit advance",
                 {"org", args.org}, {"repo", args.repo},
                 {"err", log::debug(done.error().debug_string())});
      return true;
    }
    publish_watch_events(ll->watch_channel(), std::move(events));
    return true;
  }
  if (!advanced) {
    TULV_WARN(inode::kLlTarget, "failed to advance checkout from evolog event", {"org", args.org},
              {"repo", args.repo}, {"err", log::debug(advanced.error().debug_string())});
  }
  // Someone else (a refresh after a stale write) may have brought the repository to this commit
  // already: its paths are still news to the watchers.
  if (current_commit(*ll, args, start_commit) == commit) {
    publish_watch_events(ll->watch_channel(), std::move(events));
  }
  return true;
}

}  // namespace

void watch_evolog(WatcherArgs args, client::CommitId start_commit) {
  RealtimeSettings settings;
  {
    auto registry = args.registry.lock();
    if (!registry) return;
    settings = registry->settings();
  }
  std::uint64_t resume = 0;
  bool primed = false;
  while (!args.stop.stop_requested()) {
    {
      auto ll = args.ll.lock();
      auto registry = args.registry.lock();
      if (!ll || !registry ||
          !registry->is_current_watcher(*ll, args.org, args.repo, args.token, args.generation)) {
        return;
      }
    }
    auto stream = args.client->watch_evo_log(args.token, resume);
    stream->cancel_on(args.stop);
    while (auto item = stream->next()) {
      if (!*item) {
        const client::VcsError& error = item->error();
        if (outcome_of(error.code()) == StreamOutcome::Stop) {
          TULV_WARN(inode::kLlTarget, "evolog watcher stopped", {"org", args.org},
                    {"repo", args.repo}, {"err", log::debug(error.debug_string())});
          return;
        }
        TULV_WARN(inode::kLlTarget, "evolog watcher reconnecting", {"org", args.org},
                  {"repo", args.repo}, {"err", log::debug(error.debug_string())});
        break;
      }
      const vcs::EvoLogEvent& event = **item;
      resume = event.id();
      std::optional<client::ChangeId> change;
      if (event.has_change_id()) {
        if (auto id = client::ChangeId::from_wire(event.change_id())) change = *id;
      }
      std::optional<client::CommitId> commit;
      if (event.has_commit_oid()) {
        if (auto id = client::Oid::from_wire(event.commit_oid())) commit = client::CommitId(*id);
      }
      if (!change) {
        TULV_WARN(inode::kLlTarget, "evolog event missing change id", {"org", args.org},
                  {"repo", args.repo});
      } else if (!commit) {
        TULV_WARN(inode::kLlTarget, "evolog event missing commit oid", {"org", args.org},
                  {"repo", args.repo});
      } else if (*change != args.token) {
      } else if (!primed) {
        // Events up to the commit this generation started from are history. The commit the
        // repository holds now ends it too: a service that never replays the start commit
        // would otherwise leave the watcher deaf for good.
        if (*commit == start_commit) {
          primed = true;
        } else if (auto ll = args.ll.lock()) {
          primed = current_commit(*ll, args, start_commit) == *commit;
        } else {
          return;
        }
      } else if (!act_on_event(args, start_commit, *commit, event.id())) {
        return;
      }
      if (settings.hooks.after_evolog_event) settings.hooks.after_evolog_event(event.id());
    }
    stream.reset();
    if (!settings.wait(settings.reconnect_delay, args.stop)) return;
  }
}

}  // namespace tulv::sync
