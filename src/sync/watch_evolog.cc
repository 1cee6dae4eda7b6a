// The evolution-log watcher: notices when another writer moved the watched change to a new
// commit, brings the local view up to date and publishes what changed.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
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

// The write state and the operations recorded since the last drain, taken while no write of
// this instance is under way: such a write holds the repository's write handle from its
// operation until its snapshot's commit is stored, so every operation of ours recorded by then
// has had its answer and is told from other writers' here, and an event of our own snapshot is
// never taken for another writer's.
struct Drained {
  data::WriteState held;
  DrainedOps ops;
  // Other writers' operations, merged.
  std::map<std::uint64_t, OpInvalidations> foreign;
};

std::optional<Drained> drain(inode::TulvLL& ll, RealtimeRegistry& registry, const WatcherArgs& args,
                             const client::CommitId& start_commit) {
  Drained out;
  {
    auto handle = ll.data()->writeable(args.org, args.repo);
    std::optional<data::WriteState> held;
    if (handle) {
      if (auto state = handle->state()) held = *state;
    }
    auto ops = registry.drain_operations(args.org, args.repo, args.token, args.generation);
    if (!ops) return std::nullopt;
    out.ops = std::move(*ops);
    if (held) {
      out.held = *held;
    } else {
      out.held.commit_id = current_commit(ll, args, start_commit);
    }
  }
  for (auto& [op_id, paths] : out.ops.ops) {
    if (!args.client->take_own_op(op_id)) out.foreign.emplace(op_id, std::move(paths));
  }
  out.ops.ops.clear();
  return out;
}

InvalidationHints merged(const std::map<std::uint64_t, OpInvalidations>& ops,
                         std::size_t cap = kDefaultHintCap) {
  InvalidationHints hints(cap);
  for (const auto& [op_id, paths] : ops) {
    for (const auto& [path, recursive] : paths) hints.record(path, recursive);
    hints.note_op(op_id);
  }
  return hints;
}

std::optional<client::Oid> tree_of(const client::VcsClient& client,
                                   const client::CommitId& commit) {
  auto object = client.get_commit(commit);
  if (!object || !object->has_tree_oid()) return std::nullopt;
  auto id = client::Oid::from_wire(object->tree_oid());
  return id ? std::optional(*id) : std::nullopt;
}

// What a repository path names in a tree: its entry (mode included, so that a mode change
// shows), nothing, or not known because a listing failed.
struct PathEntry {
  enum class State { Absent, Present, Unknown } state = State::Absent;
  data::TreeListingEntry entry;
};

PathEntry entry_at(inode::TulvLL& ll, const WatcherArgs& args, const client::Oid& root,
                   std::string_view path) {
  client::Oid tree = root;
  std::string_view rest = trim_slashes(path);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    auto listing = ll.data()->list_tree_shared(args.org, args.repo, tree);
    if (!listing) return {.state = PathEntry::State::Unknown, .entry = {}};
    auto it = std::ranges::find_if(**listing, [&](const auto& e) { return e.name == name; });
    if (it == (*listing)->end()) return {};
    if (rest.empty()) return {.state = PathEntry::State::Present, .entry = *it};
    if (it->kind != data::TreeEntryKind::Tree) return {};
    tree = it->oid;
  }
  return {};
}

}  // namespace

std::optional<bool> path_changed(inode::TulvLL& ll, const WatcherArgs& args,
                                 const client::Oid& before, const client::Oid& after,
                                 std::string_view path) {
  const PathEntry a = entry_at(ll, args, before, path);
  const PathEntry b = entry_at(ll, args, after, path);
  if (a.state == PathEntry::State::Unknown || b.state == PathEntry::State::Unknown) {
    return std::nullopt;
  }
  return a.state != b.state || a.entry != b.entry;
}

bool changed_in(inode::TulvLL& ll, const WatcherArgs& args, const HeldWindow& window,
                std::uint64_t op_id, const OpInvalidations& paths) {
  return std::ranges::any_of(paths, [&](const auto& p) {
    if (auto first = window.first_ops.find(p.first);
        first != window.first_ops.end() && first->second != op_id) {
      return false;
    }
    return path_changed(ll, args, window.before, window.after, p.first).value_or(false);
  });
}

