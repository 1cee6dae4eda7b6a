#include "data/ignore/ignore_tracker.h"

#include <mutex>
#include <utility>

#include "data/ignore/global_ignore.h"

namespace tulv::data {

namespace {

// Ignore or whitelist ends the question; no decision passes it on.
std::optional<bool> verdict(const IgnoreMatcher::Match& m) {
  switch (m.decision) {
    case IgnoreDecision::kIgnore:
      return true;
    case IgnoreDecision::kWhitelist:
      return false;
    case IgnoreDecision::kNone:
      break;
  }
  return std::nullopt;
}

}  // namespace

IgnoreTracker::IgnoreTracker(std::shared_ptr<const IgnoreMatcher> global_rules)
    : global_rules_(std::move(global_rules)) {}

bool IgnoreTracker::is_ignored(std::string_view path, bool is_dir) const {
  // Asked for every entry the inode layer touches: the candidate text reuses this thread's
  // buffer rather than allocating each time.
  thread_local std::string candidate;
  ignore_candidate_into(path, candidate);
  if (has_dir_rules_.load(std::memory_order_acquire)) {
    std::shared_lock lock(mu_);
    if (!dir_rules_.empty()) {
      // Ancestors from the nearest directory up to the repository root (the empty path).
      std::string_view dir = path;
      for (;;) {
        const std::size_t slash = dir.rfind('/');
        dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
        if (const auto it = dir_rules_.find(dir); it != dir_rules_.end()) {
          if (auto v = verdict(it->second->match_path_or_any_parent(candidate, is_dir))) return *v;
        }
        if (dir.empty()) break;
      }
    }
  }
  if (global_rules_) {
    if (auto v = verdict(global_rules_->match_path_or_any_parent(candidate, is_dir))) return *v;
  }
  return false;
}

bool IgnoreTracker::is_probed(std::string_view dir_path) const {
  std::shared_lock lock(mu_);
  return probed_dirs_.contains(dir_path);
}

void IgnoreTracker::finish_probe(const std::string& dir_path,
                                 std::shared_ptr<const IgnoreMatcher> rules, bool complete) {
  std::unique_lock lock(mu_);
  if (probed_dirs_.contains(dir_path)) return;
  if (rules) {
    has_dir_rules_.store(true, std::memory_order_release);
    dir_rules_.insert_or_assign(dir_path, std::move(rules));
  } else if (complete) {
    dir_rules_.erase(dir_path);
  }
  if (complete) probed_dirs_.insert(dir_path);
}

std::shared_ptr<const IgnoreMatcher> IgnoreTracker::dir_rules(std::string_view dir_path) const {
  std::shared_lock lock(mu_);
  const auto it = dir_rules_.find(dir_path);
  return it == dir_rules_.end() ? nullptr : it->second;
}

}  // namespace tulv::data
