#pragma once

// The weighers of the caches: an entry's weight is its payload size in bytes, so capacities
// bound cached bytes rather than entry counts. The key never counts.

#include <cstdint>
#include <string>

#include "data/cache/tree_listing.h"

namespace tulv::data {

// The value's length in bytes; an empty buffer weighs 0.
inline std::uint64_t byte_len_weigher(const std::string& value) { return value.size(); }

// Per entry: 128 (the fixed part of an entry) + the name's byte length + 20 per object id the
// entry carries (one for a tree or blob; adds + removes for a conflict). Walks the listing once
// and allocates nothing.
std::uint64_t tree_cache_weigher(const TreeListing& listing);

}  // namespace tulv::data
