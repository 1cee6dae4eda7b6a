// Feeds arbitrary rule texts and paths to the ignore-rule parser, matcher and tracker.
//
// Input: one flag byte, then a rules text, a NUL byte, and paths one per line (a path ending in
// "/" is asked about as a directory). Flag bit 0 puts the built-in rules in front of the global
// text. Besides running clean under the sanitizers, every answer is checked against a plain
// last-to-first scan of the rules, and a fully escaped text must match itself as a glob.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/default_ignore_rules.h"
#include "data/ignore/glob_match.h"
#include "data/ignore/global_ignore.h"
#include "data/ignore/ignore_matcher.h"
#include "data/ignore/ignore_rule.h"
#include "data/ignore/ignore_trackers.h"

namespace {

using tulv::data::IgnoreMatcher;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// The rule that decides, found the slow way.
const tulv::data::IgnoreRule* last_match(const IgnoreMatcher& m, std::string_view path,
                                         bool is_dir) {
  if (path.empty()) return nullptr;
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto& rules = m.rules();
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (tulv::data::ignore_rule_matches(*it, path, base, is_dir)) return &*it;
  }
  return nullptr;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool with_defaults = (data[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nul = input.find('\0');
  const std::string_view rules = input.substr(0, nul);
  const std::string_view paths = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  std::string global_text(with_defaults ? tulv::data::default_ignore_rules() : "");
  global_text.append(rules);
  const auto global = tulv::data::compile_global_ignore(global_text);
  const auto dir = tulv::data::compile_dir_ignore("d", rules);
  check(global != nullptr && dir != nullptr);

  tulv::data::IgnoreTrackers trackers(global);
  const tulv::data::IgnoreFileReader reader =
      [&](std::string_view, std::string_view,
          std::string_view path) -> std::expected<std::optional<std::string>, std::string> {
    if (path == "d/.gitignore") return std::string(rules);
    if (path == ".tulvignore") return std::string(rules);
    return std::nullopt;
  };
  trackers.probe_ignore_files("o", "r", "", reader);
  trackers.probe_ignore_files("o", "r", "d", reader);

  for (std::string_view path : split_lines(paths)) {
    const bool is_dir = path.ends_with('/');
    if (is_dir) path.remove_suffix(1);
    for (const IgnoreMatcher* m : {global.get(), dir.get()}) {
      check(m->match_relative(path, is_dir).rule == last_match(*m, path, is_dir));
    }
    (void)trackers.is_ignored("o", "r", path, is_dir);
    (void)trackers.is_ignored("o", "r", std::string("d/").append(path), is_dir);

    std::string escaped;
    for (const char c : path) escaped.append({'\\', c});
    check(tulv::data::glob_match(escaped, path, tulv::data::GlobMode::kPath));
    check(tulv::data::glob_match(escaped, path, tulv::data::GlobMode::kAnyByte));
  }
  return 0;
}
