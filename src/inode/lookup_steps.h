#pragma once

// What the steps of a lookup (lookup.cc, lookup_walk.cc, quick_lookup.cc) hand each other and
// keep between lookups.

#include <cstdint>
#include <memory>

#include "client/ids.h"
#include "data/cache/tree_listing.h"
#include "data/tulv_data.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

// What the listing of a directory holds under a name.
struct TulvLL::ListedLook {
  // None for a directory the service does not hold.
  std::shared_ptr<const data::TreeListing> listing;
  client::Oid tree;
  // None when the listing lacks the name.
  const data::TreeListingEntry* entry = nullptr;
  // The listing was the one the directory's record held (see `HeldListing`).
  bool held = false;
};

// What entering a repository found (see `TulvLL::lookup_in_org`), kept per repository root
// number: the state met, with the number of its write state then (a switch, a new commit or a
// fork changes it), the realtime watchers' version, the data layer's count of forgotten states,
// and the repository list it was found in.
struct TulvLL::RepoEntry {
  data::RepoState state;
  std::uint64_t seq = 0;
  std::uint64_t realtime_version = 0;
  std::uint64_t state_removals = 0;
  data::TulvData::RepoListStamp listed;
};

}  // namespace tulv::inode
