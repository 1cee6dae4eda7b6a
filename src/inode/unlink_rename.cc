// `unlink` and `rename`. An entry under an ignored path that the service does not hold lives only
// in the ephemeral store and the operation changes that tree alone; one the service holds is
// tracked like any other. Otherwise an entry the service holds is removed or
// moved there with one file operation on the current change; an entry only this machine holds
// (a new file never flushed, a directory made here) is removed or moved locally.
//
// The road of a service rename: the moved inode's (and a replaced destination's) buffered
// content is flushed first, so the service holds what is moved and nothing stale is flushed
// over it later; then one move operation and its snapshot under the write access, released
// before the tree ids of both parents are rewritten; then the local bookkeeping follows: the
// ephemeral nodes at both paths, the replaced destination's write-buffer entry, the name's
// number in `ChildIndex`, and the moved record's parent and name, through which every inode
// below a moved directory finds its new path. What could refuse the rename is checked before
// the service move; once the service has moved the entry, the rename has happened, and local
// state that cannot follow is logged, never reported as a failed move.

#include <fmt/format.h>

#include <algorithm>

#include "inode/ll_log.h"
#include "inode/local_dirs.h"
#include "inode/namespace_support.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

std::expected<void, FsError> flush_entry(storage::WriteWal& wal, Ino ino) {
  if (auto done = wal.flush(ino); !done) return std::unexpected(done.error().into_fs_error());
  return {};
}

// Whether an ignored entry's ephemeral node holds what only this machine has: a file or link
// anywhere in it. Empty directories are nothing to lose.
bool holds_local_content(const storage::EphemeralNodePtr& node) {
  if (!node) return false;
  if (node->kind() != storage::InodeKind::Directory) return true;
  for (const storage::EphemeralEntry& child : node->read_dir()) {
    if (holds_local_content(child.node)) return true;
  }
  return false;
}

// Whether a file or link in the ephemeral tree lies on `path`, where a directory would have to
// be made to take a moved node.
bool ephemeral_dir_blocked(storage::EphemeralStore& store, const RepoLocation& at) {
  storage::EphemeralNodePtr node = store.lookup_path(at.org, at.repo, "");
  for (std::size_t start = 0; node && start < at.path.size();) {
    const std::size_t cut = std::min(at.path.find('/', start), at.path.size());
    auto child = node->lookup_child(std::string_view(at.path).substr(start, cut - start));
    if (!child) return false;
    if (child->node->kind() != storage::InodeKind::Directory) return true;
    node = std::move(child->node);
    start = cut + 1;
  }
  return false;
}

}  // namespace

