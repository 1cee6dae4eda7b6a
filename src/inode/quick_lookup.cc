// The reads that never wait: `peek_lookup`, `peek_stored_content` and `peek_listing`. Each
// follows its blocking counterpart step by step (lookup.cc, open_read.cc, dir_listing.cc), with
// every lock tried instead of taken, and gives up wherever that counterpart would fetch, wait,
// number a new name, decide a new time or branch into a case not followed here: conflicts, and
// paths where the ephemeral tree holds something (ignored copies and local entries are read
// from there).

#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

// A record's attributes and backing, copied under a tried shared lock.
struct RecordView {
  InodeAttr attr;
  InodeBacking backing;
};

Tried<RecordView> view_record(const InodeTable& table, Ino ino) {
  return Tried<RecordView>::of(table.itable().try_with(ino, [](const InodeRecord& r) {
    return RecordView{r.attr, r.backing};
  }));
}

std::optional<InodeAttr> loaded_attr(const InodeTable& table, Ino ino) {
  return table.itable()
      .try_with(ino, [](const InodeRecord& r) { return r.attr; })
      .value_or(std::nullopt);
}

// The blob a service file or link reads as, before anything of this instance replaced it.
std::optional<client::Oid> plain_blob(const InodeBacking& backing) {
  const auto* vcs = std::get_if<InodeBacking::Vcs>(&backing.value);
  if (vcs == nullptr || vcs->entry.blob() == nullptr) return std::nullopt;
  return vcs->entry.blob()->oid;
}

// The tree a service directory lists (an ignored one's too, as `opendir` lists it).
std::optional<client::Oid> listed_tree(const InodeBacking& backing) {
  const VcsEntry* vcs = backing.vcs_entry();
  if (vcs == nullptr || vcs->tree() == nullptr) return std::nullopt;
  return vcs->tree()->oid;
}

}  // namespace

std::optional<TulvLL::ChildPeek> TulvLL::peek_lookup(Ino parent, std::string_view name,
                                                     const PeekPlace& place) const {
  if (parent == kRootIno) {
    auto ino = table_->orgs().ino_of(name);
    if (!ino) {
      // An organisation whose client failed is left to the full lookup, which says why.
      if (!data_->org_missing(name).as<data::DataError::OrgNotFound>()->cause.empty()) {
        return std::nullopt;
      }
      return ChildPeek{true, {}, std::nullopt, std::nullopt};
    }
    auto attr = loaded_attr(*table_, *ino);
    if (!attr) return std::nullopt;
    return ChildPeek{false, *attr, std::nullopt, std::nullopt};
  }
  if (table_->orgs().is_org(parent)) {
    // Only a repository entered before and unchanged since: anything else is set up anew.
    auto known = table_->try_known_child(parent, name);
    if (!known) return std::nullopt;
    auto entry =
        repo_entries_.try_with(*known, [](const std::shared_ptr<const RepoEntry>& e) { return e; })
            .value_or(std::nullopt);
    if (!entry || !*entry) return std::nullopt;
    const RepoEntry& e = **entry;
    if (e.state_removals != data_->repo_state_removals() ||
        e.realtime_version != realtime_version_.load(std::memory_order_acquire) ||
        !data_->repo_list_unchanged(e.listed)) {
      return std::nullopt;
    }
    {
      util::SharedGuard state = util::SharedGuard::try_lock(e.state.write->lock);
      if (!state || e.state.write->seq != e.seq) return std::nullopt;
    }
    auto root = view_record(*table_, *known);
    if (!root.has_value()) return std::nullopt;
    return ChildPeek{false, root->attr, std::nullopt, listed_tree(root->backing)};
  }

  // Inside a repository: the directory's cached listing, and nothing in the ephemeral tree at
  // the name's path that could add the name or stand in for the listed entry (local entries
  // elsewhere in the repository change nothing here).
  auto dir = view_record(*table_, parent);
  if (!dir.has_value()) return std::nullopt;
  const VcsEntry* vcs = dir->backing.vcs_entry();
  if (vcs == nullptr || vcs->tree() == nullptr) return std::nullopt;
  std::shared_ptr<const data::TreeListing> listing = data_->peek_tree_listing(vcs->tree()->oid);
  if (!listing) return std::nullopt;
  if (!peek_indexed(listing)) return std::nullopt;
  const data::TreeListingEntry* found = listing->find(name);
  const std::string path = child_path(place.dir, name);
  using Presence = storage::EphemeralStore::Presence;
  const Presence local = ephemeral_->try_presence(place.org, place.repo, path);
  // A directory left empty there is passed over by the lookup of a listed directory; anything
  // else the lookup would look at.
  const bool listed_dir = found != nullptr && found->kind == data::TreeEntryKind::Tree;
  if (local != Presence::Absent && !(local == Presence::Empty && listed_dir)) return std::nullopt;
  if (found == nullptr) return ChildPeek{true, {}, std::nullopt, std::nullopt};
  // A file may be conflicted, which changes its size and what it reads as.
  if (found->kind == data::TreeEntryKind::Blob && data_->any_conflicts()) return std::nullopt;
  // A name never numbered would take a number now.
  auto ino = table_->try_known_child(parent, name);
  if (!ino) return std::nullopt;
  auto child = view_record(*table_, *ino);
  if (child.is_busy()) return std::nullopt;
  if (child.has_value()) {
    return ChildPeek{false, child->attr, plain_blob(child->backing), listed_tree(child->backing)};
  }

  // The record `lookup` would build from the listing's entry: the times kept for the name, or
  // the repository's for its path, and the entry's size, mode and kind. Content changed since
  // the times were kept takes the time the change is taken in, which only the blocking lookup
  // may decide, since it publishes it: answered here, every call would show a new time.
  auto kept = table_->try_kept_times(*ino);
  if (kept.is_busy()) return std::nullopt;
  const InodeBacking backing{InodeBacking::Vcs{VcsEntry::from_listing(*found)}};
  const std::optional<VcsEntry> content = kept_content(backing);
  if (kept.has_value() && kept->content != content) return std::nullopt;
  auto seen = repo_times_.try_time_of(RepoTimes::key(place.org, place.repo), path);
  if (!seen.has_value()) return std::nullopt;
  const EntryTimes times = rebuilt_times(kept.value_or_absent(), content, *seen, *seen);
  const InodeKind kind = kind_of(*found);
  ChildPeek peek{false,
                 InodeAttr{parent, times.crtime, times.mtime, *ino, found->size, uid(), gid(),
                           perm_from_git_mode(found->mode), kind},
                 plain_blob(backing), listed_tree(backing)};
  return peek;
}