namespace {

// Brings the view to the commit the repository holds: selectively from `hints` when they are
// complete, else by a full reset. A refused reset is tried again, waiting longer each time, for
// as long as the generation lasts: given up, the view would keep old bytes for good.
enum class Caught { Stopped, Selectively, Whole };
Caught bring_up_to_date(inode::TulvLL& ll, RealtimeRegistry& registry, const WatcherArgs& args,
                        const RealtimeSettings& settings, const InvalidationHints* hints,
                        std::optional<data::NumberedRoot> root_tree) {
  std::expected<void, storage::FsError> done =
      std::unexpected(storage::FsError::internal("no invalidation ran"));
  if (hints != nullptr && !hints->paths().empty() && !hints->overflowed()) {
    done = apply_realtime_invalidation(ll, args.org, args.repo, *hints, root_tree);
    if (done) return Caught::Selectively;
    TULV_WARN(inode::kLlTarget,
              "selective realtime cache invalidation failed; falling back to full repo reset",
              {"org", args.org}, {"repo", args.repo},
              {"err", log::debug(done.error().debug_string())});
  }
  std::chrono::nanoseconds delay = std::chrono::milliseconds(100);
  for (bool first = true; !done; first = false) {
    if (!first) {
      if (!settings.wait(delay, args.stop) ||
          !registry.is_current_watcher(ll, args.org, args.repo, args.token, args.generation)) {
        return Caught::Stopped;
      }
      delay = std::min<std::chrono::nanoseconds>(delay * 2, std::chrono::seconds(5));
      root_tree.reset();
    }
    done = root_tree ? ll.reset_repo_state_to_tree(args.org, args.repo, root_tree->tree,
                                                   inode::ResetKind::SameChange, root_tree->seq)
                     : ll.reset_repo_state(args.org, args.repo, inode::ResetKind::SameChange);
    if (!done && first) {
      TULV_ERROR(inode::kLlTarget, "failed to reset repo state after realtime commit advance",
                 {"org", args.org}, {"repo", args.repo},
                 {"err", log::debug(done.error().debug_string())});
    }
  }
  return Caught::Whole;
}

// Applies the other writers' operations that the commit the view holds is known to cover (up to
// `covered`) and publishes their paths; the later ones wait for the commit that holds them, and
// those whose paths have not arrived yet are applied by the change-operation watcher when they
// do.
void apply_covered(inode::TulvLL& ll, RealtimeRegistry& registry, const WatcherArgs& args,
                   const RealtimeSettings& settings, Drained& drained, std::uint64_t covered,
                   std::set<std::uint64_t>& announced) {
  std::map<std::uint64_t, OpInvalidations> now;
  std::set<std::uint64_t> silent;
  for (auto it = drained.foreign.begin(); it != drained.foreign.end();) {
    if (it->first <= covered) {
      if (announced.erase(it->first) > 0) silent.insert(it->first);
      now.insert(drained.foreign.extract(it++));
    } else {
      ++it;
    }
  }
  registry.requeue_operations(args.org, args.repo, args.token, args.generation, drained.foreign);
  registry.hold_covers(args.org, args.repo, args.token, args.generation, covered);
  apply_held_operations(ll, registry, args, settings, now, silent);
}

}  // namespace

void apply_held_operations(inode::TulvLL& ll, RealtimeRegistry& registry, const WatcherArgs& args,
                           const RealtimeSettings& settings,
                           const std::map<std::uint64_t, OpInvalidations>& ops,
                           const std::set<std::uint64_t>& silent) {
  const InvalidationHints hints = merged(ops, settings.max_hints);
  if (hints.paths().empty() && !hints.overflowed()) return;
  const Caught caught = bring_up_to_date(ll, registry, args, settings, &hints, std::nullopt);
  if (caught == Caught::Stopped) return;
  for (const auto& [op_id, paths] : ops) args.client->unseen().clear(op_id, paths);
  if (caught == Caught::Whole) {
    publish_watch_events(ll.watch_channel(), {repo_watch_event(args.org, args.repo)});
    return;
  }
  std::map<std::uint64_t, OpInvalidations> news;
  for (const auto& [op_id, paths] : ops) {
    if (!silent.contains(op_id)) news.emplace(op_id, paths);
  }
  const InvalidationHints published = merged(news, settings.max_hints);
  if (!published.paths().empty()) {
    publish_watch_events(ll.watch_channel(), build_watch_events(args.org, args.repo, &published));
  }
}

