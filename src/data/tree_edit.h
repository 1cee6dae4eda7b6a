#pragma once

// One entry of a directory as a write of this instance changed it, for working out the
// directory's new listing from the one before.

#include <optional>
#include <string>

#include "data/cache/tree_listing.h"

namespace tulv::data {

struct TreeEdit {
  std::string name;
  // What the directory now holds under `name`; none when the name went.
  std::optional<TreeListingEntry> entry;
};

// A directory's tree as a write of this instance made it, and the tree it was made from (none
// for a directory the write made).
struct DerivedTree {
  std::optional<client::Oid> from;
  client::Oid tree;
};

}  // namespace tulv::data
