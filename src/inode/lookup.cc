// `lookup` in its three cases (the root, an organisation directory, a directory inside a
// repository), and the small operations only lookup and the listing use.

#include <fmt/format.h>

#include <cstring>

#include "inode/kept_times.h"
#include "inode/ll_log.h"
#include "inode/lookup_steps.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

FsError not_found(Ino parent, std::string_view name) {
  return FsError::PathNotFound{parent, std::string(name)};
}

// Picks a name's slot among a directory's noted names: its length and its first and last eight
// bytes, which tell apart the names of one directory well enough for a few slots, at the cost of
// two loads (a full hash of the name costs a tenth of a warm lookup).
std::size_t noted_slot_hash(std::string_view name) {
  const std::size_t n = name.size();
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  if (n >= 8) {
    std::memcpy(&head, name.data(), 8);
    std::memcpy(&tail, name.data() + n - 8, 8);
  } else {
    std::memcpy(&head, name.data(), n);
  }
  const std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ n;
  return static_cast<std::size_t>((h ^ (h >> 29)) * 0x165667B19E3779F9ull >> 32);
}

}  // namespace

const data::RepoSpec* find_repo_spec(const data::OrgConfig* org, std::string_view name) {
  if (org == nullptr) return nullptr;
  for (const data::RepoSpec& spec : org->repos) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::expected<LookupReply, FsError> TulvLL::lookup(const InodeRef& parent, std::string_view name) {
  const Ino p = parent.ino();
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "lookup", kLlTarget,
                             {{"name", name}, {"parent_ino", p}});
  });
  if (p == kRootIno) return logged(lookup_in_root(name));
  if (const std::string* org = table_->orgs().find_name(p)) {
    return logged(lookup_in_org(*org, p, name));
  }
  return logged(lookup_in_repo(p, name));
}

std::expected<LookupReply, FsError> TulvLL::lookup_in_root(std::string_view name) {
  auto ino = table_->orgs().ino_of(name);
  if (!ino) {
    // An organisation whose client failed at construction says why, not that it is missing.
    if (auto missing = data_->org_missing(name);
        !missing.as<data::DataError::OrgNotFound>()->cause.empty()) {
      return std::unexpected(FsError(std::move(missing)));
    }
    return std::unexpected(not_found(kRootIno, name));
  }
  auto attr = record_attr(Patience::Wait, *ino);
  if (!attr.has_value()) {
    return std::unexpected(FsError::internal("org inode missing from itable — invariant violated"));
  }
  return LookupReply{InodeRef::from_weak(weak_from_this(), *ino), *attr};
}

