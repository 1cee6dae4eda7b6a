#pragma once

// What the reads that never wait (`TulvLL::peek_lookup`, `peek_listing`) are given and answer,
// and what they keep between calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ids.h"
#include "inode/inode_record.h"

namespace tulv::inode {

// Where a directory met on a walk from the root lies: its organisation and repository, and its
// path inside the repository ("" for the repository root). Unused above repositories.
struct PeekPlace {
  std::string_view org;
  std::string_view repo;
  std::string_view dir;
};

// A child as `lookup` would find it.
struct ChildPeek {
  InodeAttr attr;
  // The blob a service file or link reads as, when nothing of this instance stands in for it.
  std::optional<client::Oid> blob;
  // The tree a service directory lists, found with its record or from its parent's listing.
  std::optional<client::Oid> tree;
};

// One entry of a directory as `opendir` would list it. The name views memory that the
// `PeekedListing` holding it keeps alive.
struct ListedName {
  std::string_view name;
  InodeKind kind = InodeKind::File;
};

// A directory's entries as `peek_listing` found them. The names view the cached listing itself
// (or, at the root, a copy of the organisations' names), which `owner` holds: a listing's names
// are copied once on their way out, into the caller's result, and never before. The views live
// as long as this value (or a copy of `owner`); a moved-from value's views are the new one's.
struct PeekedListing {
  std::shared_ptr<const void> owner;
  std::vector<ListedName> entries;
};

// A tree whose every name a peek found numbered, with the count of pair removals begun then
// (see `InodeTable::settled_pair_removals`).
struct NumberedListing {
  client::Oid tree;
  std::uint64_t removals = 0;
};

}  // namespace tulv::inode
