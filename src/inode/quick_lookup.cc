// The reads that never wait: `peek_lookup`, `peek_getattr`, `peek_stored_content` and
// `peek_link_target`. Each follows the warm branch of its blocking counterpart step by step,
// with every lock tried instead of taken, and gives up wherever that counterpart would build,
// fetch, wait or branch into a case not followed here.

#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

// A record's attributes and backing, copied under a tried shared lock.
struct RecordView {
  InodeAttr attr;
  InodeBacking backing;
};

std::optional<RecordView> view_record(const InodeTable& table, Ino ino) {
  return table.itable().try_with(ino, [](const InodeRecord& r) {
    return RecordView{r.attr, r.backing};
  });
}

std::optional<InodeAttr> attr_of(const InodeTable& table, Ino ino) {
  return table.itable().try_with(ino, [](const InodeRecord& r) { return r.attr; });
}

// The blob a service file or link reads as, before anything of this instance replaced it.
const client::Oid* plain_blob(const InodeBacking& backing) {
  const auto* vcs = std::get_if<InodeBacking::Vcs>(&backing.value);
  if (vcs == nullptr) return nullptr;
  const VcsEntry::Blob* blob = vcs->entry.blob();
  return blob != nullptr ? &blob->oid : nullptr;
}

}  // namespace

std::optional<TulvLL::ChildPeek> TulvLL::peek_lookup(Ino parent, std::string_view name) const {
  if (parent == kRootIno) {
    auto ino = table_->orgs().ino_of(name);
    if (!ino) return ChildPeek{true, {}};
    auto attr = attr_of(*table_, *ino);
    if (!attr) return std::nullopt;
    return ChildPeek{false, *attr};
  }
  if (table_->orgs().is_org(parent)) {
    // Only a repository entered before and unchanged since: anything else is set up anew.
    auto known = table_->try_known_child(parent, name);
    if (!known) return std::nullopt;
    auto entry =
        repo_entries_.try_with(*known, [](const std::shared_ptr<const RepoEntry>& e) { return e; });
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
    auto attr = attr_of(*table_, *known);
    if (!attr) return std::nullopt;
    return ChildPeek{false, *attr};
  }

  // Inside a repository: a name the directory's cached listing holds, whose record is loaded.
  auto dir = view_record(*table_, parent);
  if (!dir) return std::nullopt;
  const VcsEntry* vcs = dir->backing.vcs_entry();
  if (vcs == nullptr || vcs->tree() == nullptr) return std::nullopt;
  std::shared_ptr<const data::TreeListing> listing = data_->peek_tree_listing(vcs->tree()->oid);
  if (!listing) return std::nullopt;
  const data::TreeListingEntry* found = listing->find(name);
  // A name the listing lacks may still live in the ephemeral store.
  if (found == nullptr) return std::nullopt;
  // A file may be conflicted, which changes the size the lookup reports.
  if (found->kind == data::TreeEntryKind::Blob && data_->any_conflicts()) return std::nullopt;
  auto ino = table_->try_known_child(parent, name);
  if (!ino) return std::nullopt;
  auto attr = attr_of(*table_, *ino);
  if (!attr) return std::nullopt;
  return ChildPeek{false, *attr};
}

std::optional<InodeAttr> TulvLL::peek_getattr(Ino ino) const {
  auto record = view_record(*table_, ino);
  if (!record) return std::nullopt;
  const auto* vcs = std::get_if<InodeBacking::Vcs>(&record->backing.value);
  if (vcs != nullptr) {
    // A conflict is sized by its text; a plain file may be turned into one.
    if (vcs->entry.conflict() != nullptr) return std::nullopt;
    if (vcs->entry.blob() != nullptr && data_->any_conflicts()) return std::nullopt;
  }
  return record->attr;
}

data::BlobContent TulvLL::peek_stored_content(Ino ino) const {
  auto record = view_record(*table_, ino);
  if (!record || record->attr.itype != InodeKind::File) return nullptr;
  const client::Oid* oid = plain_blob(record->backing);
  if (oid == nullptr || data_->any_conflicts()) return nullptr;
  // The write buffer outranks the blob.
  storage::WriteWal* wal = file_wal();
  if (wal == nullptr) return nullptr;
  auto buffered = wal->try_has_entry(ino);
  if (!buffered || *buffered) return nullptr;
  return data_->peek_blob(*oid);
}

std::optional<std::string> TulvLL::peek_link_target(Ino ino) const {
  auto record = view_record(*table_, ino);
  if (!record || record->attr.itype != InodeKind::Symlink) return std::nullopt;
  const client::Oid* oid = plain_blob(record->backing);
  if (oid == nullptr || data_->any_conflicts()) return std::nullopt;
  data::BlobContent content = data_->peek_blob(*oid);
  if (!content) return std::nullopt;
  return std::string(*content);
}

}  // namespace tulv::inode
