// The steps of a lookup that the blocking `lookup` and the never-waiting `peek_lookup` share, so
// that both read the same things in the same order and build the same attributes from them.
// Each step takes a `Patience`: waiting, it takes its locks and fetches what memory lacks, and
// may fail; trying, it tries every lock, reads memory only, and answers busy wherever it could
// not decide without waiting. What each way does with the outcome differs only where it must:
// the blocking way takes references, publishes records and settles conflicts, the quick way
// copies attributes out.

#include "inode/kept_times.h"
#include "inode/lookup_steps.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

Tried<InodeAttr> TulvLL::record_attr(Patience patience, Ino ino) const {
  if (patience == Patience::Wait) {
    auto attr = table_->attr(ino);
    return attr ? Tried<InodeAttr>::found(*attr) : Tried<InodeAttr>::absent();
  }
  return Tried<InodeAttr>::of(
      table_->itable().try_with(ino, [](const InodeRecord& r) { return r.attr; }));
}

Tried<bool> TulvLL::entered_as_before(Patience patience, Ino root) const {
  using Answer = Tried<bool>;
  std::shared_ptr<const RepoEntry> entry;
  if (patience == Patience::Wait) {
    entry = repo_entries_.get(root).value_or(nullptr);
  } else {
    auto looked =
        repo_entries_.try_with(root, [](const std::shared_ptr<const RepoEntry>& e) { return e; });
    if (!looked) return Answer::busy();
    entry = looked->value_or(nullptr);
  }
  if (!entry) return Answer::found(false);
  const RepoEntry& e = *entry;
  if (e.state_removals != data_->repo_state_removals() ||
      e.realtime_version != realtime_version_.load(std::memory_order_acquire) ||
      !data_->repo_list_unchanged(e.listed)) {
    return Answer::found(false);
  }
  // A switch, a new commit or a fork since renumbers the write state.
  if (patience == Patience::Wait)
    return Answer::found(e.state.read_numbered_state().second == e.seq);
  util::SharedGuard state = util::SharedGuard::try_lock(e.state.write->lock);
  if (!state) return Answer::busy();
  return Answer::found(e.state.write->seq == e.seq);
}

TulvLL::Looked<TulvLL::ListedLook> TulvLL::listed_entry(
    Patience patience, std::string_view org, std::string_view repo, const InodeBacking& dir,
    std::string_view name, std::shared_ptr<const data::TreeListing> held) const {
  using Answer = Tried<ListedLook>;
  // A directory the service does not hold (made here) has no listing: only the ephemeral store
  // knows its names.
  const VcsEntry* vcs = dir.vcs_entry();
  if (vcs == nullptr) return Answer::found(ListedLook{});
  if (vcs->tree() == nullptr) {
    if (patience == Patience::Try) return Answer::busy();
    if (vcs->blob()) {
      return std::unexpected(FsError::internal("resolving a child against a non-directory inode"));
    }
    return std::unexpected(FsError::internal("conflicted OID used as directory backing"));
  }
  const client::Oid& tree = vcs->tree()->oid;
  ListedLook look;
  if (held) {
    // A held listing was taken by a waiting lookup, which built its name index and noted it.
    look.listing = std::move(held);
    look.entry = look.listing->find(name);
    look.held = true;
  } else if (patience == Patience::Wait) {
    auto listed = data_->list_tree_shared(org, repo, tree);
    if (!listed) return std::unexpected(FsError(std::move(listed.error())));
    look.listing = std::move(*listed);
    look.entry = look.listing->find(name);
    note_indexed(look.listing);
  } else {
    look.listing = data_->peek_tree_listing(tree);
    // Only an index a lookup on the pool built is used: building one costs in proportion to the
    // listing.
    if (!look.listing || !peek_indexed(look.listing)) return Answer::busy();
    look.entry = look.listing->find(name);
  }
  look.tree = tree;
  return Answer::found(std::move(look));
}

Tried<KnownChild> TulvLL::listed_number(Patience patience, Ino parent,
                                        std::string_view name) const {
  if (patience == Patience::Wait) {
    return Tried<KnownChild>::found(KnownChild{table_->child_ino(parent, name), std::nullopt});
  }
  // A name never numbered would take a number now.
  auto known = table_->try_known_child_with_times(parent, name);
  return known ? Tried<KnownChild>::found(std::move(*known)) : Tried<KnownChild>::busy();
}

Tried<EntryTimes> TulvLL::listed_times(Patience patience, Ino parent, std::string_view name,
                                       const KnownChild& child, const data::TreeListingEntry& entry,
                                       std::string_view org, std::string_view repo,
                                       std::string_view path) const {
  using Answer = Tried<EntryTimes>;
  const std::optional<VcsEntry> content =
      kept_content(InodeBacking{InodeBacking::Vcs{VcsEntry::from_listing(entry)}});
  if (patience == Patience::Wait) {
    const WallTime seen = entry_timestamp(org, repo, path);
    return Answer::found(
        rebuilt_times(table_->kept_times(parent, name, child.ino), content, seen, wall_now()));
  }
  const std::optional<KeptTimes>& kept = child.kept;
  // Content changed since the times were kept takes the time the change is taken in, which only
  // the blocking lookup may decide, since it publishes it: answered here, every call would show
  // a new time.
  if (kept && kept->content != content) return Answer::busy();
  // A repository never entered shows the time of the lookup that enters it.
  auto seen = repo_times_.try_time_of(RepoTimes::key(org, repo), path);
  if (!seen.has_value()) return Answer::busy();
  return Answer::found(rebuilt_times(kept, content, *seen, *seen));
}

InodeAttr TulvLL::listed_attr(Ino parent, Ino ino, const data::TreeListingEntry& entry,
                              const EntryTimes& times) const {
  return InodeAttr{parent,        times.crtime, times.mtime, ino,
                   entry.size,    uid(),        gid(),       perm_from_git_mode(entry.mode),
                   kind_of(entry)};
}

}  // namespace tulv::inode