std::expected<LookupReply, FsError> TulvLL::lookup_in_org(const std::string& org, Ino org_ino,
                                                          std::string_view name) {
  // Entering a repository again finds what its set-up would: the same record, state, watchers
  // and root, as long as none of what they were made from changed since.
  if (auto known = table_->known_child(org_ino, name)) {
    if (*entered_as_before(Patience::Wait, *known)) {
      if (auto present = table_->ref_if_present(*known)) {
        return LookupReply{published_ref(*known, present->count), present->attr};
      }
    }
  }

  const std::string repo(name);
  if (!is_repo_mounted(org, repo)) return std::unexpected(FsError::NotMounted{org, repo});
  const std::uint64_t state_removals = data_->repo_state_removals();
  auto record = data_->get_repo(org, repo);
  if (!record) return std::unexpected(FsError(std::move(record.error())));
  const auto listed = data_->repo_listed(org, repo);

  const data::OrgConfig* config = nullptr;
  for (const data::OrgConfig& c : options_.orgs) {
    if (c.name == org) {
      config = &c;
      break;
    }
  }
  const data::RepoSpec* spec = find_repo_spec(config, repo);
  const data::RevSelector rev =
      spec && spec->rev ? *spec->rev : data::RevSelector::bookmark(record->default_bookmark);
  if (auto ensured = data_->ensure_repo_state(org, repo, rev); !ensured) {
    return std::unexpected(FsError(std::move(ensured.error())));
  }
  auto state = data_->repo_state(org, repo);
  const std::uint64_t seq = state ? state->read_numbered_state().second : 0;
  const std::uint64_t realtime_version = realtime_version_.load(std::memory_order_acquire);
  if (auto started = start_realtime_watcher(org, repo); !started) {
    return std::unexpected(std::move(started.error()));
  }
  auto tree = data_->resolve_numbered_root(org, repo);
  if (!tree) return std::unexpected(FsError(std::move(tree.error())));

  const WallTime now = wall_now();
  repo_times_.entered(RepoTimes::key(org, repo), now);
  const Ino ino = child_ino(org_ino, repo);
  if (state && listed && tree->seq == seq) {
    repo_entries_.insert_or_assign(
        ino, std::make_shared<const RepoEntry>(
                 RepoEntry{*state, seq, realtime_version, state_removals, *listed}));
  }
  // A record in place stays untouched by publishing: it is only referenced.
  if (auto present = table_->ref_if_present(ino)) {
    return LookupReply{published_ref(ino, present->count), present->attr};
  }

  InodeRecord child;
  child.attr = InodeAttr{org_ino, now, now, ino, 0, uid(), gid(), 0755, InodeKind::Directory};
  child.name = repo;
  child.backing = tree_backing(tree->tree.oid());
  child.tree_seq = tree->seq;
  child.read_only = data_->is_read_only(org, repo);
  InodeAttr attr = table_->publish(std::move(child), true);
  LookupReply reply{published_ref(ino), attr};
  if (state && state->read_numbered_state().second != tree->seq) {
    if (auto caught_up = catch_up_repo_root(org, repo, ino); !caught_up) {
      return std::unexpected(std::move(caught_up.error()));
    }
  }
  return reply;
}

std::expected<void, FsError> TulvLL::catch_up_repo_root(const std::string& org,
                                                        const std::string& repo, Ino ino) {
  // Whoever moves the repository to another commit re-points its root record, if there is one.
  // One that did so while this record was being made found none, and the record would show the
  // older tree for good; its watchers report nothing more. Re-pointed since, it is left alone.
  auto now = data_->resolve_numbered_root(org, repo);
  if (!now) return std::unexpected(FsError(std::move(now.error())));
  const bool behind = table_->itable()
                          .with(ino,
                                [&](const InodeRecord& r) {
                                  const VcsEntry* vcs = r.backing.vcs_entry();
                                  return r.tree_seq < now->seq && vcs != nullptr && vcs->tree() &&
                                         vcs->tree()->oid != now->tree.oid();
                                })
                          .value_or(false);
  if (!behind) return {};
  return reset_repo_state_to_tree(org, repo, now->tree, ResetKind::SameChange, now->seq);
}

std::expected<LookupReply, FsError> TulvLL::lookup_in_repo(Ino parent, std::string_view name) {
  // A listing read just before a write replaced the directory's tree would, once that file's
  // record went with its last reference, bring the file back as it was before the write: such
  // a lookup starts over from the directory's new tree.
  constexpr int kListingAttempts = 16;
  for (int attempt = 0;; ++attempt) {
    bool outdated = false;
    auto found = lookup_in_listing(parent, name, attempt < kListingAttempts ? &outdated : nullptr);
    if (!outdated) return found;
  }
}

// One attempt of `lookup_in_repo`, with what its steps share.
struct TulvLL::ListingLookup {
  Ino parent = 0;
  std::string_view name;
  bool* outdated = nullptr;
  // The parent's backing and tree sequence, and its place (made only when asked).
  InodeBacking backing;
  std::uint64_t parent_seq = 0;
  std::optional<RepoLocation> location;
  std::optional<std::string> dir;
  std::optional<std::string> path;
  // The pair removals settled when the attempt began, the name's hash, and the name as the
  // parent's record had it noted (see `HeldListing::find_name`).
  std::optional<std::uint64_t> removals;
  std::size_t hash = 0;
  std::optional<NamedChild> named;