namespace {

// Acts on one event of the watched change after priming; false when the task must end.
// `announced` holds the operations not yet known to be in a commit whose paths were published
// because what they name changed: a later commit publishes them again only if it changes what
// they name again.
bool act_on_event(const WatcherArgs& args, const RealtimeSettings& settings,
                  const client::CommitId& start_commit, const client::CommitId& commit,
                  std::uint64_t event_id, std::set<std::uint64_t>& announced) {
  auto ll = args.ll.lock();
  auto registry = args.registry.lock();
  if (!ll || !registry ||
      !registry->is_current_watcher(*ll, args.org, args.repo, args.token, args.generation)) {
    return false;
  }
  std::optional<Drained> drained = drain(*ll, *registry, args, start_commit);
  if (!drained) return true;
  const client::CommitId previous = drained->held.commit_id;

  // The event's place in the log keeps a late event of an earlier commit (our own, made before
  // the one we hold) from bringing that commit back.
  auto advanced =
      ll->data()->advance_commit(args.org, args.repo, args.token, commit,
                                 data::CommitOrder{.event_id = event_id, .seen = std::nullopt});
  if (!advanced) {
    TULV_WARN(inode::kLlTarget, "failed to advance checkout from evolog event", {"org", args.org},
              {"repo", args.repo}, {"err", log::debug(advanced.error().debug_string())});
  }
  if (!advanced || !*advanced) {
    // Our own commit, or a later one already held. A commit of our snapshot may hold other
    // writers' operations that came before it: they are applied like any other writer's.
    const std::uint64_t covered = drained->held.covered_op_id;
    if (covered > 0) {
      registry->note_next_commit_covers(args.org, args.repo, args.token, args.generation, covered);
    }
    apply_covered(*ll, *registry, args, settings, *drained, covered, announced);
    apply_late_operations(
        *ll, *registry, args, settings,
        registry->take_held_ops(args.org, args.repo, args.token, args.generation));
    registry->settle_commit(args.org, args.repo, args.token, args.generation,
                            current_commit(*ll, args, commit));
    return true;
  }

  // The new root tree is needed whichever way the view is brought up to date; it is asked for
  // while the change is refreshed, so that the two round trips overlap.
  std::optional<std::expected<data::NumberedRoot, data::DataError>> root_tree;
  std::optional<client::Oid> previous_tree;
  std::thread resolver([&] {
    root_tree = ll->data()->resolve_numbered_root(args.org, args.repo);
    previous_tree = tree_of(*args.client, previous);
  });
  auto change = args.client->get_change(args.token);
  resolver.join();
  std::optional<std::uint64_t> last_op_id;
  if (change) {
    // Not what our writes expect: the change-operation watcher raises that once it has marked
    // each operation's paths, and an operation after this commit is not in the view.
    last_op_id = change->change.last_op_id();
    ll->data()->set_conflicts(args.org, args.repo, change->conflicts);
  } else {
    TULV_WARN(inode::kLlTarget, "failed to refresh conflict metadata after evolog event",
              {"org", args.org}, {"repo", args.repo},
              {"err", log::debug(change.error().debug_string())});
  }

  // Operations recorded while the change was asked for may be in this commit too: they are
  // treated as the later ones below.
  if (std::optional<Drained> more = drain(*ll, *registry, args, start_commit)) {
    drained->foreign.merge(more->foreign);
    drained->ops.overflowed = drained->ops.overflowed || more->ops.overflowed;
    drained->ops.received_op_id = std::max(drained->ops.received_op_id, more->ops.received_op_id);
  }
  const std::uint64_t bound = drained->ops.next_commit_covers;
  const bool complete =
      last_op_id && !drained->ops.overflowed && drained->ops.received_op_id >= *last_op_id;
  const InvalidationHints all = merged(drained->foreign, settings.max_hints);
  const bool selective = complete && !all.paths().empty() && !all.overflowed();
  const Caught caught = bring_up_to_date(*ll, *registry, args, settings, selective ? &all : nullptr,
                                         *root_tree ? std::optional(**root_tree) : std::nullopt);
  if (caught == Caught::Stopped) return true;

  // Operations up to the bound learned at an earlier commit are in this one. A later one may be
  // in it or come after it: its paths were invalidated (harmless if it is not in), are published
  // only when what the path names changed with this commit, and are kept for the next commit.
  // Trees refused before the view caught up are asked for again: without them no event comes.
  std::optional<client::Oid> new_tree;
  if (*root_tree) new_tree = (*root_tree)->tree.oid();
  const bool needs_trees = std::ranges::any_of(drained->foreign, [&](const auto& op) {
    return op.first > bound || announced.contains(op.first);
  });
  std::chrono::nanoseconds delay = std::chrono::milliseconds(100);
  while (needs_trees && (!new_tree || !previous_tree)) {
    if (!new_tree) {
      if (auto again = ll->data()->resolve_numbered_root(args.org, args.repo)) {
        new_tree = again->tree.oid();
      }
    }
    if (!previous_tree) previous_tree = tree_of(*args.client, previous);
    if (new_tree && previous_tree) break;
    if (!settings.wait(delay, args.stop) ||
        !registry->is_current_watcher(*ll, args.org, args.repo, args.token, args.generation)) {
      return true;
    }
    delay = std::min<std::chrono::nanoseconds>(delay * 2, std::chrono::seconds(5));
  }
  // A commit holds a prefix of the change's operations: a path that changed with it shows the
  // first operation on the path to be in, not a later one, which may come after the commit (a
  // file made, then removed again).
  std::map<std::string, std::uint64_t, std::less<>> first_ops;
  for (const auto& [op_id, paths] : drained->foreign) {
    for (const auto& [path, recursive] : paths) first_ops.try_emplace(path, op_id);
  }
  std::map<std::uint64_t, OpInvalidations> later;
  InvalidationHints publish(settings.max_hints);
  for (const auto& [op_id, paths] : drained->foreign) {
    const bool known_in = op_id <= bound;
    const bool published_before = known_in && announced.erase(op_id) > 0;
    bool shown = known_in;
    if (known_in && !published_before) {
      for (const auto& [path, recursive] : paths) publish.record(path, recursive);
    } else {
      for (const auto& [path, recursive] : paths) {
        if (!new_tree || !previous_tree) continue;
        if (path_changed(*ll, args, *previous_tree, *new_tree, path).value_or(false)) {
          publish.record(path, recursive);
          if (first_ops.at(path) == op_id) shown = true;
        }
      }
    }
    if (shown) {
      // The view holds this commit now, invalidated at the operation's paths: our writes to
      // them build on what it shows, and a later commit need not invalidate them again.
      args.client->unseen().clear(op_id, paths);
    } else {
      later.emplace(op_id, paths);
    }
  }
  registry->requeue_operations(args.org, args.repo, args.token, args.generation, later);
  registry->hold_covers(args.org, args.repo, args.token, args.generation, bound);
  bool change_at_event = false;
  if (change) {
    auto now_at = client::VcsClient::current_commit(change->change);
    change_at_event = now_at && *now_at == commit;
  }
  if (change_at_event) {
    // Whatever commit comes next is made after this answer; this one may hold operations up to
    // it whose paths have not come yet.
    registry->note_next_commit_covers(args.org, args.repo, args.token, args.generation,
                                      *last_op_id);
    if (new_tree && previous_tree) {
      registry->hold_window(args.org, args.repo, args.token, args.generation,
                            HeldWindow{*last_op_id, *previous_tree, *new_tree, first_ops});
    }
  }
  if (caught == Caught::Whole) {
    publish_watch_events(ll->watch_channel(), {repo_watch_event(args.org, args.repo)});
  } else if (!publish.paths().empty()) {
    publish_watch_events(ll->watch_channel(), build_watch_events(args.org, args.repo, &publish));
  }
  // Paths that came while this commit was processed found it not yet held.
  apply_late_operations(*ll, *registry, args, settings,
                        registry->take_held_ops(args.org, args.repo, args.token, args.generation));
  registry->settle_commit(args.org, args.repo, args.token, args.generation, commit);
  return true;
}

}  // namespace

void watch_evolog(WatcherArgs args, client::CommitId start_commit) {
  const TaskEndNotice ended(args, RealtimeRegistry::Task::Evolog);
  RealtimeSettings settings;
  {
    auto registry = args.registry.lock();
    if (!registry) return;
    settings = registry->settings();
  }
  std::uint64_t resume = 0;
  bool primed = false;
  std::set<std::uint64_t> announced;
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
      } else if (!act_on_event(args, settings, start_commit, *commit, event.id(), announced)) {
        return;
      }
      if (settings.hooks.after_evolog_event) settings.hooks.after_evolog_event(event.id());
    }
    stream.reset();
    if (!settings.wait(settings.reconnect_delay, args.stop)) return;
  }
}

}  // namespace tulv::sync
