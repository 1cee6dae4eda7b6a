#pragma once

// The walk of a path inside a repository down through the listings of its trees, for the
// callers that look an entry up by path in a given root tree rather than through the records
// of the inode table (those walk with `TulvLL::lookup`).

#include <expected>
#include <optional>
#include <string_view>

#include "client/ids.h"
#include "data/cache/tree_listing.h"
#include "data/data_error.h"

namespace tulv::data {

class TulvData;

// The entry at `path` (names joined by "/"; empty names are passed over) below the tree `root`:
// none where a name on the way is missing or names no directory. The root itself has no entry.
std::expected<std::optional<TreeListingEntry>, DataError> entry_at_path(TulvData& data,
                                                                        std::string_view org,
                                                                        std::string_view repo,
                                                                        const client::Oid& root,
                                                                        std::string_view path);

// The tree of the directory at `path` below `root` (`root` itself for an empty path): none where
// a name on the way is missing or names no directory.
std::expected<std::optional<client::Oid>, DataError> dir_tree_at_path(TulvData& data,
                                                                      std::string_view org,
                                                                      std::string_view repo,
                                                                      const client::Oid& root,
                                                                      std::string_view path);

}  // namespace tulv::data
