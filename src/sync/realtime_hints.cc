/*
 * Merges stale paths into a bounded map; when a new path would exceed the cap, the map is emptied
 * and a flag stands in for it until take() swaps everything out.
 */
#include "sync/realtime_hints.h"

#include <algorithm>
#include <utility>

namespace tulv::sync {

void InvalidationHints::record(std::string_view path, bool recursive) {
  if (overflowed_) return;
  if (auto it = paths_.find(path); it != paths_.end()) {
    it->second = it->second || recursive;
    return;
  }
  // With a cap of 2, a third distinct path overflows; a repeated one returned above.
  if (paths_.size() >= cap_) {
    // What changed is no longer known path by path: the advance resets the whole repository.
    paths_.clear();
    overflowed_ = true;
    return;
  }
  paths_.emplace(std::string(path), recursive);
}

void InvalidationHints::note_op(std::uint64_t op_id) { max_op_id_ = std::max(max_op_id_, op_id); }

void InvalidationHints::absorb(const InvalidationHints& later) {
  if (later.overflowed_) {
    paths_.clear();
    overflowed_ = true;
  }
  // Once either side has overflowed, record returns at once and the map stays empty.
  for (const auto& [path, recursive] : later.paths_) record(path, recursive);
  note_op(later.max_op_id_);
}

InvalidationHints InvalidationHints::take() {
  InvalidationHints out(cap_);
  std::swap(out.paths_, paths_);
  std::swap(out.max_op_id_, max_op_id_);
  std::swap(out.overflowed_, overflowed_);
  return out;
}

}  // namespace tulv::sync