std::expected<void, FsError> TulvLL::unlink(const InodeRef& parent, std::string_view name) {
  const Ino p = parent.ino();
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "unlink", kLlTarget,
                             {{"name", name}, {"parent_ino", p}});
  });
  auto removed = [&]() -> std::expected<void, FsError> {
    if (auto ok = check_repo_interior_parent(*this, p); !ok) return ok;
    if (auto ok = check_attached_parent(*this, p); !ok) return ok;
    auto location = resolve_repo_location(p);
    if (!location) return std::unexpected(std::move(location.error()));
    const std::string& org = location->org;
    const std::string& repo = location->repo;
    const std::string path = child_path(location->path, name);

    ensure_parent_ignores(org, repo, location->path);
    const bool ruled = data_->is_ignored(org, repo, path, entry_is_dir(*this, *location, p, name));
    const std::optional<Ino> known = table_->known_child(p, name);

    // A new file whose upload is running is waited for, so that it is deleted at the service
    // rather than created there after its local traces are gone (an ignored file has no
    // write-buffer entry).
    if (known) {
      auto state = file_wal()->entry_state(*known);
      if (state && state->in_flight) {
        if (auto done = flush_entry(*file_wal(), *known); !done) return done;
      }
    }
    auto listed = service_child(*this, *location, p, name);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const bool ignored = ruled && !listed->has_value();
    // An entry never uploaded has nothing at the service to delete.
    storage::EphemeralNodePtr local = ephemeral_child(*this, *location, name);
    const bool at_service = !ignored && (listed->has_value() || !local);
    // The files of a directory made here would stay buffered with no directory to hold them,
    // as the service's directories are not deleted while they hold files either.
    if (!ignored && !at_service && !local->read_dir().empty()) {
      return std::unexpected(FsError::NotEmpty{p, std::string(name)});
    }
    if (at_service) {
      const ShownAtPath shown = ShownAtPath::listed(path, *listed);
      auto written = apply_one_op(
          org, repo, "delete_path", path,
          [&](const client::VcsClient& client, const client::ChangeId& change,
              client::WriteTry tries) {
            return client.delete_path(change, path, /*recursive=*/false, tries);
          },
          std::span(&shown, 1),
          [&]() -> std::optional<std::vector<ShownAtPath>> { return std::vector{shown}; });
      // The write access is released inside `apply_one_op`; the refresh takes it itself.
      if (!written) {
        return std::unexpected(refresh_after_stale_write(org, repo, std::move(written.error())));
      }
      // The delete has taken effect: local tree ids that cannot follow are logged, never
      // reported as a delete that did not happen.
      const data::TreeEdit gone{std::string(name), std::nullopt};
      if (auto trees = update_path_oids(*location, p, written->root, std::nullopt, written->seq,
                                        std::span(&gone, 1));
          !trees) {
        TULV_WARN(kLlTarget, "failed to update tree ids after unlink", {"org", org}, {"repo", repo},
                  {"path", path}, {"error", log::debug(trees.error().debug_string())});
      }
    }
    if (ruled || !at_service) {
      if (auto dir = ephemeral_->lookup_path(org, repo, location->path)) dir->remove_child(name);
    }
    // A new file that never reached the service leaves no local chain where the service's
    // directories stand.
    if (!ignored && !at_service)
      prune_local_parents(*this, org, repo, location->path, std::nullopt);
    // The record leaves its name before its buffered content goes: a write still holding it
    // then finds it detached and is refused (or starts over from its path), and never seeds a
    // new entry that an upload would send to the deleted path.
    forget_child(p, name);
    if (known) file_wal()->remove(*known);
    touch_dir(p);
    return {};
  }();
  return logged(std::move(removed));
}

// What one `rename` moves where, worked out before anything changes.
struct TulvLL::RenamePlan {
  Ino op = 0;  // the source's directory
  Ino np = 0;  // the destination's directory
  std::string_view old_name;
  std::string_view new_name;
  RepoLocation from;  // of `op`
  RepoLocation to;    // of `np`
  std::string source;
  std::string destination;
  bool is_dir = false;
  // Whether a rule matches the source; it is ignored only when the service does not hold it.
  bool ruled = false;
  std::optional<Ino> mover;
  // The number of a different entry that the destination name replaces; 0: none.
  Ino replaced = 0;
};

std::expected<std::optional<TulvLL::RenamePlan>, FsError> TulvLL::plan_rename(
    Ino op, std::string_view old_name, Ino np, std::string_view new_name) {
  for (Ino p : {op, np}) {
    if (auto ok = check_repo_interior_parent(*this, p); !ok) return std::unexpected(ok.error());
  }
  for (Ino p : {op, np}) {
    if (auto ok = check_attached_parent(*this, p); !ok) return std::unexpected(ok.error());
  }
  auto from = resolve_repo_location(op);
  if (!from) return std::unexpected(std::move(from.error()));
  RenamePlan plan;
  plan.op = op;
  plan.np = np;
  plan.old_name = old_name;
  plan.new_name = new_name;
  plan.from = std::move(*from);
  const std::string& org = plan.from.org;
  const std::string& repo = plan.from.repo;
  plan.source = child_path(plan.from.path, old_name);
  ensure_parent_ignores(org, repo, plan.from.path);
  plan.is_dir = entry_is_dir(*this, plan.from, op, old_name);
  plan.ruled = data_->is_ignored(org, repo, plan.source, plan.is_dir);
  auto to = resolve_repo_location(np);
  if (!to) return std::unexpected(std::move(to.error()));
  // One change takes one repository's operations: a move between two cannot be one of them.
  if (to->org != org || to->repo != repo) {
    return std::unexpected(FsError::Unsupported{"rename across repositories"});
  }
  plan.to = std::move(*to);
  plan.destination = child_path(plan.to.path, new_name);
  if (op == np && old_name == new_name) return std::nullopt;
  // Taken out of the tree first, a directory moved below itself would be lost with all it
  // holds.
  if (plan.is_dir && plan.destination.starts_with(plan.source + "/")) {
    return std::unexpected(
        FsError::InvalidArgument{fmt::format("cannot move '{}' into itself", plan.source)});
  }
  plan.mover = table_->known_child(op, old_name);
  plan.replaced = table_->known_child(np, new_name).value_or(0);
  if (plan.mover && plan.replaced == *plan.mover) plan.replaced = 0;
  return plan;
}

