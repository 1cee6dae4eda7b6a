#pragma once

// What a write was built on at one path it changes (see "The other-writers protocol" in
// docs/ARCHITECTURE.md): sent over a path that other writers' operations marked only while the
// change still holds it there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/ids.h"
#include "data/cache/tree_listing.h"

namespace tulv::inode {

// The entry shown at the path (none: the path was absent), by kind and id, and by mode where
// `mode` is set.
struct ShownAtPath {
  struct Entry {
    data::TreeEntryKind kind = data::TreeEntryKind::Blob;
    // None: any id (a mode change sends the mode alone, and the service keeps the bytes).
    std::optional<client::Oid> oid;
    std::optional<std::uint32_t> mode;
  };
  std::string path;
  std::optional<Entry> entry;
  // The files earlier tries of this write left at `path` if they landed (their answers were
  // lost): built on too, as the content went on from each.
  std::vector<client::Oid> lost_tries = {};

  // The entry a listing showed at `path` (none: absent), mode included.
  static ShownAtPath listed(std::string path, const std::optional<data::TreeListingEntry>& at);
  // Whether `held`, what a tree holds at the path (none: nothing), is what was shown.
  bool holds(const std::optional<data::TreeListingEntry>& held) const;
};

}  // namespace tulv::inode
