/*
 * Answers what a parent directory and a name inside it are, by asking the inode table, the
 * ephemeral store and the service's tree listing. The two parent checks read the table alone and
 * turn an unfit parent into an error. `entry_is_dir` ties the two child lookups together, ordered
 * so that a listing is requested only when neither the record nor an ephemeral node settles the
 * kind.
 */
#include "inode/namespace_support.h"

namespace tulv::inode {

std::expected<void, FsError> check_repo_interior_parent(const TulvLL& ll, Ino parent) {
  if (parent == kRootIno || ll.table().orgs().is_org(parent)) {
    return std::unexpected(FsError::OutsideRepoInterior{parent});
  }
  return {};
}

std::expected<void, FsError> check_attached_parent(const TulvLL& ll, Ino parent) {
  const bool detached = ll.table()
                            .itable()
                            .with(parent, [](const InodeRecord& r) { return r.detached; })
                            .value_or(false);
  if (detached) return std::unexpected(FsError::Stale{parent});
  return {};
}

std::expected<std::optional<data::TreeListingEntry>, FsError> service_child(
    TulvLL& ll, const RepoLocation& location, Ino dir, std::string_view name) {
  // The lambda returns a copy of the backing, so `vcs` points into this local copy and stays valid
  // during the listing call even if the record changes.
  auto backing = ll.table().itable().with(dir, [](const InodeRecord& r) { return r.backing; });
  const VcsEntry* vcs = backing ? backing->vcs_entry() : nullptr;
  if (vcs == nullptr || !vcs->tree()) return std::nullopt;
  auto listing = ll.data()->list_tree_shared(location.org, location.repo, vcs->tree()->oid);
  if (!listing) return std::unexpected(FsError(std::move(listing.error())));
  for (const data::TreeListingEntry& entry : **listing) {
    if (entry.name == name) return entry;
  }
  return std::nullopt;
}

storage::EphemeralNodePtr ephemeral_child(TulvLL& ll, const RepoLocation& location,
                                          std::string_view name) {
  auto dir = ll.ephemeral().lookup_path(location.org, location.repo, location.path);
  if (!dir) return nullptr;
  auto found = dir->lookup_child(name);
  return found ? std::move(found->node) : nullptr;
}

bool entry_is_dir(TulvLL& ll, const RepoLocation& location, Ino dir, std::string_view name) {
  if (auto ino = ll.table().known_child(dir, name)) {
    auto kind = ll.table().itable().with(*ino, [](const InodeRecord& r) { return r.attr.itype; });
    // A child number may be known while its record is gone; `kind` is then empty and the search
    // moves on.
    if (kind) return *kind == InodeKind::Directory;
  }
  if (auto node = ephemeral_child(ll, location, name)) {
    return node->kind() == InodeKind::Directory;
  }
  // A failed listing is not reported: it gives false, just like a missing entry.
  auto listed = service_child(ll, location, dir, name);
  return listed && *listed && (*listed)->kind == data::TreeEntryKind::Tree;
}

}  // namespace tulv::inode
