#pragma once

// The ignore trackers of one data layer, one per (organisation, repository), with the global
// rules they share; and the data layer's ignore entry points: probing a directory's ignore
// files, asking whether a path is ignored, forgetting a repository's rules.
//
// Thread-safety: every member may be called from any thread. The map lock is held for single
// map steps only, never while reading files or matching; a repeated probe or question from the
// same thread, with no tracker removed since, takes no map lock at all (see `generation_`).
// Lifetime: owned by the data layer; trackers handed out stay valid after they leave the map,
// and each thread keeps a share of the last tracker it used until it uses another.

#include <atomic>
#include <cstdint>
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
  // A tracker found in the map with the generation it was found under.
  struct Found {
    std::shared_ptr<IgnoreTracker> tracker;
    std::uint64_t generation = 0;
  };
  Found find(std::string_view org, std::string_view repo) const;
  // The tracker this thread last found for (org, repo), when no tracker left the map since;
  // otherwise null. With `probed_dir`: whether this thread saw that directory probed then.
  IgnoreTracker* remembered(std::string_view org, std::string_view repo,
                            const std::string_view* probed_dir = nullptr) const;
  void remember(std::string_view org, std::string_view repo, const Found& found) const;
  void remember_probed(std::string_view dir_path) const;

  // Tells this object apart from any other in the per-thread memory, even one made later at the
  // same address.
  const std::uint64_t instance_;
  const std::shared_ptr<const IgnoreMatcher> global_rules_;
  mutable std::shared_mutex mu_;
  // Bumped by every removal of a tracker, under mu_ (exclusive). What a thread remembers of the
  // map (a tracker, a probed directory of it: probing never unmarks) holds only while this is
  // unchanged, so a repeated probe or question skips both map locks.
  std::atomic<std::uint64_t> generation_{0};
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
