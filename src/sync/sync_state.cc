/*
 * Keeps one numbered mark per repository in a map under a single mutex, so that a finished reset
 * clears only a mark made before it began.
 */
#include "sync/sync_state.h"

namespace tulv::sync {

std::uint64_t SyncState::mark_reset_pending(std::string_view org, std::string_view repo) {
  std::lock_guard lock(mu_);
  const std::uint64_t mark = next_++;
  // Marking again replaces the older number, so a reset that began before this call cannot clear
  // the mark.
  pending_[Key(org, repo)] = mark;
  return mark;
}

std::optional<std::uint64_t> SyncState::reset_pending(std::string_view org,
                                                      std::string_view repo) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(Key(org, repo));
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> SyncState::try_reset_pending(std::string_view org,
                                                 std::string_view repo) const {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return pending_.contains(Key(org, repo));
}

std::uint64_t SyncState::next_mark() const {
  std::lock_guard lock(mu_);
  return next_;
}

void SyncState::clear_reset_pending(std::string_view org, std::string_view repo,
                                    std::uint64_t before) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(Key(org, repo));
  // With `before` read as 5, mark 4 is erased, while a mark made during the reset got 5 or more
  // and stays.
  if (it != pending_.end() && it->second < before) pending_.erase(it);
}

}  // namespace tulv::sync
