// `create` and what it shares with the other operations that make entries: the loading of the
// ignore files above a directory and the ephemeral directory under which a new child goes.
//
// A new file under an ignored path is an ephemeral node for its whole life. Any other new file is
// a local inode with an empty placeholder at its path in the ephemeral store (so that lookups and
// listings find the name before the service does) and a dirty, empty write-buffer entry (so that
// it reaches the service even if nothing is written to it); its first flush creates it there.

#include <fmt/format.h>

#include "inode/ll_log.h"
#include "inode/local_dirs.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

void TulvLL::ensure_parent_ignores(const std::string& org, const std::string& repo,
                                   std::string_view parent_path) {
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "TulvLL::ensure_parent_ignores", kLlTarget,
                             {{"org", org}, {"repo", repo}, {"parent_path", parent_path}});
  });
  auto skipped = [&](std::string_view dir, const std::string& error) {
    TULV_WARN(kLlTarget, "failed to load ignore files", {"org", org}, {"repo", repo}, {"dir", dir},
              {"error", log::debug(error)});
  };

  // The root tree the repository root inode holds; the stored commit's when it holds none.
  std::optional<client::Oid> tree;
  if (auto org_ino = table_->orgs().ino_of(org)) {
    if (auto repo_ino = table_->known_child(*org_ino, repo)) {
      auto backing =
          table_->itable().with(*repo_ino, [](const InodeRecord& r) { return r.backing; });
      if (backing && backing->vcs_entry() && backing->vcs_entry()->tree()) {
        tree = backing->vcs_entry()->tree()->oid;
      }
    }
  }
  if (!tree) {
    auto root = data_->resolve_root_tree(org, repo);
    if (!root) return skipped("", root.error().to_string());
    tree = client::Oid(root->bytes());
  }

  // Each directory from the root down to `parent_path`: its listing, then its ignore files. A
  // directory the service does not hold (made here) has none.
  std::string dir;
  std::string_view rest = parent_path;
  while (tree) {
    auto listing = data_->list_tree_shared(org, repo, *tree);
    if (!listing) return skipped(dir, listing.error().to_string());
    data_->probe_ignore_files(org, repo, dir, **listing);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return;
    const std::size_t cut = rest.find('/');
    const std::string_view name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
    tree.reset();
    for (const data::TreeListingEntry& entry : **listing) {
      if (entry.name == name && entry.kind == data::TreeEntryKind::Tree) tree = entry.oid;
    }
    dir = child_path(dir, name);
  }
}

storage::EphemeralNodePtr TulvLL::ephemeral_node_of(Ino ino) const {
  auto node = table_->itable().with(ino, [](const InodeRecord& r) -> storage::EphemeralNodePtr {
    const auto* eph = r.backing.ephemeral();
    if (r.attr.itype != InodeKind::Directory || eph == nullptr) return nullptr;
    return eph->node;
  });
  return node ? *node : nullptr;
}

std::expected<CreateReply, FsError> TulvLL::create(Ino parent, std::string_view name,
                                                   std::uint32_t mode) {
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "create", kLlTarget,
                             {{"name", name}, {"mode", mode}, {"parent_ino", parent}});
  });
  auto created = [&]() -> std::expected<CreateReply, FsError> {
    if (parent == kRootIno || table_->orgs().is_org(parent)) {
      return std::unexpected(FsError::OutsideRepoInterior{parent});
    }
    const bool detached = table_->itable()
                              .with(parent, [](const InodeRecord& r) { return r.detached; })
                              .value_or(false);
    if (detached) return std::unexpected(FsError::Stale{parent});
    auto location = resolve_repo_location(parent);
    if (!location) return std::unexpected(std::move(location.error()));
    const std::string& org = location->org;
    const std::string& repo = location->repo;
    const std::string path = child_path(location->path, name);

    ensure_parent_ignores(org, repo, location->path);
    const bool ignored = data_->is_ignored(org, repo, path, false);
    const bool read_only = data_->is_read_only(org, repo);
    // A placeholder made here would stay dirty and pinned: no flush of it can ever succeed.
    if (read_only && !ignored) return std::unexpected(FsError(data::DataError::read_only()));
    const std::uint16_t perm = (mode & 0111) != 0 ? 0755 : 0644;

    auto made = storage::EphemeralNode::new_file(ephemeral_->heap(), {}, perm);
    if (!made) return std::unexpected(made.error().into_ll_error());
    storage::EphemeralNodePtr node = std::move(*made);

    const WallTime now = wall_now();
    const Ino ino = child_ino(parent, name);
    InodeRecord record;
    record.attr.parent = parent;
    record.attr.crtime = now;
    record.attr.mtime = now;
    record.attr.ino = ino;
    record.attr.uid = uid();
    record.attr.gid = gid();
    record.attr.perm = perm;
    record.attr.itype = InodeKind::File;
    record.name = std::string(name);
    record.backing = ignored ? InodeBacking{InodeBacking::Ephemeral{node}} : InodeBacking{};
    record.read_only = read_only;
    // The entry's reference is taken in the same step as the insert, so that nothing evicts the
    // record in between; a record already there (the name was looked up and is still held) is
    // kept unchanged, and so is the ephemeral tree.
    bool ours = false;
    const InodeAttr attr = table_->itable().upsert(
        ino,
        [&] {
          ours = true;
          return std::move(record);
        },
        [](InodeRecord& in_place) {
          ++in_place.refcount;
          return in_place.attr;
        });
    InodeRef entry = published_ref(ino);

    if (ours) {
      std::shared_lock chain(local_dirs_mutex());
      storage::EphemeralNodePtr dir = ephemeral_node_of(parent);
      if (!dir) {
        auto parents = ephemeral_->ensure_parents(org, repo, location->path);
        if (parents) dir = std::move(*parents);
        if (!parents) {
          TULV_ERROR(kLlTarget,
                     ignored ? "failed to add ephemeral child" : "failed to add pending VCS child",
                     {"e", log::debug(parents.error().debug_string())});
        }
      }
      if (dir) {
        if (auto put = dir->insert_child(name, node); !put) {
          TULV_ERROR(kLlTarget,
                     ignored ? "failed to add ephemeral child" : "failed to add pending VCS child",
                     {"e", log::debug(put.error().debug_string())});
        }
      }
    }
    if (ours && !ignored) {
      if (auto seeded = file_wal()->write(ino, 0, {}); !seeded) {
        return std::unexpected(seeded.error().into_fs_error());
      }
    }
    touch_dir(parent);
    CreateReply reply;
    reply.attr = attr;
    reply.handle.fh = next_fh();
    reply.handle.pin = entry.clone();
    reply.entry = std::move(entry);
    return reply;
  }();
  return logged(std::move(created));
}

}  // namespace tulv::inode
