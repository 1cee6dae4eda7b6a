/*
 * Keeps, for one followed change at a time, a map from slash-trimmed path to the newest operation
 * of another writer that touched it, and answers whether a write must wait. `classify` adds marks,
 * `clear` and `clear_through` take them away, and the queries read them. Two bounds decide what
 * may still be marked: the operations already classified and those the view is known to hold.
 * Public members take the mutex and the `_locked` helpers expect it held, as `std::mutex` cannot
 * be locked twice by one thread.
 */
#include "client/unseen_ops.h"

#include <fmt/format.h>

#include <algorithm>

#include "client/op_paths.h"

namespace tulv::client {

void UnseenOps::follow(const ChangeId& change) {
  std::lock_guard lock(mu_);
  follow_locked(change);
}

void UnseenOps::follow_locked(const ChangeId& change) {
  if (change == change_) return;
  change_ = change;
  // Bounds left from the old change would make `classify` drop operations of the new one that have
  // lower ids.
  classified_through_ = 0;
  shown_through_ = 0;
  marks_.clear();
}

bool UnseenOps::classify(const ChangeId& change, std::uint64_t op_id, bool own,
                         const OpPaths& paths) {
  std::lock_guard lock(mu_);
  follow_locked(change);
  if (op_id <= classified_through_) return false;
  // Raised for our own and for already shown operations too, so a resend of either ends at the
  // check above.
  classified_through_ = op_id;
  if (own || op_id <= shown_through_) return false;
  for (const auto& [path, recursive] : paths) {
    Mark& mark = marks_[std::string(trim_slashes(path))];
    // Both parts only grow: a recursive mark of operation 5 met by a plain one of 8 becomes 8 and
    // stays recursive, so clearing 5 leaves it.
    mark.op_id = std::max(mark.op_id, op_id);
    mark.recursive = mark.recursive || recursive;
  }
  return true;
}

void UnseenOps::clear(const ChangeId& change, std::uint64_t op_id, const OpPaths& paths) {
  std::lock_guard lock(mu_);
  if (change != change_) return;
  for (const auto& [path, recursive] : paths) {
    auto it = marks_.find(trim_slashes(path));
    if (it != marks_.end() && it->second.op_id <= op_id) marks_.erase(it);
  }
}

void UnseenOps::clear_through(const ChangeId& change, std::uint64_t op_id) {
  std::lock_guard lock(mu_);
  if (change != change_) return;
  // `classify` reads this bound: after a call with 9, operation 7 arriving late is not marked.
  shown_through_ = std::max(shown_through_, op_id);
  std::erase_if(marks_, [&](const auto& entry) { return entry.second.op_id <= op_id; });
}

const std::pair<const std::string, UnseenOps::Mark>* UnseenOps::mark_for_locked(
    std::string_view raw) const {
  const std::string_view path = trim_slashes(raw);
  for (const auto& entry : marks_) {
    const auto& [marked, mark] = entry;
    // With `src` marked recursively a write to `src/a` waits; with `src/a` marked a write to `src`
    // waits, whatever the flag.
    if (marked == path || is_below(marked, path) || (mark.recursive && is_below(path, marked))) {
      // Points into `marks_`, so it may be used only while the caller holds the lock.
      return &entry;
    }
  }
  return nullptr;
}

std::optional<std::string> UnseenOps::refusal(
    const ChangeId& change, const google::protobuf::RepeatedPtrField<vcs::Op>& ops) const {
  std::vector<std::string_view> paths;
  for (const vcs::Op& op : ops) append_op_paths(op, paths);
  std::lock_guard lock(mu_);
  if (marks_.empty() || change != change_) return std::nullopt;
  for (std::string_view path : paths) {
    if (const auto* found = mark_for_locked(path)) {
      return fmt::format("another writer's operation {} on '{}' is not shown here yet",
                         found->second.op_id, found->first);
    }
  }
  return std::nullopt;
}

bool UnseenOps::marks(const ChangeId& change, std::string_view path) const {
  std::lock_guard lock(mu_);
  return change == change_ && mark_for_locked(path) != nullptr;
}

bool UnseenOps::marked(const ChangeId& change, std::uint64_t op_id, const OpPaths& paths) const {
  std::lock_guard lock(mu_);
  if (change != change_) return false;
  return std::ranges::any_of(paths, [&](const auto& path) {
    // Looks up the exact path only; a recursive mark on a directory above does not count here,
    // unlike in `mark_for_locked`.
    auto mark = marks_.find(trim_slashes(path.first));
    return mark != marks_.end() && mark->second.op_id >= op_id;
  });
}

bool UnseenOps::marked_through(const ChangeId& change, std::uint64_t op_id) const {
  std::lock_guard lock(mu_);
  if (change != change_) return false;
  return std::ranges::any_of(marks_, [&](const auto& mark) { return mark.second.op_id <= op_id; });
}

bool UnseenOps::follows(const ChangeId& change) const {
  std::lock_guard lock(mu_);
  return change_ == change;
}

bool UnseenOps::empty() const {
  std::lock_guard lock(mu_);
  return marks_.empty();
}

std::uint64_t UnseenOps::classified_through() const {
  std::lock_guard lock(mu_);
  return classified_through_;
}

}  // namespace tulv::client