std::expected<void, FsError> TulvLL::move_ephemeral_node(const RenamePlan& plan,
                                                         bool moved_at_service) {
  const std::string& org = plan.from.org;
  const std::string& repo = plan.from.repo;
  auto src_dir = ephemeral_->lookup_path(org, repo, plan.from.path);
  storage::EphemeralNodePtr node = src_dir ? src_dir->remove_child(plan.old_name) : nullptr;
  if (!node) {
    if (!moved_at_service) return {};
    if (auto dst = ephemeral_->lookup_path(org, repo, plan.to.path)) {
      dst->remove_child(plan.new_name);
    }
    return {};
  }
  auto dst_dir = ephemeral_->ensure_parents(org, repo, plan.to.path);
  auto put =
      dst_dir ? (*dst_dir)->insert_child(plan.new_name, node)
              : std::expected<void, storage::EphemeralHeapError>(std::unexpected(dst_dir.error()));
  if (!put) {
    TULV_ERROR(kLlTarget, "failed to add renamed entry to new parent in heap",
               {"e", log::debug(put.error().debug_string())});
    src_dir->insert_child(plan.old_name, std::move(node));
    return std::unexpected(FsError::NotDirectory{plan.np});
  }
  return {};
}

std::expected<void, FsError> TulvLL::move_at_service(
    const RenamePlan& plan, const std::optional<data::TreeListingEntry>& listed) {
  const std::string& org = plan.from.org;
  const std::string& repo = plan.from.repo;
  const std::string resource = fmt::format("{} -> {}", plan.source, plan.destination);
  // What the move was built on: the entry it moves, and what it replaces (if anything).
  // Proven only where another writer's operation marked one of them (now, or by the time it is
  // sent), which spares every other move the destination's listing.
  auto built_on = [&]() -> std::expected<std::vector<ShownAtPath>, FsError> {
    auto replacing = service_child(*this, plan.to, plan.np, plan.new_name);
    if (!replacing) return std::unexpected(std::move(replacing.error()));
    return std::vector{ShownAtPath::listed(plan.source, listed),
                       ShownAtPath::listed(plan.destination, *replacing)};
  };
  std::vector<ShownAtPath> shown;
  if (path_has_unshown_ops(org, repo, plan.source) ||
      path_has_unshown_ops(org, repo, plan.destination)) {
    auto built = built_on();
    if (!built) return std::unexpected(std::move(built.error()));
    shown = std::move(*built);
  }
  auto written = apply_one_op(
      org, repo, "move_path", resource,
      [&](const client::VcsClient& client, const client::ChangeId& change, client::WriteTry tries) {
        return client.move_path(change, plan.source, plan.destination, tries);
      },
      shown,
      [&]() -> std::optional<std::vector<ShownAtPath>> {
        auto built = built_on();
        if (!built) return std::nullopt;
        return std::move(*built);
      });
  // The write access is released inside `apply_one_op`; the refresh takes it itself.
  if (!written) {
    return std::unexpected(refresh_after_stale_write(org, repo, std::move(written.error())));
  }
  // From here the move has taken effect: what fails only leaves local state behind, and
  // is logged rather than reported as a move that did not happen.
  // The entry the service moved, as its directory listed it before.
  std::optional<data::TreeListingEntry> moved;
  if (listed) {
    moved = *listed;
    moved->name = std::string(plan.new_name);
  }
  const data::TreeEdit left{std::string(plan.old_name), std::nullopt};
  const data::TreeEdit arrived{std::string(plan.new_name), moved};
  std::vector<data::TreeEdit> same_dir{left, arrived};
  auto follow = [&](const RepoLocation& at, Ino dir, std::span<const data::TreeEdit> edits) {
    // Only an entry the listing held can be carried over to its new place.
    if (!moved) edits = {};
    if (auto trees = update_path_oids(at, dir, written->root, std::nullopt, written->seq, edits);
        !trees) {
      TULV_WARN(kLlTarget, "failed to update tree ids after rename", {"org", org}, {"repo", repo},
                {"from", plan.source}, {"to", plan.destination},
                {"error", log::debug(trees.error().debug_string())});
    }
  };
  if (plan.np == plan.op) {
    follow(plan.from, plan.op, same_dir);
  } else {
    follow(plan.from, plan.op, std::span(&left, 1));
    follow(plan.to, plan.np, std::span(&arrived, 1));
  }
  return {};
}

