#pragma once

// The service's tree entries as the data layer lists and caches them.

#include <string_view>
#include <vector>

#include "client/ids.h"
#include "client/tree_listing_entry.h"
#include "data/cache/tree_listing.h"

namespace tulv::data {

// Whether `name` can stand as one path component: not empty, not "." or "..", without "/" and
// without a zero byte.
bool is_path_component(std::string_view name);

// The entries of `tree` in the service's order. An entry whose name is not a path component
// would become a path the inode layer resolves and sends back to the service, so it is dropped
// with a WARN.
TreeListing to_tree_listing(std::vector<client::TreeListingEntry> fetched, const client::Oid& tree);

}  // namespace tulv::data
