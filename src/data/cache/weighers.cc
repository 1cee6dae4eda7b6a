/*
 * Sums a listing's weight entry by entry: a conflict with a 5-byte name, two adds and one remove
 * weighs 128 + 5 + 60 = 193.
 */
#include "data/cache/weighers.h"

namespace tulv::data {

std::uint64_t tree_cache_weigher(const TreeListing& listing) {
  constexpr std::uint64_t kEntryBytes = 128;
  constexpr std::uint64_t kOidBytes = 20;
  std::uint64_t total = 0;
  for (const auto& e : listing) {
    std::uint64_t ids = e.kind == TreeEntryKind::Conflict ? e.adds.size() + e.removes.size() : 1;
    total += kEntryBytes + e.name.size() + kOidBytes * ids;
  }
  return total;
}

}  // namespace tulv::data