void TulvLL::follow_rename_locally(const RenamePlan& plan) {
  // The replaced file's record is detached first, as in `unlink`: a write still holding it
  // must not land over the file moved into its place.
  if (plan.replaced != 0) {
    forget_child(plan.np, plan.new_name);
    file_wal()->remove(plan.replaced);
  }
  rekey_child(plan.op, plan.old_name, plan.np, plan.new_name);
  if (plan.mover && table_->known_child(plan.np, plan.new_name) == plan.mover) {
    table_->itable().update(*plan.mover, [&](InodeRecord& r) {
      r.attr.parent = plan.np;
      r.name = std::string(plan.new_name);
    });
  }
  // Both parents take one time, as one rename does on a local disk: a tool that compares them
  // (or finds the new parent standing where the old one was) sees no change the call did not make.
  const WallTime now = wall_now();
  for (const Ino dir : {plan.op, plan.np}) {
    table_->itable().update(dir, [&](InodeRecord& r) { r.attr.mtime = now; });
  }
}

std::expected<void, FsError> TulvLL::rename(const InodeRef& old_parent, std::string_view old_name,
                                            const InodeRef& new_parent, std::string_view new_name) {
  const Ino op = old_parent.ino();
  const Ino np = new_parent.ino();
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "rename", kLlTarget,
                             {{"old_name", old_name},
                              {"new_name", new_name},
                              {"old_parent_ino", op},
                              {"new_parent_ino", np}});
  });
  auto moved = [&]() -> std::expected<void, FsError> {
    auto planned = plan_rename(op, old_name, np, new_name);
    if (!planned) return std::unexpected(std::move(planned.error()));
    if (!*planned) return {};
    const RenamePlan& plan = **planned;
    const std::string& org = plan.from.org;
    const std::string& repo = plan.from.repo;

    // The service must hold the content being moved, and a replaced file's buffered content
    // must not be flushed over the moved one afterwards. Ignored files have nothing buffered.
    if (plan.mover) {
      if (auto done = flush_entry(*file_wal(), *plan.mover); !done) return done;
    }
    if (plan.replaced != 0) {
      if (auto done = flush_entry(*file_wal(), plan.replaced); !done) return done;
    }
    auto listed = service_child(*this, plan.from, op, old_name);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const bool ignored = plan.ruled && !*listed;
    const storage::EphemeralNodePtr local = ephemeral_child(*this, plan.from, old_name);

    // Moved to a tracked path, what only this machine holds under an ignored path would be
    // neither uploaded nor ignored there: a local-only entry would pass for a tracked one never
    // sent, and ignored files inside a directory the service holds would be hidden behind the
    // directory moved at the service.
    if (plan.ruled && (*listed ? plan.is_dir && holds_local_content(local) : local != nullptr)) {
      ensure_parent_ignores(org, repo, plan.to.path);
      if (!data_->is_ignored(org, repo, plan.destination, plan.is_dir)) {
        return std::unexpected(
            FsError::Unsupported{"rename from an ignored path to a tracked one"});
      }
    }

    if (ignored) {
      if (auto done = move_ephemeral_node(plan, false); !done) return done;
    } else {
      const bool at_service = listed->has_value() || !local;
      // Once the service has moved the entry the rename has happened: a local node that could
      // not follow must be found out before.
      if (at_service && local && ephemeral_dir_blocked(*ephemeral_, plan.to)) {
        return std::unexpected(FsError::NotDirectory{np});
      }
      if (at_service) {
        if (auto done = move_at_service(plan, *listed); !done) return done;
      }
      // A directory made here, or the local directory beside a service one, moves with its
      // placeholders; a placeholder at the destination goes. A node that cannot follow a move
      // made at the service stays at the source, logged by `move_ephemeral_node`.
      if (auto done = move_ephemeral_node(plan, at_service); !done && !at_service) return done;
    }
    follow_rename_locally(plan);
    return {};
  }();
  return logged(std::move(moved));
}

}  // namespace tulv::inode
