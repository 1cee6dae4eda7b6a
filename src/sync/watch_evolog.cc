// The evolution-log watcher: notices when another writer moved the watched change to a new
// commit, brings the local view up to date and publishes what changed.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "data/tree_paths.h"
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
  data::WriteState write_state;
  DrainedOps ops;
  // Other writers' operations, merged.
  std::map<std::uint64_t, OpInvalidations> foreign;
};

// Step 2 of an operation's way (sync/op_ledger.h): the operations recorded since the last drain,
// ours dropped.
std::optional<Drained> drain(inode::TulvLL& ll, RealtimeRegistry& registry, const WatcherArgs& args,
                             const client::CommitId& start_commit) {
  Drained out;
  {
    auto handle = ll.data()->writeable(args.org, args.repo);
    std::optional<data::WriteState> state;
    if (handle) {
      if (auto taken = handle->state()) state = *taken;
    }
    // Other writers' operations a resend of ours stepped over before a stream brought them, or
    // that a replaced generation left unshown: a stream opened since never brings them, so they
    // are taken in here, at latest with the commit of ours that holds them, with what of them a
    // ledger dropped past its cap.
    const client::VcsClient::SteppedOver stepped = args.client->stepped_over(args.token);
    auto ops = registry.with_ledger(args.gen(), [&](OpLedger& ledger) {
      for (const vcs::OpEvent& event : stepped.events) {
        ledger.stepped_over(event.op_id(), event.invalidations());
      }
      ledger.take_in_lost(stepped.lost_through, stepped.dropped_through);
      return ledger.drain();
    });
    if (!ops) return std::nullopt;
    for (const vcs::OpEvent& event : stepped.events) {
      args.client->forget_stepped_over(args.token, event.op_id());
    }
    args.client->forget_stepped_loss(args.token, stepped.lost_through, stepped.dropped_through);
    TULV_DEBUG(inode::kLlTarget, "drained realtime op invalidation hints after commit advance",
               {"org", args.org}, {"repo", args.repo},
               {"path_count", static_cast<std::uint64_t>(ops->ops.size())});
    out.ops = std::move(*ops);
    if (state) {
      out.write_state = *state;
    } else {
      out.write_state.commit_id = current_commit(ll, args, start_commit);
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
    if (unknown_paths(paths)) hints.forget_paths();
  }
  return hints;
}

// The root tree of `commit`: GetCommit only for a commit the repository has not met.
std::optional<client::Oid> tree_of(inode::TulvLL& ll, const WatcherArgs& args,
                                   const client::CommitId& commit) {
  if (auto known = ll.data()->known_root(args.org, args.repo, commit)) return known->oid();
  auto object = args.client->get_commit(commit);
  if (!object || !object->has_tree_oid()) return std::nullopt;
  auto id = client::Oid::from_wire(object->tree_oid());
  if (!id) return std::nullopt;
  ll.data()->remember_root(args.org, args.repo, commit, client::TreeId(*id));
  return *id;
}

// The root tree a change's answer names for its current commit, kept so that resolving that
// commit needs no GetCommit.
void remember_current_root(inode::TulvLL& ll, const WatcherArgs& args, const vcs::Change& change) {
  if (!change.has_current_commit()) return;
  const vcs::Commit& current = change.current_commit();
  if (!current.has_oid() || !current.has_tree_oid()) return;
  auto commit = client::Oid::from_wire(current.oid());
  auto tree = client::Oid::from_wire(current.tree_oid());
  if (commit && tree) {
    ll.data()->remember_root(args.org, args.repo, client::CommitId(*commit), client::TreeId(*tree));
  }
}

// What a repository path names in a tree: its entry (mode included, so that a mode change
// shows), nothing, or not known because a listing failed.
struct PathEntry {
  enum class State { Absent, Present, Unknown } state = State::Absent;
  data::TreeListingEntry entry;
};

PathEntry entry_at(inode::TulvLL& ll, const WatcherArgs& args, const client::Oid& root,
                   std::string_view path) {
  auto entry = data::entry_at_path(*ll.data(), args.org, args.repo, root, path);
  if (!entry) return {.state = PathEntry::State::Unknown, .entry = {}};
  if (!*entry) return {};
  return {.state = PathEntry::State::Present, .entry = std::move(**entry)};
}

// Whether the path is one an operation named, not the mark of paths it did not keep.
bool named(const std::pair<std::string, bool>& path) { return !path.first.empty(); }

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

bool changed_in(inode::TulvLL& ll, const WatcherArgs& args, const CommitWindow& window,
                std::uint64_t op_id, const OpInvalidations& paths) {
  if (window.first_unknown != 0 && window.first_unknown < op_id) return false;
  return std::ranges::any_of(paths, [&](const auto& p) {
    if (!named(p)) return false;
    if (auto first = window.first_ops.find(p.first);
        first != window.first_ops.end() && first->second != op_id) {
      return false;
    }
    return path_changed(ll, args, window.before, window.after, p.first).value_or(false);
  });
}

namespace {

// Step 4: brings the view to the commit the repository holds, selectively from `hints` when
// they are complete, else by a full reset. A refused reset is tried again, waiting longer each
// time, for as long as the generation lasts: given up, the view would keep old bytes for good.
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
      if (!settings.wait(delay, args.stop) || !registry.is_current_watcher(ll, args.gen())) {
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

// Step 5: what a commit brought in, published once the view shows it.
void publish(inode::TulvLL& ll, const WatcherArgs& args, Caught caught,
             const InvalidationHints& paths) {
  if (caught == Caught::Whole) {
    publish_watch_events(ll.watch_channel(), {repo_watch_event(args.org, args.repo)});
  } else if (!paths.paths().empty()) {
    publish_watch_events(ll.watch_channel(), build_watch_events(args.org, args.repo, &paths));
  }
}

}  // namespace

void apply_contained_operations(inode::TulvLL& ll, RealtimeRegistry& registry,
                                const WatcherArgs& args, const RealtimeSettings& settings,
                                const std::map<std::uint64_t, OpInvalidations>& ops) {
  const InvalidationHints hints = merged(ops, settings.max_hints);
  if (hints.paths().empty() && !hints.overflowed()) return;
  const Caught caught = bring_up_to_date(ll, registry, args, settings, &hints, std::nullopt);
  if (caught == Caught::Stopped) return;
  for (const auto& [op_id, paths] : ops) args.client->unseen().clear(args.token, op_id, paths);
  publish(ll, args, caught, hints);
}

namespace {

// Applies the other writers' operations that the commit the view holds is known to cover (up to
// `covered`) and publishes their paths; the later ones wait for the commit that holds them, and
// those whose paths have not arrived yet are applied by the change-operation watcher when they
// do.
void apply_covered(inode::TulvLL& ll, RealtimeRegistry& registry, const WatcherArgs& args,
                   const RealtimeSettings& settings, Drained& drained, std::uint64_t covered) {
  std::map<std::uint64_t, OpInvalidations> now;
  for (auto it = drained.foreign.begin(); it != drained.foreign.end();) {
    if (it->first <= covered) {
      now.insert(drained.foreign.extract(it++));
    } else {
      ++it;
    }
  }
  registry.requeue(args.gen(), *args.client, drained.foreign);
  registry.with_ledger(args.gen(), [&](OpLedger& ledger) { ledger.cover_view_commit(covered); });
  apply_contained_operations(ll, registry, args, settings, now);
}

// The operations whose paths came while the commit was being processed are applied now if it
// holds them.
void apply_late(inode::TulvLL& ll, RealtimeRegistry& registry, const WatcherArgs& args,
                const RealtimeSettings& settings) {
  auto late =
      registry.with_ledger(args.gen(), [](OpLedger& ledger) { return ledger.late_candidates(); });
  apply_late_operations(ll, registry, args, settings,
                        late ? std::move(*late) : std::map<std::uint64_t, LateOp>{});
}

// A commit the write state has taken already (our own snapshot's), or one older than the commit
// it has. A commit of our snapshot may hold other writers' operations that came before it: they
// are applied like any other writer's.
void act_on_taken_commit(inode::TulvLL& ll, RealtimeRegistry& registry, const WatcherArgs& args,
                         const RealtimeSettings& settings, Drained& drained,
                         const client::CommitId& commit) {
  const std::uint64_t covered = drained.write_state.covered_op_id;
  if (covered > 0) {
    registry.with_ledger(args.gen(), [&](OpLedger& ledger) { ledger.cover_next_commit(covered); });
  }
  if (drained.ops.overflowed && covered > 0) {
    // Operations this commit covers were dropped from the ledger: their paths are not known,
    // so the view is brought to the commit in whole.
    const Caught caught = bring_up_to_date(ll, registry, args, settings, nullptr, std::nullopt);
    if (caught == Caught::Stopped) return;
    for (auto it = drained.foreign.begin(); it != drained.foreign.end();) {
      it = it->first <= covered ? drained.foreign.erase(it) : std::next(it);
    }
    publish(ll, args, caught, InvalidationHints(settings.max_hints));
  }
  apply_covered(ll, registry, args, settings, drained, covered);
  // (I2) Every mark of an operation this commit covers goes, also of one the ledger dropped,
  // once the view shows it.
  args.client->unseen().clear_through(args.token, covered);
  registry.with_ledger(args.gen(), [&](OpLedger& ledger) { ledger.settle_lost(covered); });
  apply_late(ll, registry, args, settings);
  registry.settle_commit(args.gen(), current_commit(ll, args, commit));
}

// What the service says of another writer's commit, and the trees on either side of it.
struct NewCommit {
  client::CommitId previous;
  std::optional<client::Oid> previous_tree;
  std::optional<std::expected<data::NumberedRoot, data::DataError>> root_tree;
  std::optional<std::uint64_t> last_op_id;
  // The commit the change's answer named.
  std::optional<client::CommitId> change_commit;
  // Whether the change's answer named the commit acted on: then every later commit holds the
  // operations up to `last_op_id`.
  bool change_at_event = false;
};

// Asks for the change (its last op id and conflicts), then for the trees the commit moves
// between. The answer names the root tree of the change's current commit, and the previous
// commit's was met when the view took it, so while no other commit came meanwhile this is one
// round trip.
NewCommit ask_about_commit(inode::TulvLL& ll, const WatcherArgs& args,
                           const client::CommitId& previous, const client::CommitId& commit) {
  NewCommit out;
  out.previous = previous;
  auto change = args.client->get_change(args.token);
  if (change) {
    // Not what our writes expect: the change-operation watcher raises that once it has marked
    // each operation's paths, and an operation after this commit is not in the view.
    out.last_op_id = change->change.last_op_id();
    ll.data()->set_conflicts(args.org, args.repo, change->conflicts);
    auto now_at = client::VcsClient::current_commit(change->change);
    out.change_at_event = now_at && *now_at == commit;
    if (now_at) out.change_commit = *now_at;
    remember_current_root(ll, args, change->change);
  } else {
    TULV_WARN(inode::kLlTarget, "failed to refresh conflict metadata after evolog event",
              {"org", args.org}, {"repo", args.repo},
              {"err", log::debug(change.error().debug_string())});
  }
  out.root_tree = ll.data()->resolve_numbered_root(args.org, args.repo);
  out.previous_tree = tree_of(ll, args, previous);
  return out;
}

// The change counts operations up to `through` that the change-operation stream has not brought
// (its stream not open yet, or behind): they are read here and taken through step 1 as the
// stream would, so that the commit is brought in path by path rather than by a reset of the
// whole repository. Operations the view's commit covers (`covered`) are not read. Nothing is
// taken in when they cannot be listed, or in conservative mode (the change-operation stream
// ended for good: nothing raises the expected id on another writer's operation then): the commit
// is then brought in whole.
void catch_up(inode::TulvLL& ll, RealtimeRegistry& registry, const WatcherArgs& args,
              std::uint64_t covered, std::uint64_t through) {
  if (!registry.follows(args.org, args.repo, args.token)) return;
  auto received =
      registry.with_ledger(args.gen(), [](OpLedger& ledger) { return ledger.received_op_id; });
  if (!received) return;
  const std::uint64_t after = std::max(*received, covered);
  if (after >= through) return;
  auto listed = args.client->ops_after(args.token, after, through);
  if (!listed) {
    TULV_WARN(inode::kLlTarget, "could not list the operations of another writer's commit",
              {"org", args.org}, {"repo", args.repo},
              {"err", log::debug(listed.error().debug_string())});
    return;
  }
  // Under the write handle, as the change-operation watcher takes them: no write of ours is
  // between its operation and its answer, and a write after this sees the marks.
  auto handle = ll.data()->writeable(args.org, args.repo);
  if (!handle && !handle.error().is<data::DataError::ReadOnly>()) return;
  if (handle) {
    auto state = handle->state();
    if (!state || state->change_id != args.token) return;
  }
  for (const vcs::OpEvent& event : *listed) {
    // The listing starts at the view's commit, which covers no known id once another writer's
    // commit is taken in: a generation registered since, whose stream starts at what our writes
    // expect, lists operations the view shows already. Taken in again, they would be published
    // anew and invalidate their paths, dropping unflushed writes of ours there. Only another
    // writer's operation past what our writes expect, or one whose paths are still marked (an
    // earlier generation received it and the view does not show it yet), is new to the view.
    client::OpPaths paths;
    for (const vcs::FsInvalidation& inv : event.invalidations()) {
      paths.emplace_back(inv.path(), inv.recursive());
    }
    const std::uint64_t id = event.op_id();
    if (!args.client->is_own_op(id) && id <= args.client->last_op_id() &&
        !args.client->unseen().marked(args.token, id, paths)) {
      registry.with_ledger(args.gen(), [&](OpLedger& ledger) { ledger.held_in_view(id); });
      continue;
    }
    take_in_op(registry, args, event, true);
  }
}

// The trees on either side of the commit, asked for again while refused: without them an
// operation that the commit only may hold can be neither shown nor published. False when the
// generation ended meanwhile.
bool await_trees(inode::TulvLL& ll, RealtimeRegistry& registry, const WatcherArgs& args,
                 const RealtimeSettings& settings, NewCommit& facts,
                 std::optional<client::Oid>& new_tree) {
  std::chrono::nanoseconds delay = std::chrono::milliseconds(100);
  while (!new_tree || !facts.previous_tree) {
    if (!new_tree) {
      if (auto again = ll.data()->resolve_numbered_root(args.org, args.repo)) {
        new_tree = again->tree.oid();
      }
    }
    if (!facts.previous_tree) facts.previous_tree = tree_of(ll, args, facts.previous);
    if (new_tree && facts.previous_tree) break;
    if (!settings.wait(delay, args.stop) || !registry.is_current_watcher(ll, args.gen())) {
      return false;
    }
    delay = std::min<std::chrono::nanoseconds>(delay * 2, std::chrono::seconds(5));
  }
  return true;
}

// Step 3 for the operations drained with another writer's commit, once the view holds it: which
// ones it covers (their paths published, their marks cleared) and which wait for a later one.
struct Coverage {
  InvalidationHints publish;
  std::map<std::uint64_t, OpInvalidations> later;
  // The first operation met on each path, and the first whose paths were not all kept (see
  // `CommitWindow`).
  std::map<std::string, std::uint64_t, std::less<>> first_ops;
  std::uint64_t first_unknown = 0;
  // Every operation up to this id is in the commit.
  std::uint64_t in_through = 0;
};

// Operations up to `bound` (learned at an earlier commit) are in this one. A later one is in it
// when what one of its paths names changed with this commit, on a path where it is the first
// operation met (a later operation on the path may come after the commit: a file made, then
// removed again); and since a commit holds a prefix of the change's operations, so is every
// operation before one that is in, whether or not it changed anything visible. The rest wait for
// the next commit, unpublished (I4): their paths were invalidated, which is harmless if they are
// not in. An operation whose paths were not all kept (past the ledger's cap) is shown by those it
// kept, but may have changed any other path: no later operation is shown by the trees. Without
// both trees (`before`, `after`), or with operations dropped whole from the ledger, only `bound`
// counts.
Coverage sort_by_coverage(inode::TulvLL& ll, const WatcherArgs& args,
                          const RealtimeSettings& settings, const Drained& drained,
                          std::uint64_t bound, const std::optional<client::Oid>& before,
                          const std::optional<client::Oid>& after) {
  Coverage out{.publish = InvalidationHints(settings.max_hints),
               .later = {},
               .first_ops = {},
               .first_unknown = 0,
               .in_through = bound};
  for (const auto& [op_id, paths] : drained.foreign) {
    for (const auto& [path, recursive] : paths) out.first_ops.try_emplace(path, op_id);
    if (out.first_unknown == 0 && unknown_paths(paths)) out.first_unknown = op_id;
  }
  if (before && after && drained.ops.dropped_through == 0) {
    for (const auto& [op_id, paths] : drained.foreign) {
      if (op_id <= out.in_through) continue;
      if (out.first_unknown != 0 && out.first_unknown < op_id) break;
      const bool shown = std::ranges::any_of(paths, [&](const auto& p) {
        return named(p) && out.first_ops.at(p.first) == op_id &&
               path_changed(ll, args, *before, *after, p.first).value_or(false);
      });
      if (shown) out.in_through = op_id;
    }
  }
  for (const auto& [op_id, paths] : drained.foreign) {
    if (op_id > out.in_through) {
      out.later.emplace(op_id, paths);
      continue;
    }
    // (I4) The view holds this commit now, invalidated at the operation's paths: its event may
    // go out. (I2) Our writes to them build on what it shows, and a later commit need not
    // invalidate them again.
    for (const auto& [path, recursive] : paths) out.publish.record(path, recursive);
    args.client->unseen().clear(args.token, op_id, paths);
  }
  return out;
}

struct Acted {
  // False when the task must end.
  bool go_on = true;
  // The change's commit when its answer named a later one than the commit acted on: the events
  // of the commits between can be passed over.
  std::optional<client::CommitId> ahead;
};

// Acts on one event of the watched change after priming.
Acted act_on_event(const WatcherArgs& args, const RealtimeSettings& settings,
                   const client::CommitId& start_commit, const client::CommitId& commit,
                   std::uint64_t event_id) {
  auto ll = args.ll.lock();
  auto registry = args.registry.lock();
  if (!ll || !registry || !registry->is_current_watcher(*ll, args.gen()))
    return {.go_on = false, .ahead = std::nullopt};
  std::optional<Drained> drained = drain(*ll, *registry, args, start_commit);
  if (!drained) return {};
  if (settings.hooks.after_evolog_drain) settings.hooks.after_evolog_drain(event_id);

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
    act_on_taken_commit(*ll, *registry, args, settings, *drained, commit);
    return {};
  }

  NewCommit facts = ask_about_commit(*ll, args, drained->write_state.commit_id, commit);
  if (facts.last_op_id && !drained->ops.overflowed) {
    catch_up(*ll, *registry, args, drained->write_state.covered_op_id, *facts.last_op_id);
  }
  // Operations recorded while the change was asked for may be in this commit too: they are
  // sorted with the others below.
  if (std::optional<Drained> more = drain(*ll, *registry, args, start_commit)) {
    drained->foreign.merge(more->foreign);
    drained->ops.overflowed = drained->ops.overflowed || more->ops.overflowed;
    drained->ops.dropped_through =
        std::max(drained->ops.dropped_through, more->ops.dropped_through);
    drained->ops.received_op_id = std::max(drained->ops.received_op_id, more->ops.received_op_id);
  }
  const bool complete = facts.last_op_id && !drained->ops.overflowed &&
                        drained->ops.received_op_id >= *facts.last_op_id;
  const InvalidationHints all = merged(drained->foreign, settings.max_hints);
  const bool selective = complete && !all.paths().empty() && !all.overflowed();
  const Caught caught =
      bring_up_to_date(*ll, *registry, args, settings, selective ? &all : nullptr,
                       *facts.root_tree ? std::optional(**facts.root_tree) : std::nullopt);
  // The generation ended: whatever replaces it takes the operations up, from the client when it
  // follows the same change (a ledger that is gone takes nothing back).
  const auto give_back = [&] { registry->requeue(args.gen(), *args.client, drained->foreign); };
  if (caught == Caught::Stopped) {
    give_back();
    return {};
  }

  const std::uint64_t bound = drained->ops.next_commit_covers;
  std::optional<client::Oid> new_tree;
  if (*facts.root_tree) new_tree = (*facts.root_tree)->tree.oid();
  const bool needs_trees =
      std::ranges::any_of(drained->foreign, [&](const auto& op) { return op.first > bound; });
  if (needs_trees && !await_trees(*ll, *registry, args, settings, facts, new_tree)) {
    give_back();
    return {};
  }
  Coverage coverage =
      sort_by_coverage(*ll, args, settings, *drained, bound, facts.previous_tree, new_tree);

  // (I2) Every mark of an operation the commit covers goes, also of one the ledger dropped.
  args.client->unseen().clear_through(args.token, coverage.in_through);
  const bool kept = registry->with_ledger(args.gen(), [&](OpLedger& ledger) {
    ledger.requeue(coverage.later);
    ledger.cover_view_commit(coverage.in_through);
    ledger.settle_lost(coverage.in_through);
  });
  if (!kept) hand_over_unshown(*args.client, args.token, coverage.later);
  if (facts.change_at_event) {
    // Whatever commit comes next is made after this answer; this one may hold operations up to
    // it whose paths have not come yet.
    registry->with_ledger(args.gen(),
                          [&](OpLedger& ledger) { ledger.cover_next_commit(*facts.last_op_id); });
    if (new_tree && facts.previous_tree) {
      registry->with_ledger(args.gen(), [&](OpLedger& ledger) {
        ledger.set_window(CommitWindow{*facts.last_op_id, *facts.previous_tree, *new_tree,
                                       std::move(coverage.first_ops), coverage.first_unknown});
      });
    }
  }
  publish(*ll, args, caught, coverage.publish);
  apply_late(*ll, *registry, args, settings);
  registry->settle_commit(args.gen(), commit);
  if (facts.change_commit && *facts.change_commit != commit)
    return {.go_on = true, .ahead = facts.change_commit};
  return {};
}

// How many events of the followed change in a row may be passed over on the way to the commit
// its answer named: beyond it the watcher acts on an event again (each step is right on its own)
// and asks anew.
constexpr int kMaxPassedOver = 1024;

// Whether the repository holds `commit` already (as after our own snapshot): its event is acted
// on, which settles the operations that snapshot covers.
bool holds_commit(const WatcherArgs& args, const client::CommitId& start_commit,
                  const client::CommitId& commit) {
  auto ll = args.ll.lock();
  return !ll || current_commit(*ll, args, start_commit) == commit;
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
  // A commit of the change later than the one the view took, and the events passed over since.
  std::optional<client::CommitId> ahead;
  int passed_over = 0;
  RestartDelay restart(settings.restart_delay, settings.max_restart_delay);
  while (!args.stop.stop_requested()) {
    {
      auto ll = args.ll.lock();
      auto registry = args.registry.lock();
      if (!ll || !registry || !registry->is_current_watcher(*ll, args.gen())) return;
    }
    auto stream = args.client->watch_evo_log(args.token, resume);
    stream->cancel_on(args.stop);
    std::optional<std::chrono::nanoseconds> pause;
    while (auto item = stream->next()) {
      if (!*item) {
        const client::VcsError& error = item->error();
        if (outcome_of(error.code()) == StreamOutcome::Stop) {
          pause = restart.next();
          TULV_WARN(inode::kLlTarget, "evolog watcher stopped", {"org", args.org},
                    {"repo", args.repo}, {"err", log::debug(error.debug_string())},
                    {"restart_in_ms",
                     static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(*pause).count())});
          break;
        }
        TULV_WARN(inode::kLlTarget, "evolog watcher reconnecting", {"org", args.org},
                  {"repo", args.repo}, {"err", log::debug(error.debug_string())});
        break;
      }
      restart.reset();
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
        // A resend of ours stepped over operations that no stream of this generation brings, and
        // the commit of ours that holds them may be this very one: no later event is news of it.
        if (primed && !args.client->stepped_over(args.token).empty()) {
          Acted acted = act_on_event(args, settings, start_commit, *commit, event.id());
          if (!acted.go_on) return;
          ahead = std::move(acted.ahead);
        }
      } else if (ahead && *commit != *ahead && passed_over < kMaxPassedOver &&
                 !holds_commit(args, start_commit, *commit)) {
        // Under a flood of commits, taking each in would leave the view ever further behind:
        // the event of `ahead` is later in the log, and acting on it takes in every operation
        // of the commits between at once (a commit holds a prefix of the change's operations).
        // The drained operations wait in the ledger until then.
        ++passed_over;
      } else {
        Acted acted = act_on_event(args, settings, start_commit, *commit, event.id());
        if (!acted.go_on) return;
        ahead = std::move(acted.ahead);
        passed_over = 0;
      }
      if (settings.hooks.after_evolog_event) settings.hooks.after_evolog_event(event.id());
    }
    stream.reset();
    if (pause) {
      if (!pause_stopped_task(args, settings, RealtimeRegistry::Task::Evolog, *pause)) return;
    } else if (!settings.wait(settings.reconnect_delay, args.stop)) {
      return;
    }
  }
}

}  // namespace tulv::sync
