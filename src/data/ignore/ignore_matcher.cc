/*
 * Compiles parsed rules into lookup tables and finds the last rule that matches a path without
 * testing each one. The builder numbers rules in the order they were added and sorts their indices
 * into hash maps for literal patterns and lists keyed by last byte for globs. A query takes the
 * best index from the maps first, then walks the glob lists downwards only while they can still
 * beat it. Parents are tried only when the path itself gets no decision.
 */
#include "data/ignore/ignore_matcher.h"

#include <utility>

#include "data/ignore/glob_match.h"

namespace tulv::data {

namespace {

IgnoreMatcher::Match decided(const IgnoreRule& rule) {
  return {rule.negated ? IgnoreDecision::kWhitelist : IgnoreDecision::kIgnore, &rule};
}

}  // namespace

IgnoreMatcher::Match IgnoreMatcher::match_relative(std::string_view path, bool is_dir) const {
  if (path.empty()) return {};
  const std::size_t slash = path.rfind('/');
  const std::string_view basename = slash == std::string_view::npos ? path : path.substr(slash + 1);

  // The highest index among the matching rules wins; -1 while none matched.
  std::int64_t best = -1;
  // Raises `best` to the highest index under `key` that applies. Directory-only rules are passed
  // over for a file: with "build" at 2 and "build/" at 5, a file named build gets 2 and a
  // directory gets 5.
  auto take_last_applicable = [&](const Index& index, std::string_view key) {
    const auto it = index.find(key);
    if (it == index.end()) return;
    for (auto i = it->second.rbegin(); i != it->second.rend(); ++i) {
      if (static_cast<std::int64_t>(*i) <= best) return;
      if (!rules_[*i].dir_only || is_dir) {
        best = *i;
        return;
      }
    }
  };
  if (!literal_names_.empty()) take_last_applicable(literal_names_, basename);
  if (!literal_paths_.empty()) take_last_applicable(literal_paths_, path);

  // The rules ending in the path's last byte and those ending in a glob, walked together from
  // the highest index down; the first that matches is the last matching one.
  const auto last = static_cast<unsigned char>(path.back());
  // Both cursors start one past the end of their ascending lists and are read through [-1], so a
  // list is used up when its cursor meets its begin.
  const std::uint32_t* a_begin = by_last_byte_.data() + by_last_byte_start_[last];
  const std::uint32_t* a = by_last_byte_.data() + by_last_byte_start_[last + 1];
  const std::uint32_t* b_begin = any_last_byte_.data();
  const std::uint32_t* b = b_begin + any_last_byte_.size();
  if (a != a_begin || b != b_begin) {
    const std::uint64_t base_bytes = glob_byte_bits(basename);
    const std::uint64_t path_bytes = slash == std::string_view::npos
                                         ? base_bytes
                                         : base_bytes | glob_byte_bits(path.substr(0, slash));
    while (a != a_begin || b != b_begin) {
      // Takes the larger of the two list tails, which keeps the merged order descending. That
      // order is what lets the loop stop at the first index not above `best`.
      const std::uint32_t i = (b == b_begin || (a != a_begin && a[-1] > b[-1])) ? *--a : *--b;
      if (static_cast<std::int64_t>(i) <= best) break;
      const IgnoreRule& rule = rules_[i];
      const std::uint64_t have = rule.basename_only ? base_bytes : path_bytes;
      // Different bytes can share a bit, so this test only rules out; a rule that passes still
      // needs the full match.
      if ((required_[i] & ~have) != 0) continue;
      if (ignore_rule_matches(rule, path, basename, is_dir)) {
        best = i;
        break;
      }
    }
  }
  if (best < 0) return {};
  return decided(rules_[static_cast<std::size_t>(best)]);
}

IgnoreMatcher::Match IgnoreMatcher::match_path_or_any_parent(std::string_view candidate,
                                                             bool is_dir) const {
  if (rules_.empty() || !candidate.starts_with(root_)) return {};
  std::string_view path = candidate.substr(root_.size());
  if (path.starts_with('/')) path.remove_prefix(1);

  Match m = match_relative(path, is_dir);
  // For "build/x/y.o" and the rule "build/", the file and "build/x" get no decision, then "build"
  // is asked as a directory and is ignored. A whitelist match on a nearer level ends the climb
  // just as an ignore does.
  while (m.decision == IgnoreDecision::kNone) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
    m = match_relative(path, /*is_dir=*/true);
  }
  return m;
}

IgnoreMatcherBuilder::IgnoreMatcherBuilder(std::string root) : root_(std::move(root)) {}

std::expected<void, IgnoreRuleError> IgnoreMatcherBuilder::add_line(std::string_view line) {
  // The counter moves before parsing, so blank, comment and refused lines are counted too.
  auto parsed = parse_ignore_line(line, ++lines_);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (*parsed) rules_.push_back(std::move(**parsed));
  return {};
}

std::expected<IgnoreMatcher, IgnoreRuleError> IgnoreMatcherBuilder::build() && {
  if (!root_.starts_with('/') || !root_.ends_with('/')) {
    return std::unexpected(IgnoreRuleError{IgnoreRuleError::Kind::kBadRoot, root_});
  }
  IgnoreMatcher m;
  m.root_ = std::move(root_);
  m.rules_ = std::move(rules_);
  m.required_.resize(m.rules_.size());
  std::vector<std::vector<std::uint32_t>> buckets(256);
  // Indices are handed out in ascending order, which leaves each list sorted as the backward walks
  // in match_relative need.
  for (std::uint32_t i = 0; i < m.rules_.size(); ++i) {
    const IgnoreRule& rule = m.rules_[i];
    if (rule.is_literal()) {
      (rule.basename_only ? m.literal_names_ : m.literal_paths_)[rule.pattern].push_back(i);
      continue;
    }
    const GlobFilter filter = glob_filter(rule.pattern);
    // A rule that can match nothing still counts and keeps its line, but is never tested.
    if (!filter.can_match) continue;
    m.required_[i] = filter.required;
    if (filter.last_byte < 0) {
      m.any_last_byte_.push_back(i);
    } else {
      buckets[static_cast<std::size_t>(filter.last_byte)].push_back(i);
    }
  }
  m.by_last_byte_start_.reserve(buckets.size() + 1);
  // Flattens the buckets into one array with 257 offsets, the last closing byte 255. With one rule
  // ending in "c" and two in "o", the starts are 0 for "c", 1 for "d" through "o" and 3 for "p";
  // an empty bucket has equal start and end.
  for (const auto& bucket : buckets) {
    m.by_last_byte_start_.push_back(static_cast<std::uint32_t>(m.by_last_byte_.size()));
    m.by_last_byte_.insert(m.by_last_byte_.end(), bucket.begin(), bucket.end());
  }
  m.by_last_byte_start_.push_back(static_cast<std::uint32_t>(m.by_last_byte_.size()));
  return m;
}

}  // namespace tulv::data
