#pragma once

// The ignore state of one repository: the compiled rules of each of its directories that has
// ignore files, the directories already probed, and a share of the global rules.
//
// Thread-safety: every member may be called from any thread. One reader-writer lock guards the
// directory maps; it is held only for map steps and for matching, which does no I/O and calls
// nothing outside this file. Lifetime: shared by handle; a caller that holds a handle may keep
// using it after the tracker left the registry (its answers are then simply no longer seen).

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "data/ignore/ignore_matcher.h"

namespace tulv::data {

class IgnoreTracker {
 public:
  explicit IgnoreTracker(std::shared_ptr<const IgnoreMatcher> global_rules);

  // Whether the repository-relative `path` is ignored. The matchers of its ancestor
  // directories are asked from the nearest to the repository root, then the global rules; the
  // first that decides wins. Each matcher tests the path itself, then each of its parents as a
  // directory (see IgnoreMatcher::match_path_or_any_parent).
  bool is_ignored(std::string_view path, bool is_dir) const;

  bool is_probed(std::string_view dir_path) const;

  // Records the outcome of a probe of `dir_path`. A complete probe (every ignore file present
  // was read) marks the directory probed; an incomplete one leaves it unprobed so that the next
  // probe reads the files again, and keeps its partial rules only until then. Once a directory
  // is probed its matcher is final: a later result for it is dropped. A null `rules` means the
  // directory has no rules.
  void finish_probe(const std::string& dir_path, std::shared_ptr<const IgnoreMatcher> rules,
                    bool complete);

  // The matcher of `dir_path`, or null.
  std::shared_ptr<const IgnoreMatcher> dir_rules(std::string_view dir_path) const;
  const std::shared_ptr<const IgnoreMatcher>& global_rules() const { return global_rules_; }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::shared_mutex mu_;
  // Whether `dir_rules_` may hold a matcher: most repositories have no ignore files, and their
  // questions then skip the lock. Set under mu_ before the first matcher is inserted, never
  // cleared (a stale true only costs the lock).
  std::atomic<bool> has_dir_rules_{false};
  std::unordered_map<std::string, std::shared_ptr<const IgnoreMatcher>, StringHash,
                     std::equal_to<>>
      dir_rules_;                                                             // guarded by mu_
  std::unordered_set<std::string, StringHash, std::equal_to<>> probed_dirs_;  // guarded by mu_
  const std::shared_ptr<const IgnoreMatcher> global_rules_;
};

}  // namespace tulv::data
