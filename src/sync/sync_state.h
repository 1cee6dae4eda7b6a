#pragma once

// `SyncState`: what the change operations remember between calls. Today that is one mark per
// repository whose local view still shows the change it left: a switch of the write target
// succeeded but the reset of the inodes beneath the repository failed. The next change,
// bookmark or file operation on that repository resets before it reads (see `run_pending_reset`).
//
// Thread-safety: every method may be called from any thread; the marks are guarded by `mu_`,
// which is held for no I/O and taken after no other lock.
// Lifetime: owned by the path layer beside its `TulvLL`, for as long as that lives.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tulv::sync {

class SyncState {
 public:
  SyncState() = default;
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;

  // Marks the repository's view as stale; returns the mark's number (numbers only grow).
  std::uint64_t mark_reset_pending(std::string_view org, std::string_view repo);
  // The repository's mark, when it has one.
  std::optional<std::uint64_t> reset_pending(std::string_view org, std::string_view repo) const;
  // Whether the repository has a mark, for a caller that must never wait: nullopt when the lock
  // is held now.
  std::optional<bool> try_reset_pending(std::string_view org, std::string_view repo) const;
  // The number the next mark will get. A reset that starts after reading it covers every mark
  // numbered below it: it resets to the write target as it stands then or later.
  std::uint64_t next_mark() const;
  // Drops the repository's mark when it is numbered below `before` (the `next_mark` read before
  // a reset that succeeded); a mark made meanwhile stays for the next operation.
  void clear_reset_pending(std::string_view org, std::string_view repo, std::uint64_t before);

 private:
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mu_;
  std::map<Key, std::uint64_t, std::less<>> pending_;  // guarded by mu_
  std::uint64_t next_ = 1;                             // guarded by mu_
};

}  // namespace tulv::sync
