// `opendir` and `readdir`: a directory's whole listing taken at once. Listings make no records
// and take no references; their numbers come from `ChildIndex`, as lookup's do.

#include <unordered_set>

#include "inode/ll_log.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

// Takes a directory's listing once, at open, and serves reads from that copy, so a change made
// after `opendir` does not show through the handle. The inode picks one of three sources: the org
// table for the root, the repository names for an org, and, inside a repository, the service's
// tree followed by the local children. A failure in any of them is logged and returned in place of
// the handle, so no partial listing gets out.
std::expected<DirHandle, FsError> TulvLL::opendir(const InodeRef& dir) {
  const Ino d = dir.ino();
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "opendir", kLlTarget, {{"ino", d}});
  });
  // Taken first, so a failing call consumes a number too.
  DirHandle handle{next_fh(), &dir, {}};
  auto org = table_->orgs().name_of(d);

  auto listed = [&]() -> std::expected<void, FsError> {
    if (d == kRootIno) {
      for (auto& [name, ino] : table_->orgs().pairs()) {
        auto attr = table_->attr(ino);
        if (!attr) {
          return std::unexpected(
              FsError::internal("org inode missing from itable — invariant violated"));
        }
        handle.entries.push_back(ReaddirEntry{name, *attr});
      }
      return {};
    }

    if (org) {
      const WallTime now = wall_now();
      std::vector<std::string> names;
      // Names come from the mounted set when there is one; the service is asked only when there is
      // none.
      if (auto mounted = data_->mounted_repos(*org)) {
        names.assign(mounted->begin(), mounted->end());
      } else {
        auto ls_span = enter_debug_span([&] {
          return log::Span::create(log::Level::Debug, "TulvData::ls_repos", data::kDataTarget,
                                   {{"org", *org}});
        });
        auto repos = data_->ls_repos(*org);
        if (!repos) return std::unexpected(FsError(std::move(repos.error())));
        for (auto& r : *repos) names.push_back(std::move(r.name));
      }
      handle.entries.reserve(names.size());
      for (auto& name : names) {
        // Worked out before the entry is built, because the name is moved into the entry first and
        // would no longer be there to derive the number from.
        const Ino ino = child_ino(d, name);
        handle.entries.push_back(
            ReaddirEntry{std::move(name),
                         InodeAttr{d, now, now, ino, 0, uid(), gid(), 0755, InodeKind::Directory}});
      }
      return {};
    }

    // Engaged up front so that `locate` has an object to fill through the pointer.
    std::optional<InodeBacking> backing(std::in_place);
    auto location = locate(d, &*backing);
    if (!location) return std::unexpected(std::move(location.error()));
    const WallTime t = repo_timestamp(location->org, location->repo);

    const VcsEntry* vcs = backing->vcs_entry();
    // A directory without a tree id skips this block and lists local children only.
    if (vcs && vcs->tree()) {
      const client::Oid& tree = vcs->tree()->oid;
      if (prefetcher_) prefetcher_->schedule(location->org, location->repo, tree);
      auto listing = data_->list_tree_shared(location->org, location->repo, tree);
      if (!listing) return std::unexpected(FsError(std::move(listing.error())));
      data_->probe_ignore_files(location->org, location->repo, location->path, **listing);
      handle.entries.reserve((*listing)->size());
      for (const data::TreeListingEntry& entry : **listing) {
        handle.entries.push_back(ReaddirEntry{
            entry.name, InodeAttr{d, t, t, child_ino(d, entry.name), entry.size, uid(), gid(),
                                  perm_from_git_mode(entry.mode), kind_of(entry)}});
      }
    }

    // The children only this machine holds, after the service's; a name both hold is listed
    // once, with the service's values.
    storage::EphemeralNodePtr local;
    // An ephemeral directory carries its own node; for others the node is found by path, which is
    // where `create` puts the placeholders of files not yet flushed.
    if (const auto* eph = backing->ephemeral()) {
      local = eph->node;
    } else {
      local = ephemeral_->lookup_path(location->org, location->repo, location->path);
    }
    if (!local) return {};
    std::vector<storage::EphemeralEntry> children = local->read_dir();
    if (children.empty()) return {};
    std::unordered_set<std::string_view> seen;
    seen.reserve(handle.entries.size());
    for (const ReaddirEntry& e : handle.entries) seen.insert(e.name);
    // Gathered apart because growing `handle.entries` could move its strings and leave the views
    // in `seen` dangling. With a and b from the service and b and c held locally, only c lands
    // here, and the listing reads a, b, c.
    std::vector<ReaddirEntry> extra;
    for (storage::EphemeralEntry& e : children) {
      if (seen.contains(e.name)) continue;
      const Ino ino = child_ino(d, e.name);
      extra.push_back(ReaddirEntry{std::move(e.name),
                                   InodeAttr{d, t, t, ino, e.size, uid(), gid(), e.mode, e.kind}});
    }
    // `seen` views the names in `handle.entries`; append only once it is no longer used.
    seen.clear();
    for (auto& e : extra) handle.entries.push_back(std::move(e));
    return {};
  }();
  if (!listed) {
    log_failure(listed.error());
    return std::unexpected(std::move(listed.error()));
  }
  return handle;
}

std::vector<ReaddirEntry> TulvLL::readdir(const DirHandle& handle) const {
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "readdir", kLlTarget, {{"fh", handle.fh}});
  });
  // Hands out a copy of the whole listing and keeps no position, so repeated calls on one handle
  // return the same entries.
  return handle.entries;
}

}  // namespace tulv::inode
