/*
 * Converts one wire entry into its cached form, moving the name out, so the caller must not read
 * the source's name afterwards. It never yields `Kind::Conflict`, and both side lists stay empty.
 */
#include "client/tree_listing_entry.h"

#include "tulv/vcs.pb.h"

namespace tulv::client {

TreeListingEntry TreeListingEntry::from_tree_entry(vcs::TreeEntry&& entry) {
  TreeListingEntry out;
  out.name = std::move(*entry.mutable_name());
  // Switching on the number lets unnamed enum values reach the default.
  switch (static_cast<int>(entry.kind())) {
    case 2:
      out.kind = Kind::Tree;
      out.file_type = FileType::Directory;
      break;
    case 4:
      out.kind = Kind::Blob;
      out.file_type = FileType::Symlink;
      break;
    default:
      out.kind = Kind::Blob;
      out.file_type = FileType::Regular;
      break;
  }
  if (entry.has_target_oid()) {
    // The wire checks have already refused ids of any other length.
    if (auto oid = Oid::from_wire(entry.target_oid())) out.oid = *oid;
  }
  out.size = entry.size_bytes();
  out.mode = entry.mode();
  return out;
}

}  // namespace tulv::client
