// `symlink` and `readlink`. A link under an ignored path is a node of the ephemeral store and
// never reaches the service; any other link is made at the service with one set-symlink
// operation on the current change. A link's target is bytes: stored as given, read back
// unchecked.

#include <fmt/format.h>

#include "inode/ll_log.h"
#include "inode/local_dirs.h"
#include "inode/namespace_support.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

FsError record_missing(std::source_location where = std::source_location::current()) {
  return FsError::internal("itable lookup failed on active inode", where);
}

}  // namespace

std::expected<LookupReply, FsError> TulvLL::symlink(const InodeRef& parent, std::string_view name,
                                                    std::string_view target) {
  const Ino p = parent.ino();
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "symlink", kLlTarget,
                             {{"name", name}, {"parent_ino", p}});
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
    const bool ignored = data_->is_ignored(org, repo, path, false);

    InodeBacking backing;
    if (ignored) {
      auto link = storage::EphemeralNode::new_symlink(
          ephemeral_->heap(),
          {reinterpret_cast<const std::uint8_t*>(target.data()), target.size()});
      if (!link) return std::unexpected(link.error().into_ll_error());
      std::shared_lock chain(local_dirs_mutex());
      storage::EphemeralNodePtr dir = ephemeral_node_of(p);
      if (!dir) {
        auto parents = ephemeral_->ensure_parents(org, repo, location->path);
        if (!parents) return std::unexpected(FsError::NotDirectory{p});
        dir = std::move(*parents);
      }
      // A link that no directory lists could never be found again: fail instead, with the
      // directory unchanged.
      if (auto put = dir->insert_child(name, *link); !put) {
        TULV_ERROR(kLlTarget, "failed to add ephemeral symlink",
                   {"e", log::debug(put.error().debug_string())});
        return std::unexpected(FsError::NotDirectory{p});
      }
      backing = InodeBacking{InodeBacking::Ephemeral{std::move(*link)}};
    } else {
      // Built on nothing at the path; proven only where another writer's operation marked it
      // (now, or by the time it is sent), which spares every other link the look at the stored
      // commit.
      const ShownAtPath shown{path, std::nullopt};
      const bool marked = path_has_unshown_ops(org, repo, path);
      auto written = apply_one_op(
          org, repo, "set_symlink", path,
          [&](const client::VcsClient& client, const client::ChangeId& change,
              client::WriteTry tries) { return client.set_symlink(change, path, target, tries); },
          marked ? std::span(&shown, 1) : std::span<const ShownAtPath>(),
          [&]() -> std::optional<std::vector<ShownAtPath>> { return std::vector{shown}; });
      // The write access is released inside `apply_one_op`; the refresh takes it itself.
      if (!written) {
        return std::unexpected(refresh_after_stale_write(org, repo, std::move(written.error())));
      }
      const data::TreeEdit made{std::string(name),
                                data::TreeListingEntry{.name = std::string(name),
                                                       .kind = data::TreeEntryKind::Blob,
                                                       .oid = client::blob_oid(target),
                                                       .size = target.size(),
                                                       .mode = 120000,
                                                       .file_type = data::TreeFileType::Symlink,
                                                       .adds = {},
                                                       .removes = {}}};
      auto oid =
          update_path_oids(*location, p, written->root, name, written->seq, std::span(&made, 1));
      // The link exists at the service: local tree ids that cannot follow are logged, and the
      // link keeps its target here until a listing shows it.
      if (!oid) {
        TULV_WARN(kLlTarget, "failed to update tree ids after symlink", {"org", org},
                  {"repo", repo}, {"path", path},
                  {"error", log::debug(oid.error().debug_string())});
      } else if (*oid) {
        const auto size = **oid == made.entry->oid ? std::optional(made.entry->size) : std::nullopt;
        backing = InodeBacking{InodeBacking::Vcs{VcsEntry{VcsEntry::Blob{**oid, size}}}};
      }
    }

    const WallTime now = wall_now();
    const Ino ino = child_ino(p, name);
    InodeRecord record;
    record.attr =
        InodeAttr{p, now, now, ino, target.size(), uid(), gid(), 0777, InodeKind::Symlink};
    record.name = std::string(name);
    const bool local_target = ignored || backing.is_local();
    record.backing = std::move(backing);
    record.read_only = data_->is_read_only(org, repo);
    // A record already in place (the name is known and still referenced) stays as it is.
    const InodeAttr attr = table_->publish(std::move(record), true);
    InodeRef ref = published_ref(ino);
    // A link the rewritten tree did not show keeps its target here, so that it reads back.
    if (local_target) table_->pending_content().insert_if_absent(ino, std::string(target));
    touch_dir(p);
    return LookupReply{std::move(ref), attr};
  }();
  return logged(std::move(made));
}

std::expected<std::string, FsError> TulvLL::readlink(const InodeRef& link) {
  const Ino ino = link.ino();
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "readlink", kLlTarget, {{"ino", ino}});
  });
  auto target = [&]() -> std::expected<std::string, FsError> {
    auto kind = table_->itable().with(ino, [](const InodeRecord& r) { return r.attr.itype; });
    if (!kind) return std::unexpected(record_missing());
    if (*kind != InodeKind::Symlink) {
      return std::unexpected(FsError::InvalidArgument{"inode is not a symlink"});
    }
    auto backing = table_->itable().with(ino, [](const InodeRecord& r) { return r.backing; });
    if (!backing) return std::unexpected(record_missing());
    if (const auto* eph = backing->ephemeral()) {
      auto bytes = eph->node->read_link();
      if (!bytes) return std::unexpected(record_missing());
      return std::string(bytes->begin(), bytes->end());
    }
    auto content = read_full_blob(ino);
    if (!content) return std::unexpected(std::move(content.error()));
    if (!*content) return std::string();
    return std::string((*content)->begin(), (*content)->end());
  }();
  return logged(std::move(target));
}

}  // namespace tulv::inode
