#pragma once

// The ignore trackers of one data layer, one per (organisation, repository), with the global
// rules they share; and the data layer's ignore entry points: probing a directory's ignore
// files, asking whether a path is ignored, forgetting a repository's rules.
//
// Thread-safety: every member may be called from any thread. The map lock is held for single
// map steps only, never while reading files or matching. Lifetime: owned by the data layer;
// trackers handed out stay valid after they leave the map.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "data/ignore/ignore_matcher.h"
#include "data/ignore/ignore_tracker.h"
#include "data/repo_key.h"

namespace tulv::data {

// Reads one ignore file of a directory, by its repository-relative path (".gitignore" at the
// root, "src/.tulvignore" below). Nothing when the directory's listing holds no blob of that
// name (absent, a tree or a conflict: only a blob is a source of rules); otherwise the whole
// content or the read error in its debug form. The data layer supplies it from the directory's
// listing and its blob reads.
using IgnoreFileReader = std::function<std::expected<std::optional<std::string>, std::string>(
    std::string_view org, std::string_view repo, std::string_view path)>;

class IgnoreTrackers {
 public:
  // `global_rules` is null when there are no global rules.
  explicit IgnoreTrackers(std::shared_ptr<const IgnoreMatcher> global_rules);

  // Compiles the configured rules text when there is one and reports the outcome at INFO
  // ("compiled global tulvignore matcher", `rule_count`, `enabled`).
  static std::shared_ptr<const IgnoreMatcher> load_global_rules(
      std::optional<std::string_view> rules_text);

  const std::shared_ptr<const IgnoreMatcher>& global_rules() const { return global_rules_; }

  // The repository's tracker, made (empty, sharing the global rules) when there is none.
  std::shared_ptr<IgnoreTracker> get_or_create_ignore_tracker(std::string_view org,
                                                              std::string_view repo);
  // The repository's tracker, or null.
  std::shared_ptr<IgnoreTracker> find_ignore_tracker(std::string_view org,
                                                     std::string_view repo) const;
  // Forgets the repository's tracker: the next probe starts afresh and reads every file again.
  void clear_ignore_tracker(std::string_view org, std::string_view repo);

  // Reads the ".gitignore" and then the ".tulvignore" of directory `dir_path` (repository-
  // relative, empty for the root) once per tracker, and keeps their rules as one matcher. An
  // unreadable file is skipped with a WARN and leaves the directory unprobed so that the next
  // probe tries again; a file that is not UTF-8 is skipped with a WARN for good.
  void probe_ignore_files(std::string_view org, std::string_view repo, std::string_view dir_path,
                          const IgnoreFileReader& read_file);

  // Whether `path` (repository-relative) is ignored. False for a repository never probed.
  bool is_ignored(std::string_view org, std::string_view repo, std::string_view path,
                  bool is_dir) const;

 private:
  const std::shared_ptr<const IgnoreMatcher> global_rules_;
  mutable std::shared_mutex mu_;
  // Searched by `RepoKeyRef`: the inode layer asks on every lookup, with borrowed names.
  std::unordered_map<RepoKey, std::shared_ptr<IgnoreTracker>, RepoKeyHash, RepoKeyEq>
      trackers_;  // guarded by mu_
};

// The rules of one directory's ignore text (".gitignore", "\n", ".tulvignore"): lines end at
// "\n" and lose one trailing "\r"; refused lines are left out silently. Null when the matcher
// cannot be built.
std::shared_ptr<const IgnoreMatcher> compile_dir_ignore(std::string_view dir_path,
                                                        std::string_view rules_text);

}  // namespace tulv::data
