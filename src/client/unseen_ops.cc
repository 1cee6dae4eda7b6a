#include "client/unseen_ops.h"

#include <fmt/format.h>

namespace tulv::client {

namespace {

std::string_view trimmed(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Whether `inner` lies strictly below the directory `outer`.
bool below(std::string_view inner, std::string_view outer) {
  return outer.empty() ||
         (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

void paths_of(const vcs::Op& op, std::vector<std::string_view>& out) {
  switch (op.op_case()) {
    case vcs::Op::kCreateFile:
      out.push_back(op.create_file().path());
      break;
    case vcs::Op::kModifyFile:
      out.push_back(op.modify_file().path());
      break;
    case vcs::Op::kDeletePath:
      out.push_back(op.delete_path().path());
      break;
    case vcs::Op::kMovePath:
      out.push_back(op.move_path().from_path());
      out.push_back(op.move_path().to_path());
      break;
    case vcs::Op::kSetMode:
      out.push_back(op.set_mode().path());
      break;
    case vcs::Op::kSetSymlink:
      out.push_back(op.set_symlink().path());
      break;
    case vcs::Op::OP_NOT_SET:
      break;
  }
}

}  // namespace

void UnseenOps::follow(const ChangeId& change) {
  std::lock_guard lock(mu_);
  follow_locked(change);
}

void UnseenOps::follow_locked(const ChangeId& change) {
  if (change == change_) return;
  change_ = change;
  classified_through_ = 0;
  marks_.clear();
}

bool UnseenOps::classify(const ChangeId& change, std::uint64_t op_id, bool own,
                         const OpPaths& paths) {
  std::lock_guard lock(mu_);
  follow_locked(change);
  if (op_id <= classified_through_) return false;
  classified_through_ = op_id;
  if (own) return false;
  for (const auto& [path, recursive] : paths) {
    Mark& mark = marks_[std::string(trimmed(path))];
    mark.op_id = std::max(mark.op_id, op_id);
    mark.recursive = mark.recursive || recursive;
  }
  return true;
}

void UnseenOps::clear(std::uint64_t op_id, const OpPaths& paths) {
  std::lock_guard lock(mu_);
  for (const auto& [path, recursive] : paths) {
    auto it = marks_.find(trimmed(path));
    if (it != marks_.end() && it->second.op_id <= op_id) marks_.erase(it);
  }
}

void UnseenOps::clear_through(std::uint64_t op_id) {
  std::lock_guard lock(mu_);
  std::erase_if(marks_, [&](const auto& entry) { return entry.second.op_id <= op_id; });
}

const std::pair<const std::string, UnseenOps::Mark>* UnseenOps::mark_for_locked(
    std::string_view raw) const {
  const std::string_view path = trimmed(raw);
  for (const auto& entry : marks_) {
    const auto& [marked, mark] = entry;
    if (marked == path || below(marked, path) || (mark.recursive && below(path, marked))) {
      return &entry;
    }
  }
  return nullptr;
}

std::optional<std::string> UnseenOps::refusal(
    const ChangeId& change, const google::protobuf::RepeatedPtrField<vcs::Op>& ops) const {
  std::vector<std::string_view> paths;
  for (const vcs::Op& op : ops) paths_of(op, paths);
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
