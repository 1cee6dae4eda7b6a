#include "data/ignore/ignore_matcher.h"

#include <utility>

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
  take_last_applicable(literal_names_, basename);
  take_last_applicable(literal_paths_, path);
  for (auto i = scanned_.rbegin(); i != scanned_.rend(); ++i) {
    if (static_cast<std::int64_t>(*i) <= best) break;
    if (ignore_rule_matches(rules_[*i], path, basename, is_dir)) {
      best = *i;
      break;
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
  for (std::uint32_t i = 0; i < m.rules_.size(); ++i) {
    const IgnoreRule& rule = m.rules_[i];
    if (!rule.is_literal()) {
      m.scanned_.push_back(i);
    } else if (rule.basename_only) {
      m.literal_names_[rule.pattern].push_back(i);
    } else {
      m.literal_paths_[rule.pattern].push_back(i);
    }
  }
  return m;
}

}  // namespace tulv::data
