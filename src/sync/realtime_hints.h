#pragma once

// `InvalidationHints`: the paths that operations on a watched change made stale, recorded by the
// change-operation watcher between two commit advances and drained by the evolution-log watcher.
//
// Keys are the paths exactly as the service sent them, in byte order; a value is the OR of every
// recursive flag recorded for its path. The map is bounded: past `cap` distinct paths it keeps
// none and remembers only that it overflowed, which makes the next advance a full reset.
//
// A plain value; the realtime map guards each entry's hints with the entry's lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tulv::sync {

inline constexpr std::size_t kDefaultHintCap = 4096;

class InvalidationHints {
 public:
  explicit InvalidationHints(std::size_t cap = kDefaultHintCap) : cap_(cap) {}

  // One invalidation of the operation `op_id`.
  void record(std::string_view path, bool recursive);
  // The operation's id, also for an operation without invalidations.
  void note_op(std::uint64_t op_id);

  const std::map<std::string, bool, std::less<>>& paths() const { return paths_; }
  bool overflowed() const { return overflowed_; }
  // The highest operation id recorded since the last drain; 0 when none.
  std::uint64_t max_op_id() const { return max_op_id_; }
  bool empty() const { return paths_.empty() && !overflowed_; }

  // What changed is not known path by path: as if past the cap.
  void forget_paths() {
    paths_.clear();
    overflowed_ = true;
  }

  // Adds what `later` recorded, as if recorded here after what this holds.
  void absorb(const InvalidationHints& later);

  // Hands everything recorded to the caller and starts over, keeping the cap.
  InvalidationHints take();

 private:
  std::size_t cap_;
  std::map<std::string, bool, std::less<>> paths_;
  std::uint64_t max_op_id_ = 0;
  bool overflowed_ = false;
};

}  // namespace tulv::sync
