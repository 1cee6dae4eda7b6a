// The reads that never wait: `peek_lookup`, `peek_stored_content` and `peek_listing`.
// `peek_lookup` takes the blocking lookup's own steps (lookup_walk.cc), trying instead of
// waiting; the other two follow their blocking counterparts (open_read.cc, dir_listing.cc) with
// every lock tried instead of taken. Each gives up wherever its counterpart would fetch, wait,
// number a new name, decide a new time or branch into a case not followed here: conflicts, and
// paths where the ephemeral tree holds something (ignored copies and local entries are read
// from there).

#include <algorithm>

#include "inode/lookup_steps.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

// The most local entries of a directory whose names a quick listing looks for in the service's
// listing (each is compared with every listed name); a directory with more is listed on the pool.
constexpr std::size_t kMaxLocalNamesJoined = 8;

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

// A directory's record as `view_record` copies it, with the listing the record holds for its tree
// at the cache's recency epoch `epoch` (see `HeldListing`), if any.
struct DirView {
  RecordView record;
  std::shared_ptr<const data::TreeListing> listing;
};

Tried<DirView> view_dir(const InodeTable& table, Ino ino, std::uint64_t epoch) {
  return Tried<DirView>::of(table.itable().try_with(ino, [&](const InodeRecord& r) {
    DirView view{RecordView{r.attr, r.backing}, nullptr};
    if (const VcsEntry* vcs = r.backing.vcs_entry(); vcs != nullptr && vcs->tree() != nullptr) {
      view.listing = r.listing.take(vcs->tree()->oid, epoch);
    }
    return view;
  }));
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

Tried<TulvLL::ChildPeek> TulvLL::peek_lookup(Ino parent, std::string_view name,
                                             const PeekPlace& place) const {
  using Answer = Tried<ChildPeek>;
  if (parent == kRootIno) {
    auto ino = table_->orgs().ino_of(name);
    if (!ino) {
      // An organisation whose client failed is left to the full lookup, which says why.
      if (!data_->org_missing(name).as<data::DataError::OrgNotFound>()->cause.empty()) {
        return Answer::busy();
      }
      return Answer::absent();
    }
    auto attr = record_attr(Patience::Try, *ino);
    if (!attr.has_value()) return Answer::busy();
    return Answer::found(ChildPeek{*attr, std::nullopt, std::nullopt});
  }
  if (table_->orgs().is_org(parent)) {
    // Only a repository entered before and unchanged since: anything else is set up anew.
    auto known = table_->try_known_child(parent, name);
    if (!known) return Answer::busy();
    auto entered = entered_as_before(Patience::Try, *known);
    if (!entered.has_value() || !*entered) return Answer::busy();
    auto root = view_record(*table_, *known);
    if (!root.has_value()) return Answer::busy();
    return Answer::found(ChildPeek{root->attr, std::nullopt, listed_tree(root->backing)});
  }

  // Inside a repository: the directory's cached listing, and for a name it lacks or lists as a
  // file, nothing in the ephemeral tree at the name's path that could add the name or stand in
  // for the listed entry (local entries elsewhere in the repository change nothing here).
  auto dir = view_dir(*table_, parent, data_->tree_recency_epoch());
  if (!dir.has_value()) return Answer::busy();
  auto listed = listed_entry(Patience::Try, place.org, place.repo, dir->record.backing, name,
                             std::move(dir->listing));
  // A directory without a listing holds only local names, read from the ephemeral tree.
  if (!listed || !listed->has_value() || !(*listed)->listing) return Answer::busy();
  const data::TreeListingEntry* found = (*listed)->entry;
  const std::string path = child_path(place.dir, name);
  // The lookup of a listed directory reads the listing alone: local entries below it (and the
  // local directories a new entry further down was made in) are found when looked in it.
  const bool listed_dir = found != nullptr && found->kind == data::TreeEntryKind::Tree;
  if (!listed_dir) {
    if (found == nullptr && before_local_lookup_) before_local_lookup_(parent, name);
    const auto local = ephemeral_->try_presence(place.org, place.repo, path);
    if (local != storage::EphemeralStore::Presence::Absent) return Answer::busy();
  }
  if (found == nullptr) {
    // A local directory pruned once the directory was re-pointed at a tree that holds it (see
    // `lookup_local`) is in the directory's new listing.
    auto now = view_record(*table_, parent);
    if (!now.has_value() || now->backing != dir->record.backing) return Answer::busy();
    return Answer::absent();
  }
  // A file may be conflicted, which changes its size and what it reads as.
  if (found->kind == data::TreeEntryKind::Blob && data_->any_conflicts()) return Answer::busy();
  // The number and its kept times come in one look at the pair, before the record is looked at.
  const std::uint64_t kept_before = table_->times_kept();
  auto known = listed_number(Patience::Try, parent, name);
  if (!known.has_value()) return Answer::busy();
  const Ino ino = known->ino;
  auto child = view_record(*table_, ino);
  if (child.is_busy()) return Answer::busy();
  if (child.has_value()) {
    return Answer::found(
        ChildPeek{child->attr, plain_blob(child->backing), listed_tree(child->backing)});
  }
  // A record that left after the look at the pair kept newer times than those read.
  if (table_->times_kept() != kept_before) return Answer::busy();
  // The record `lookup` would build from the listing's entry.
  auto times =
      listed_times(Patience::Try, parent, name, *known, *found, place.org, place.repo, path);
  if (!times.has_value()) return Answer::busy();
  const InodeBacking backing{InodeBacking::Vcs{VcsEntry::from_listing(*found)}};
  return Answer::found(ChildPeek{listed_attr(parent, ino, *found, *times), plain_blob(backing),
                                 listed_tree(backing)});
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

std::optional<TulvLL::PeekedListing> TulvLL::peek_listing(Ino dir, const client::Oid& tree,
                                                          const PeekPlace& place,
                                                          std::size_t max_entries) const {
  PeekedListing out;
  if (dir == kRootIno) {
    auto orgs =
        std::make_shared<const std::vector<std::pair<std::string, Ino>>>(table_->orgs().pairs());
    out.entries.reserve(orgs->size());
    for (const auto& [name, ino] : *orgs) {
      auto attr = record_attr(Patience::Try, ino);
      if (!attr.has_value()) return std::nullopt;
      out.entries.push_back(ListedName{name, attr->itype});
    }
    out.owner = std::move(orgs);
    return out;
  }
  // An organisation lists its repositories from the service or its configuration.
  if (table_->orgs().is_org(dir)) return std::nullopt;

  // A record loaded since the walk decides what the directory lists.
  auto record = view_record(*table_, dir);
  if (record.is_busy()) return std::nullopt;
  if (record.has_value() && listed_tree(record->backing) != tree) return std::nullopt;
  std::shared_ptr<const data::TreeListing> listing = data_->peek_tree_listing(tree);
  if (!listing || listing->size() > max_entries) return std::nullopt;
  // Local entries in this directory join its listing where it lacks their names; a name both
  // hold is listed once, with the service's values, so the local directories a new entry further
  // down was made in add nothing.
  auto local = ephemeral_->try_child_names(place.org, place.repo, place.dir, kMaxLocalNamesJoined);
  if (!local) return std::nullopt;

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
  out.entries.reserve(listing->size());
  std::size_t local_listed = 0;
  for (const data::TreeListingEntry& entry : *listing) {
    if (!local->empty() && std::ranges::find(*local, entry.name) != local->end()) ++local_listed;
    out.entries.push_back(ListedName{entry.name, kind_of(entry)});
  }
  if (local_listed != local->size()) return std::nullopt;
  out.owner = std::move(listing);
  return out;
}

}  // namespace tulv::inode