data::BlobContent TulvLL::peek_stored_content(Ino ino, const client::Oid& blob) const {
  // A record loaded since the walk decides what the file reads as.
  auto record = view_record(*table_, ino);
  if (record.is_busy()) return nullptr;
  if (record.has_value() && plain_blob(record->backing) != blob) return nullptr;
  if (data_->any_conflicts()) return nullptr;
  // The write buffer outranks the blob.
  storage::WriteWal* wal = file_wal();
  if (wal == nullptr) return nullptr;
  auto buffered = wal->try_has_entry(ino);
  if (!buffered || *buffered) return nullptr;
  return data_->peek_blob(blob);
}

std::optional<std::vector<TulvLL::ListedName>> TulvLL::peek_listing(Ino dir,
                                                                    const client::Oid& tree,
                                                                    const PeekPlace& place,
                                                                    std::size_t max_entries) const {
  std::vector<ListedName> entries;
  if (dir == kRootIno) {
    for (auto& [name, ino] : table_->orgs().pairs()) {
      auto attr = loaded_attr(*table_, ino);
      if (!attr) return std::nullopt;
      entries.push_back(ListedName{name, attr->itype});
    }
    return entries;
  }
  // An organisation lists its repositories from the service or its configuration.
  if (table_->orgs().is_org(dir)) return std::nullopt;

  // A record loaded since the walk decides what the directory lists.
  auto record = view_record(*table_, dir);
  if (record.is_busy()) return std::nullopt;
  if (record.has_value() && listed_tree(record->backing) != tree) return std::nullopt;
  std::shared_ptr<const data::TreeListing> listing = data_->peek_tree_listing(tree);
  if (!listing || listing->size() > max_entries) return std::nullopt;
  // Local entries in this directory join its listing; an empty local directory adds nothing.
  using Presence = storage::EphemeralStore::Presence;
  const Presence local = ephemeral_->try_presence(place.org, place.repo, place.dir);
  if (local != Presence::Absent && local != Presence::Empty) return std::nullopt;

  // Every name of the listing must have its number already: `opendir` would number a new one.
  // Once they all had, they keep them until a pair is removed.
  const auto settled = table_->settled_pair_removals();
  if (!settled) return std::nullopt;
  const bool numbered = numbered_listings_
                            .try_with(dir,
                                      [&](const NumberedListing& n) {
                                        return n.tree == tree && n.removals == *settled;
                                      })
                            .value_or(std::nullopt)
                            .value_or(false);
  if (!numbered) {
    for (const data::TreeListingEntry& entry : *listing) {
      if (!table_->try_known_child(dir, entry.name)) return std::nullopt;
    }
    // No removal began while the names were looked at.
    if (table_->pair_removals_begun() == *settled) {
      numbered_listings_.try_insert_or_assign(dir, NumberedListing{tree, *settled});
    }
  }
  entries.reserve(listing->size());
  for (const data::TreeListingEntry& entry : *listing) {
    entries.push_back(ListedName{entry.name, kind_of(entry)});
  }
  return entries;
}

}  // namespace tulv::inode
