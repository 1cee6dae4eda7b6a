/*
 * Turns tree-listing entries into inode backings and kinds, taking content from `kind` and the
 * inode's kind separately from `file_type`.
 */
#include "inode/inode_record.h"

namespace tulv::inode {

VcsEntry VcsEntry::from_listing(const data::TreeListingEntry& entry) {
  switch (entry.kind) {
    case data::TreeEntryKind::Tree:
      return VcsEntry{Tree{entry.oid}};
    case data::TreeEntryKind::Blob:
      return VcsEntry{Blob{entry.oid, entry.size}};
    case data::TreeEntryKind::Conflict:
      return VcsEntry{Conflict{entry.adds, entry.removes}};
  }
  // Reached only by a kind outside the three enumerators; the blob then carries no size to bound
  // its fetch.
  return VcsEntry{Blob{entry.oid}};
}

// Points into `value`, so it dangles once the backing is reassigned; an `IgnoredVcs` answers even
// when `local` is set.
const VcsEntry* InodeBacking::vcs_entry() const {
  if (const auto* v = std::get_if<Vcs>(&value)) return &v->entry;
  if (const auto* v = std::get_if<IgnoredVcs>(&value)) return &v->entry;
  return nullptr;
}

InodeKind kind_of(const data::TreeListingEntry& entry) {
  switch (entry.file_type) {
    case data::TreeFileType::Directory:
      return InodeKind::Directory;
    case data::TreeFileType::Symlink:
      return InodeKind::Symlink;
    case data::TreeFileType::Regular:
      return InodeKind::File;
  }
  return InodeKind::File;
}

InodeBacking tree_backing(const client::Oid& tree) {
  return InodeBacking{InodeBacking::Vcs{VcsEntry{VcsEntry::Tree{tree}}}};
}

}  // namespace tulv::inode
