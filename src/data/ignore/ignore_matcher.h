#pragma once

// A compiled set of ignore rules rooted at one directory, and the builder that compiles it.
//
// A matcher's root is an absolute directory text ending in "/" ("/tulv/" for a repository root,
// "/tulv/src/" for its directory src). Paths are asked about by their full text under the same
// prefix ("/tulv/src/a.o"); the rules apply to the part below the root, as the rules of an
// ignore file apply below the directory that holds it. The last matching rule decides.
//
// Immutable once built: share it freely between threads (by `std::shared_ptr<const ...>`).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data/ignore/ignore_rule.h"

namespace tulv::data {

// The answer of one matcher about one path.
enum class IgnoreDecision {
  kNone,       // no rule matched
  kIgnore,     // the deciding rule is an ignore rule
  kWhitelist,  // the deciding rule is a "!" rule
};

class IgnoreMatcher {
 public:
  struct Match {
    IgnoreDecision decision = IgnoreDecision::kNone;
    // The deciding rule; null for kNone. Points into the matcher.
    const IgnoreRule* rule = nullptr;
  };

  const std::string& root() const { return root_; }
  // Ignore rules plus whitelist rules; blank and comment lines are not rules.
  std::uint64_t rule_count() const { return rules_.size(); }
  const std::vector<IgnoreRule>& rules() const { return rules_; }

  // The last rule matching `path` itself, a path relative to the root ("src/a.o"). The empty
  // path (the root itself) matches nothing: a directory's rules are about what lies below it.
  Match match_relative(std::string_view path, bool is_dir) const;

  // Decides about `candidate`, a full path text under the root ("/tulv/src/a.o"): the path
  // itself first, then each of its parents below the root, nearest first and each as a
  // directory. The first of these that any rule matches decides. A candidate outside the root
  // gets no decision.
  Match match_path_or_any_parent(std::string_view candidate, bool is_dir) const;

 private:
  friend class IgnoreMatcherBuilder;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index =
      std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>>;

  std::string root_;
  std::vector<IgnoreRule> rules_;
  // Rules without any special character are found by lookup rather than by testing each one:
  // literal basenames by the path's last component, literal paths by the whole path. Values
  // are rule indices in ascending order.
  Index literal_names_;
  Index literal_paths_;
  // Every other rule that can match at all is tested, but only when the path ends in the byte
  // its pattern ends in: `by_last_byte_[by_last_byte_start_[b] .. by_last_byte_start_[b + 1])`
  // are the rules ending in byte b, `any_last_byte_` those ending in a glob; ascending.
  std::vector<std::uint32_t> by_last_byte_;
  std::vector<std::uint32_t> by_last_byte_start_;
  std::vector<std::uint32_t> any_last_byte_;
  // Per rule: bytes a path must contain to match (see GlobFilter).
  std::vector<std::uint64_t> required_;
};

// Collects rule lines for one matcher. Not thread-safe; used by one task at a time.
class IgnoreMatcherBuilder {
 public:
  explicit IgnoreMatcherBuilder(std::string root);

  // Adds one line (without its line end). Blank and comment lines add no rule. A refused line
  // (see ignore_rule.h) adds nothing and still counts for the line numbers of later rules.
  std::expected<void, IgnoreRuleError> add_line(std::string_view line);

  // Compiles the rules added so far. Fails only for a root that is not an absolute directory
  // text ending in "/".
  std::expected<IgnoreMatcher, IgnoreRuleError> build() &&;

 private:
  std::string root_;
  std::vector<IgnoreRule> rules_;
  std::uint32_t lines_ = 0;
};

}  // namespace tulv::data
