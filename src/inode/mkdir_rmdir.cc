// `mkdir` and `rmdir`. The service stores no directories: a new directory lives only in the
// ephemeral store until a file flushed beneath it makes it appear in the service's listing, so
// `mkdir` never talks to the service. `rmdir` removes a directory that only the ephemeral store
// holds there alone, and one the service holds with one non-recursive delete on the current change.

#include <fmt/format.h>

#include "inode/ll_log.h"
#include "inode/local_dirs.h"
#include "inode/namespace_support.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

std::expected<LookupReply, FsError> TulvLL::mkdir(const InodeRef& parent, std::string_view name,
                                                  std::uint32_t mode) {
  const Ino p = parent.ino();
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "mkdir", kLlTarget,
                             {{"name", name}, {"mode", mode}, {"parent_ino", p}});
  });
  auto made = [&]() -> std::expected<LookupReply, FsError> {
    if (auto ok = check_repo_interior_parent(*this, p); !ok) return std::unexpected(ok.error());
    if (auto ok = check_attached_parent(*this, p); !ok) return std::unexpected(ok.error());
    auto location = resolve_repo_location(p);
    if (!location) return std::unexpected(std::move(location.error()));
    const std::string& org = location->org;
    const std::string& repo = location->repo;
    const std::string path = child_path(location->path, name);

    ensure_parent_ignores(org, repo, location->path);
    const bool ignored = data_->is_ignored(org, repo, path, true);
    const bool read_only = data_->is_read_only(org, repo);
    if (read_only && !ignored) return std::unexpected(FsError(data::DataError::read_only()));
    std::uint16_t perm = static_cast<std::uint16_t>(mode & 07777);
    // Read before the directory goes in: no tree older than this one takes it out again.
    const std::uint64_t stamp = ignored ? 0 : local_dir_stamp(*this, org, repo);

    std::shared_lock chain(local_dirs_mutex());
    storage::EphemeralNodePtr dir = ephemeral_node_of(p);
    if (!dir) {
      auto parents = ephemeral_->ensure_parents(org, repo, location->path);
      if (parents) {
        dir = std::move(*parents);
      } else {
        TULV_ERROR(kLlTarget, "failed to add ephemeral dir",
                   {"e", log::debug(parents.error().debug_string())});
      }
    }
    // Two recursive makes of one path may race: the directory put there first stays, with
    // whatever was made inside it meanwhile, and both calls answer with it.
    storage::EphemeralNodePtr node;
    if (dir) {
      auto existing = dir->child_or_insert_dir(name, perm);
      if (!existing) {
        TULV_ERROR(kLlTarget, "failed to add ephemeral dir",
                   {"e", log::debug(existing.error().debug_string())});
      } else if ((*existing)->kind() == InodeKind::Directory) {
        node = std::move(*existing);
        perm = node->attr().mode;
      }
    }
    if (!node) {
      node = storage::EphemeralNode::new_dir(perm);
      if (dir) {
        if (auto put = dir->insert_child(name, node); !put) {
          TULV_ERROR(kLlTarget, "failed to add ephemeral dir",
                     {"e", log::debug(put.error().debug_string())});
        }
      }
    }
    node->raise_stamp(stamp);

    const WallTime now = wall_now();
    const Ino ino = child_ino(p, name);
    InodeRecord record;
    record.attr = InodeAttr{p, now, now, ino, 0, uid(), gid(), perm, InodeKind::Directory};
    record.name = std::string(name);
    record.backing = ignored ? InodeBacking{InodeBacking::Ephemeral{std::move(node)}}
                             : InodeBacking{InodeBacking::Local{}};
    record.read_only = read_only;
    // A record already in place (the name is known and still referenced) stays as it is.
    const InodeAttr attr = table_->publish(std::move(record), true);
    InodeRef ref = published_ref(ino);
    touch_dir(p);
    return LookupReply{std::move(ref), attr};
  }();
  return logged(std::move(made));
}

std::expected<void, FsError> TulvLL::rmdir(const InodeRef& parent, std::string_view name) {
  const Ino p = parent.ino();
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "rmdir", kLlTarget,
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

    storage::EphemeralNodePtr node = ephemeral_->lookup_path(org, repo, path);
    if (node) {
      // A file's node is a new file's placeholder or an ignored file: removing it here would
      // lose the file from every listing while its content stays buffered.
      if (node->kind() != InodeKind::Directory) {
        return std::unexpected(FsError::NotDirectory{child_ino(p, name)});
      }
      if (!node->read_dir().empty()) {
        return std::unexpected(FsError::NotEmpty{p, std::string(name)});
      }
    }

    auto listed = service_child(*this, *location, p, name);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (node && !*listed) {
      if (auto dir = ephemeral_->lookup_path(org, repo, location->path)) dir->remove_child(name);
      forget_child(p, name);
      touch_dir(p);
      return {};
    }

    // The service holds the name (also when a local directory of that name exists: its files
    // are the service's, and they stay).
    if (!table_->itable().contains(p)) {
      return std::unexpected(FsError::internal("itable lookup failed on active inode"));
    }
    if (!*listed) return std::unexpected(FsError::PathNotFound{p, std::string(name)});
    const data::TreeListingEntry& entry = **listed;
    if (entry.kind != data::TreeEntryKind::Tree) {
      return std::unexpected(FsError::NotDirectory{child_ino(p, name)});
    }
    auto below = data_->list_tree_shared(org, repo, entry.oid);
    if (!below) return std::unexpected(FsError(std::move(below.error())));
    if (!(*below)->empty()) return std::unexpected(FsError::NotEmpty{p, std::string(name)});

    auto written =
        apply_one_op(org, repo, "delete_path", path,
                     [&](const client::VcsClient& client, const client::ChangeId& change,
                         client::WriteTry tries) {
                       return client.delete_path(change, path, /*recursive=*/false, tries);
                     });
    // The write access is released inside `apply_one_op`; the refresh takes it itself.
    if (!written)
      return std::unexpected(refresh_after_stale_write(org, repo, std::move(written.error())));
    // The delete has taken effect: local tree ids that cannot follow are logged, never reported
    // as a delete that did not happen.
    const data::TreeEdit gone{std::string(name), std::nullopt};
    if (auto trees = update_path_oids(*location, p, written->root, std::nullopt, written->seq,
                                      std::span(&gone, 1));
        !trees) {
      TULV_WARN(kLlTarget, "failed to update tree ids after rmdir", {"org", org}, {"repo", repo},
                {"path", path}, {"error", log::debug(trees.error().debug_string())});
    }
    if (node) {
      if (auto dir = ephemeral_->lookup_path(org, repo, location->path)) dir->remove_child(name);
    }
    forget_child(p, name);
    touch_dir(p);
    return {};
  }();
  return logged(std::move(removed));
}

}  // namespace tulv::inode
