// `getattr`, `setattr` and the operations other inode operations share: `truncate`,
// `touch_dir` and `is_repo_interior`.

#include <fmt/format.h>

#include "inode/ll_log.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

FsError record_missing(std::source_location where = std::source_location::current()) {
  return FsError::internal("itable lookup failed on active inode", where);
}

// The permission bits a mode request gives an inode of `kind`.
std::uint16_t requested_perm(InodeKind kind, std::uint16_t current, std::uint32_t mode) {
  switch (kind) {
    case InodeKind::File:
      return (mode & 0111) != 0 ? 0755 : 0644;
    case InodeKind::Directory:
      return current;
    case InodeKind::Symlink:
      return 0777;
  }
  return current;
}

}  // namespace

bool TulvLL::is_repo_interior(Ino ino) const {
  if (ino == kRootIno) return false;
  if (table_->orgs().is_org(ino)) return false;
  auto parent = table_->itable().with(ino, [](const InodeRecord& r) { return r.attr.parent; });
  if (!parent || !*parent || !**parent) return true;
  return !table_->orgs().is_org(**parent);
}

void TulvLL::touch_dir(Ino ino) {
  const WallTime now = wall_now();
  table_->itable().update(ino, [&](InodeRecord& r) { r.attr.mtime = now; });
}

std::expected<InodeAttr, FsError> TulvLL::getattr(Ino ino) {
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "getattr", kLlTarget, {{"ino", ino}});
  });
  auto attr = [&]() -> std::expected<InodeAttr, FsError> {
    if (auto refreshed = repo_context(ino); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
    auto record = table_->itable().with(
        ino, [](const InodeRecord& r) { return std::pair(r.attr, r.backing); });
    if (!record) return std::unexpected(record_missing());
    auto& [result, backing] = *record;
    const auto* vcs = std::get_if<InodeBacking::Vcs>(&backing.value);
    // Once the file has a write-buffer entry, that entry is what it reads as, and its size is
    // the record's; sizing it by the conflict text would report bytes no read returns.
    const VcsEntry::Conflict* conflict = vcs ? vcs->entry.conflict() : nullptr;
    if (conflict != nullptr && !file_wal()->entry_state(ino)) {
      auto text = materialize_conflict(conflict->adds, conflict->removes, ino);
      if (!text) return std::unexpected(std::move(text.error()));
      const std::uint64_t size = (*text)->size();
      if (size != result.size) {
        result.size = size;
        table_->itable().update(ino, [&](InodeRecord& r) { r.attr.size = size; });
      }
    }
    return result;
  }();
  return logged(std::move(attr));
}

std::expected<void, FsError> TulvLL::truncate(const InodeRef& inode, std::uint64_t length) {
  const Ino ino = inode.ino();
  const WallTime now = wall_now();
  auto record = table_->itable().with(
      ino, [](const InodeRecord& r) { return std::tuple(r.backing, r.attr.itype, r.read_only); });
  if (!record) return std::unexpected(record_missing());
  auto& [backing, itype, read_only] = *record;
  if (read_only && !backing.ephemeral()) {
    return std::unexpected(FsError(data::DataError::read_only()));
  }

  auto cut_node = [&](const storage::EphemeralNodePtr& node) -> std::expected<void, FsError> {
    if (auto cut = node->truncate(ephemeral_->heap(), length); !cut) {
      return std::unexpected(cut.error().into_ll_error());
    }
    return {};
  };
  auto cut_wal = [&]() -> std::expected<void, FsError> {
    if (auto cut = file_wal()->truncate(ino, length); !cut) {
      return std::unexpected(wal_failure(ino, cut.error()));
    }
    return {};
  };

  if (const auto* vcs = std::get_if<InodeBacking::Vcs>(&backing.value)) {
    if (vcs->entry.tree()) {
      return std::unexpected(FsError::internal("truncate called on a directory inode"));
    }
    if (auto cut = cut_wal(); !cut) return cut;
    // A text made before the change would read as the file's content again.
    conflicts_->remove(ino);
  } else if (backing.is_local()) {
    if (itype != InodeKind::File) {
      return std::unexpected(FsError::internal("truncate called on a non-file synthetic inode"));
    }
    if (auto cut = cut_wal(); !cut) return cut;
  } else if (const auto* eph = backing.ephemeral()) {
    if (auto cut = cut_node(eph->node); !cut) return cut;
  } else {
    const auto& ignored = std::get<InodeBacking::IgnoredVcs>(backing.value);
    if (ignored.local) {
      if (auto cut = cut_node(ignored.local); !cut) return cut;
    } else if (ignored.entry.tree()) {
      return std::unexpected(FsError::internal("truncate called on a directory inode"));
    } else if (ignored.entry.conflict()) {
      return std::unexpected(FsError::internal("conflicted file cannot be gitignored"));
    } else {
      // The first change of an ignored service file: a local copy takes over its content.
      auto copy = local_copy(ino, *ignored.entry.blob());
      if (!copy) return std::unexpected(std::move(copy.error()));
      if (auto cut = cut_node(*copy); !cut) return cut;
    }
  }

  table_->itable().update(ino, [&](InodeRecord& r) {
    r.attr.size = length;
    r.attr.mtime = now;
  });
  return {};
}