  // Made only where a listing is fetched, a record is built or the ephemeral store is asked: a
  // name whose record is loaded needs none of it. The location's path is left empty.
  std::expected<const RepoLocation*, FsError> located(const TulvLL& ll) {
    if (!location) {
      auto made = ll.locate(parent, nullptr, nullptr, false);
      if (!made) return std::unexpected(std::move(made.error()));
      location = std::move(*made);
    }
    return &*location;
  }
  std::expected<std::string_view, FsError> dir_path(const TulvLL& ll) {
    if (!dir) {
      auto made = ll.repo_path(parent);
      if (!made) return std::unexpected(std::move(made.error()));
      dir = std::move(*made);
    }
    return std::string_view(*dir);
  }
  std::expected<std::string_view, FsError> child_path_of(const TulvLL& ll) {
    if (!path) {
      auto in = dir_path(ll);
      if (!in) return std::unexpected(std::move(in.error()));
      path = child_path(*in, name);
    }
    return std::string_view(*path);
  }
};

std::expected<LookupReply, FsError> TulvLL::lookup_in_listing(Ino parent, std::string_view name,
                                                              bool* outdated) {
  // Both read before the record: a listing held at a later epoch than this would be taken from
  // the cache again, never missed, and a name noted after a removal that began since is not
  // read as noted.
  const std::uint64_t epoch = data_->tree_recency_epoch();
  const std::optional<std::uint64_t> removals = table_->settled_pair_removals();
  const std::size_t hash = noted_slot_hash(name);
  // One read of the parent's record gives its backing, its held listing and the first step of
  // the walk up that places it in its repository; for a name noted with the held listing, its
  // number instead of the listing. What only a listing's way needs is made after that.
  std::optional<NamedChild> named;
  InodeBacking backing;
  std::uint64_t parent_seq = 0;
  std::shared_ptr<const data::TreeListing> held;
  bool skip_listing = false;
  const auto read_parent = [&](const InodeRecord& r) {
    if (const VcsEntry* vcs = r.backing.vcs_entry(); vcs != nullptr && vcs->tree() != nullptr) {
      if (!skip_listing) {
        named = r.listing.find_name(vcs->tree()->oid, epoch, removals, name, hash);
        skip_listing = named && named->usable && !(named->blob && data_->any_conflicts());
        if (skip_listing) return r.attr.parent;
      }
      held = r.listing.take(vcs->tree()->oid, epoch);
    }
    backing = r.backing;
    parent_seq = r.tree_seq;
    return r.attr.parent;
  };
  auto above = table_->itable().with(parent, read_parent);
  if (!above) return std::unexpected(FsError::internal("itable lookup failed on active inode"));
  if (!*above) {
    return std::unexpected(FsError::internal("walk-up reached None parent on repo-interior inode"));
  }
  if (auto placed = placed_in_repo(parent, **above); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  if (skip_listing) {
    // A record in place is only referenced, as below; one that went is built from the listing.
    if (auto referenced = table_->ref_if_present(named->ino)) {
      return LookupReply{published_ref(named->ino, referenced->count), referenced->attr};
    }
    above = table_->itable().with(parent, read_parent);
    if (!above) return std::unexpected(FsError::internal("itable lookup failed on active inode"));
  }
  ListingLookup at;
  at.parent = parent;
  at.name = name;
  at.outdated = outdated;
  at.backing = std::move(backing);
  at.parent_seq = parent_seq;
  at.removals = removals;
  at.hash = hash;
  at.named = named;
  // A listing not held is fetched by the repository's client when the cache lacks it.
  std::string_view org;
  std::string_view repo;
  if (!held) {
    auto located = at.located(*this);
    if (!located) return std::unexpected(std::move(located.error()));
    org = (*located)->org;
    repo = (*located)->repo;
  }
  // A name the service's listing holds resolves to the listing's entry; the ephemeral store is
  // asked only for names the listing lacks.
  auto listed = listed_entry(Patience::Wait, org, repo, at.backing, at.name, std::move(held));
  if (!listed) return std::unexpected(std::move(listed.error()));
  const ListedLook& look = **listed;
  if (look.listing && !look.held) hold_listing(parent, look, epoch);
  if (look.entry != nullptr) return lookup_listed(at, look);
  return lookup_local(at, look.listing.get());
}

std::expected<void, FsError> TulvLL::placed_in_repo(Ino ino, Ino above) const {
  // `locate`'s walk without its names: the records above must still be loaded (or be the
  // repository's root, placed by its number), or the inode lost its place.
  Ino current = above;
  for (std::uint32_t steps = 1;; ++steps) {
    if (table_->orgs().is_org(current)) return {};
    if (steps == kMaxParentWalkDepth) break;
    auto up = table_->itable().with(current, [](const InodeRecord& r) { return r.attr.parent; });
    if (!up) {
      if (!evicted_repo_root(current)) return std::unexpected(FsError::Stale{ino});
      return {};
    }
    if (!*up) {
      return std::unexpected(
          FsError::internal("walk-up reached None parent on repo-interior inode"));
    }
    current = **up;
  }
  TULV_ERROR(kLlTarget, "parent chain exceeded MAX_PARENT_WALK_DEPTH", {"addr", ino});
  return std::unexpected(FsError::internal(
      fmt::format("parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {}", ino)));
}

void TulvLL::hold_listing(Ino dir, const ListedLook& look, std::uint64_t epoch) {
  // Only while the directory still lists that tree: a re-pointed one holds none until its next
  // lookup.
  table_->itable().update(dir, [&](InodeRecord& r) {
    const VcsEntry* vcs = r.backing.vcs_entry();
    if (vcs != nullptr && vcs->tree() != nullptr && vcs->tree()->oid == look.tree) {
      r.listing.hold(look.listing, look.tree, epoch);
    }
  });
}

void TulvLL::note_listed_name(const ListingLookup& at, const ListedLook& look, Ino ino) {
  // Only a name the record has not noted yet, read while no pair removal was under way.
  const data::TreeListingEntry& entry = *look.entry;
  if (!at.removals || (at.named && at.named->ino == ino) || look.listing == nullptr) return;
  inode::NotedName noted{std::string(at.name), ino, *at.removals,
                         entry.kind == data::TreeEntryKind::Blob};
  table_->itable().update(at.parent, [&](InodeRecord& r) {
    const VcsEntry* vcs = r.backing.vcs_entry();
    if (vcs != nullptr && vcs->tree() != nullptr && vcs->tree()->oid == look.tree) {
      r.listing.note_name(look.tree, noted, at.hash);
    }
  });
  // The name it replaced, if any, is let go here, after the entry lock.
}

bool TulvLL::still_backed(Ino dir, const InodeBacking& backing) const {
  return table_->itable()
      .with(dir, [&](const InodeRecord& r) { return r.backing == backing; })
      .value_or(false);
}

bool TulvLL::still_lists(Ino dir, const client::Oid& tree) const {
  return table_->itable()
      .with(dir,
            [&](const InodeRecord& r) {
              const VcsEntry* now = r.backing.vcs_entry();
              return now != nullptr && now->tree() && now->tree()->oid == tree;
            })
      .value_or(false);
}

std::expected<LookupReply, FsError> TulvLL::lookup_listed(ListingLookup& at,
                                                          const ListedLook& look) {
  const data::TreeListingEntry& entry = *look.entry;
  const Ino ino = listed_number(Patience::Wait, at.parent, at.name)->ino;
  // A record in place is kept untouched by publishing, so a warm lookup only references it; a
  // record is built only for a vacant entry (which may still be filled meanwhile).
  std::optional<InodeAttr> present;
  // The reference taken with a loaded record goes again when a later step fails.
  std::optional<InodeRef> taken;
  if (auto referenced = table_->ref_if_present(ino)) {
    present = referenced->attr;
    taken.emplace(published_ref(ino, referenced->count));
  }
  const bool built = !present;
  std::optional<data::ConflictEntry> conflict;
  if (entry.kind == data::TreeEntryKind::Blob && (built || data_->any_conflicts())) {
    auto path = at.child_path_of(*this);
    if (!path) return std::unexpected(std::move(path.error()));
    auto located = at.located(*this);
    if (!located) return std::unexpected(std::move(located.error()));
    conflict = data_->conflict_for_path((*located)->org, (*located)->repo, *path);
  }
  if (built && at.outdated != nullptr && !still_lists(at.parent, look.tree)) {
    *at.outdated = true;
    return std::unexpected(FsError::internal("directory listing outdated"));
  }
  if (built) {
    auto attr = publish_listed(at, look, ino);
    if (!attr) return std::unexpected(std::move(attr.error()));
    present = *attr;
    taken.emplace(published_ref(ino));
  }
  InodeAttr attr = *present;
  InodeRef ref = std::move(*taken);
  // Whoever re-points the parent (a reset, a realtime update, our own write's new tree ids)
  // does so before it drops or re-points the records below it. One that did so between the
  // check above and the publication may have passed this name while it had no record, which
  // would then keep the old listing's entry (a directory for as long as it stays pinned). The
  // parent still listing the same tree now means it is re-pointed later, and whoever does so
  // finds the record.
  if (built && at.outdated != nullptr && !still_lists(at.parent, look.tree)) {
    drop_outdated(at.parent, at.name, ino);
    *at.outdated = true;
    return std::unexpected(FsError::internal("directory listing outdated"));
  }

  if (prefetcher_ && entry.kind == data::TreeEntryKind::Tree &&
      kind_of(entry) == InodeKind::Directory) {
    auto located = at.located(*this);
    if (!located) return std::unexpected(std::move(located.error()));
    prefetcher_->schedule((*located)->org, (*located)->repo, entry.oid);
  }
  // Once its tree is scheduled, a directory's next lookups would schedule nothing: the
  // prefetcher never forgets a tree.
  if (!built) note_listed_name(at, look, ino);
  if (conflict) {
    // The record keeps the listing's size; the caller sees the merged text's.
    auto text = materialize_conflict(conflict->adds, conflict->removes, ino);
    if (!text) return std::unexpected(std::move(text.error()));
    attr.size = (*text)->size();
  }
  return LookupReply{std::move(ref), attr};
}

std::expected<InodeAttr, FsError> TulvLL::publish_listed(ListingLookup& at, const ListedLook& look,
                                                         Ino ino) {
  const data::TreeListingEntry& entry = *look.entry;
  auto path = at.child_path_of(*this);
  if (!path) return std::unexpected(std::move(path.error()));
  auto located = at.located(*this);
  if (!located) return std::unexpected(std::move(located.error()));
  const std::string& org = (*located)->org;
  const std::string& repo = (*located)->repo;
  auto dir = at.dir_path(*this);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The directory's own ignore rules decide about its children.
  data_->probe_ignore_files(org, repo, *dir, *look.listing);
  // A file the service holds is uploaded whatever the rules say, as version control never
  // ignores a tracked file. Only a local file already kept under an ignored name that the
  // service came to hold since (another writer made it) stays this instance's own: its bytes
  // exist nowhere else.
  const InodeKind kind = kind_of(entry);
  storage::EphemeralNodePtr local;
  if (kind != InodeKind::Directory && data_->is_ignored(org, repo, *path, false)) {
    local = ephemeral_->lookup_path(org, repo, *path);
    if (local && local->kind() != kind) local.reset();
  }
  const EntryTimes times = *listed_times(Patience::Wait, at.parent, at.name,
                                         KnownChild{ino, std::nullopt}, entry, org, repo, *path);
  InodeRecord child;
  child.attr = listed_attr(at.parent, ino, entry, times);
  child.name = std::string(at.name);
  child.tree_seq = at.parent_seq;
  if (local) {
    child.attr.size = local->attr().size;
    child.backing =
        InodeBacking{InodeBacking::IgnoredVcs{VcsEntry::from_listing(entry), std::move(local)}};
  } else {
    child.backing = InodeBacking{InodeBacking::Vcs{VcsEntry::from_listing(entry)}};
  }
  child.read_only = data_->is_read_only(org, repo);
  return table_->publish(std::move(child), true);
}

void TulvLL::drop_outdated(Ino parent, std::string_view name, Ino ino) {
  // The name takes a new number, so that this record is not found again, and keeps the times
  // it had: the entry did not change, only the listing it was read from went.
  if (!table_->renumber_child_if(parent, name, ino)) return;
  if (runtime_.invalidator) runtime_.invalidator->invalidate_inode(ino);
  if (auto removed = table_->remove_or_detach(ino)) {
    removed.reset();
    drop_evicted(ino, false);
  }
}

std::expected<LookupReply, FsError> TulvLL::lookup_local(ListingLookup& at,
                                                         const data::TreeListing* listing) {
  auto parent_dir = at.dir_path(*this);
  if (!parent_dir) return std::unexpected(std::move(parent_dir.error()));
  auto located = at.located(*this);
  if (!located) return std::unexpected(std::move(located.error()));
  const std::string& org = (*located)->org;
  const std::string& repo = (*located)->repo;
  const std::string_view parent_path_view = *parent_dir;
  if (listing) data_->probe_ignore_files(org, repo, parent_path_view, *listing);

  if (before_local_lookup_) before_local_lookup_(at.parent, at.name);
  storage::EphemeralNodePtr dir;
  if (const auto* eph = at.backing.ephemeral()) {
    dir = eph->node;
  } else {
    dir = ephemeral_->lookup_path(org, repo, parent_path_view);
  }
  auto found = dir ? dir->lookup_child(at.name) : std::nullopt;
  if (!found) {
    // Another writer's commit re-points the directory before it prunes the empty local
    // directories its trees now hold: one pruned after the listing above was read is in the new
    // listing, which the lookup starts over from.
    if (at.outdated != nullptr && !still_backed(at.parent, at.backing)) {
      *at.outdated = true;
      return std::unexpected(FsError::internal("directory listing outdated"));
    }
    return std::unexpected(not_found(at.parent, at.name));
  }
  const Ino ino = child_ino(at.parent, at.name);
  const std::string path = child_path(parent_path_view, at.name);
  const bool ignored = data_->is_ignored(org, repo, path, found->kind == InodeKind::Directory);
  // Nothing here is the service's: only this instance changes it, and its changes set the times.
  const WallTime t = entry_timestamp(org, repo, path);
  const EntryTimes times =
      rebuilt_times(table_->kept_times(at.parent, at.name, ino), std::nullopt, t, t);
  InodeRecord child;
  child.attr = InodeAttr{at.parent, times.crtime, times.mtime, ino,        found->size,
                         uid(),     gid(),        found->mode, found->kind};
  child.name = std::string(at.name);
  child.backing = ignored ? InodeBacking{InodeBacking::Ephemeral{std::move(found->node)}}
                          : InodeBacking{InodeBacking::Local{}};
  child.read_only = data_->is_read_only(org, repo);
  InodeAttr attr = table_->publish(std::move(child), true);
  return LookupReply{published_ref(ino), attr};
}

void TulvLL::note_indexed(const std::shared_ptr<const data::TreeListing>& listing) const {
  if (listing->size() < kPeekIndexedFrom) return;
  const bool known = indexed_listings_
                         .with(listing.get(),
                               [&](const std::weak_ptr<const data::TreeListing>& w) {
                                 return w.lock() == listing;
                               })
                         .value_or(false);
  if (known) return;
  indexed_listings_.insert_or_assign(listing.get(), listing);
  // Listings that went are forgotten now and then.
  if (indexed_notes_.fetch_add(1, std::memory_order_relaxed) % 1024 == 1023) {
    indexed_listings_.retain(
        [](const data::TreeListing* const&, const std::weak_ptr<const data::TreeListing>& w) {
          return !w.expired();
        });
  }
}

bool TulvLL::peek_indexed(const std::shared_ptr<const data::TreeListing>& listing) const {
  if (listing->size() < kPeekIndexedFrom) return true;
  return indexed_listings_
      .try_with(listing.get(),
                [&](const std::weak_ptr<const data::TreeListing>& w) {
                  // Compared without taking a share: the caller holds the listing.
                  return !w.owner_before(listing) && !listing.owner_before(w);
                })
      .value_or(std::nullopt)
      .value_or(false);
}

WallTime TulvLL::entry_timestamp(std::string_view org, std::string_view repo,
                                 std::string_view path) const {
  if (auto t = repo_times_.time_of(RepoTimes::key(org, repo), path)) return *t;
  return wall_now();
}

void TulvLL::renew_repo_timestamp(std::string_view org, std::string_view repo) {
  repo_times_.all_changed(RepoTimes::key(org, repo), wall_now());
}

void TulvLL::renew_entry_times(std::string_view org, std::string_view repo,
                               const std::vector<RepoTimes::Changed>& paths) {
  repo_times_.changed(RepoTimes::key(org, repo), paths, wall_now());
}

bool TulvLL::is_repo_mounted(std::string_view org, std::string_view repo) const {
  return data_->is_repo_mounted(org, repo);
}

std::expected<void, FsError> TulvLL::start_realtime_watcher(const std::string& org,
                                                            const std::string& repo, bool renew) {
  auto target = data_->write_target(org, repo);
  if (!target) return std::unexpected(FsError(std::move(target.error())));
  if (!runtime_.realtime) return {};
  const data::RepoKey key(org, repo);
  if (target->change_id == client::ChangeId()) {
    // An empty repository has no change to follow; a generation that followed an earlier one
    // ends now rather than at its next event.
    if (!realtime_.take_if(key, [](const RealtimeRecord& r) { return r.generation > 0; })) {
      return {};
    }
    realtime_version_.fetch_add(1, std::memory_order_acq_rel);
    return runtime_.realtime->start_generation(weak_from_this(), org, repo, target->change_id);
  }
  // A generation that already follows this change, or is being started for it, is kept:
  // lookups must not restart it. Otherwise this caller claims the start; the hook runs with no
  // lock held.
  const std::uint64_t claim = realtime_claims_.fetch_add(1, std::memory_order_relaxed);
  const bool mine = realtime_.upsert(
      key, [] { return RealtimeRecord{}; },
      [&](RealtimeRecord& r) {
        if (!renew && r.change == target->change_id && (r.generation > 0 || r.starting)) {
          return false;
        }
        r.change = target->change_id;
        r.starting = true;
        r.claim = claim;
        return true;
      });
  if (!mine) return {};
  realtime_version_.fetch_add(1, std::memory_order_acq_rel);
  auto started =
      runtime_.realtime->start_generation(weak_from_this(), org, repo, target->change_id);
  realtime_.update(key, [&](RealtimeRecord& r) {
    if (r.claim != claim) return;  // a start for a newer change took over
    r.starting = false;
    if (started) {
      ++r.generation;
    } else {
      // The next lookup tries again.
      r.change = client::ChangeId();
    }
  });
  realtime_version_.fetch_add(1, std::memory_order_acq_rel);
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

std::optional<RealtimeRecord> TulvLL::realtime_record(std::string_view org,
                                                      std::string_view repo) const {
  return realtime_.get(data::RepoKey(org, repo));
}

}  // namespace tulv::inode
