#pragma once

// One tree listing as the "trees" cache holds it: the entries of a directory at a tree id.
// Plain values; a cached listing is shared immutable (`std::shared_ptr<const TreeListing>`).

#include <cstdint>
#include <string>
#include <vector>

#include "client/ids.h"

namespace tulv::data {

enum class TreeEntryKind : std::uint8_t { Tree = 0, Blob = 1, Conflict = 2 };
enum class TreeFileType : std::uint8_t { Regular = 0, Directory = 1, Symlink = 2 };

struct TreeListingEntry {
  std::string name;  // its length is counted in bytes
  TreeEntryKind kind = TreeEntryKind::Blob;
  client::Oid oid;         // the tree's id for a tree, the blob's id for a blob
  std::uint64_t size = 0;  // bytes
  std::uint32_t mode = 0;  // the git mode written as a decimal number, such as 100644
  TreeFileType file_type = TreeFileType::Regular;
  std::vector<client::Oid> adds;     // a conflict's added sides
  std::vector<client::Oid> removes;  // a conflict's removed sides

  friend bool operator==(const TreeListingEntry&, const TreeListingEntry&) = default;
};

using TreeListing = std::vector<TreeListingEntry>;

}  // namespace tulv::data