std::expected<void, FsError> TulvLL::send_mode(Ino ino, std::uint16_t perm) {
  auto location = resolve_repo_location(ino);
  if (!location) return std::unexpected(std::move(location.error()));
  const std::uint32_t git_mode = perm == 0755 ? 100755 : 100644;
  // Built on the file's mode before this change, and on its being a file: the operation carries
  // the mode alone and the service keeps the bytes, so another writer's new content is not
  // replaced.
  auto shown = table_->itable().with(ino, [&](const InodeRecord& r) {
    const VcsEntry* entry = r.backing.vcs_entry();
    const VcsEntry::Blob* blob = entry != nullptr ? entry->blob() : nullptr;
    std::vector<ShownAtPath> out;
    if (blob != nullptr) {
      const std::uint32_t shown_mode = (r.attr.perm & 0111) != 0 ? 100755 : 100644;
      out.push_back(ShownAtPath{
          location->path, ShownAtPath::Entry{data::TreeEntryKind::Blob, std::nullopt, shown_mode}});
    }
    return out;
  });
  if (!shown) return std::unexpected(record_missing());

  auto written = apply_one_op(
      location->org, location->repo, "set_mode", location->path,
      [&](const client::VcsClient& client, const client::ChangeId& change, client::WriteTry tries) {
        return client.set_mode(change, location->path, git_mode, tries);
      },
      *shown, [&]() -> std::optional<std::vector<ShownAtPath>> { return *shown; });
  // The write access ended inside `apply_one_op`, before the refresh or anything below takes the
  // repository's write-state lock again.
  if (!written) {
    return std::unexpected(
        refresh_after_stale_write(location->org, location->repo, std::move(written.error())));
  }

  auto placed = table_->itable().with(
      ino, [](const InodeRecord& r) { return std::pair(r.attr.parent, r.name); });
  if (!placed) return std::unexpected(record_missing());
  if (!placed->first) return std::unexpected(FsError::internal("setattr: file has parent=None"));
  const RepoLocation sent_dir{location->org, location->repo,
                              std::string(split_child_path(location->path).first)};
  auto oid =
      update_path_oids(sent_dir, *placed->first, written->root, placed->second, written->seq);
  // The mode is set at the service: ids that cannot follow leave the view owed a repair, which
  // the next call runs, and never report the change as not made.
  if (!oid) {
    TULV_WARN(kLlTarget, "failed to update tree ids after a mode change", {"ino", ino},
              {"error", log::debug(oid.error().debug_string())});
    return {};
  }
  if (*oid) {
    std::optional<InodeBacking> replaced;
    table_->itable().update(ino, [&](InodeRecord& r) {
      // The mode leaves the bytes as they were: the size known for them still bounds a fetch.
      const VcsEntry* was = r.backing.vcs_entry();
      const VcsEntry::Blob* blob = was != nullptr ? was->blob() : nullptr;
      const auto size = blob != nullptr && blob->oid == **oid ? blob->size : std::nullopt;
      replaced = std::exchange(
          r.backing, InodeBacking{InodeBacking::Vcs{VcsEntry{VcsEntry::Blob{**oid, size}}}});
    });
  }
  return {};
}

std::expected<InodeAttr, FsError> TulvLL::setattr(const InodeRef& inode,
                                                  std::optional<std::uint64_t> size,
                                                  std::optional<std::uint32_t> mode,
                                                  std::optional<WallTime> /*atime*/,
                                                  std::optional<WallTime> /*mtime*/) {
  const Ino ino = inode.ino();
  auto span = enter_debug_span([&] {
    return log::Span::create(
        log::Level::Debug, "setattr", kLlTarget,
        {{"size", log::debug(size ? fmt::format("Some({})", *size) : std::string("None"))},
         {"mode", log::debug(mode ? fmt::format("Some({})", *mode) : std::string("None"))},
         {"ino", ino}});
  });
  auto changed = [&]() -> std::expected<InodeAttr, FsError> {
    if (!is_repo_interior(ino)) return std::unexpected(FsError::NotRepoInterior{ino});
    const bool detached =
        table_->itable().with(ino, [](const InodeRecord& r) { return r.detached; }).value_or(false);
    if (detached) return std::unexpected(FsError::Stale{ino});
    if (size) {
      if (auto cut = truncate(inode, *size); !cut) return std::unexpected(std::move(cut.error()));
    }
    auto attr = getattr(ino);
    if (!attr) return std::unexpected(std::move(attr.error()));
    if (!mode) return attr;

    auto backing = table_->itable().with(ino, [](const InodeRecord& r) { return r.backing; });
    const std::uint16_t perm = requested_perm(attr->itype, attr->perm, *mode);
    // A mode the view already shows is sent all the same while another writer's operation on
    // the path is not shown: the service may hold another mode, and the call must not resolve
    // with its mode missing there.
    auto mode_may_be_unshown = [&] {
      if (!backing || !std::holds_alternative<InodeBacking::Vcs>(backing->value)) return false;
      auto location = resolve_repo_location(ino);
      return location && path_has_unshown_ops(location->org, location->repo, location->path);
    };
    if (attr->itype == InodeKind::File && (perm != attr->perm || mode_may_be_unshown())) {
      storage::EphemeralNodePtr node;
      if (backing) {
        if (const auto* eph = backing->ephemeral()) node = eph->node;
        if (const auto* ign = std::get_if<InodeBacking::IgnoredVcs>(&backing->value)) {
          node = ign->local;
        }
      }
      if (node) {
        node->set_mode(perm);
      } else if (backing && backing->is_local()) {
        // The service has no such path yet: the mode goes with the file's create.
      } else if (auto sent = send_mode(ino, perm); !sent) {
        return std::unexpected(std::move(sent.error()));
      }
    }
    attr->perm = perm;
    table_->itable().update(ino, [&](InodeRecord& r) { r.attr.perm = perm; });
    return attr;
  }();
  return logged(std::move(changed));
}

}  // namespace tulv::inode
