/*
 * Turns ignore rules text into one matcher rooted at "/tulv/" and builds the prefixed texts that
 * matcher is asked about. Roots and candidates must keep the same prefix, because a matcher gives
 * no decision for a candidate that does not start with its root. Lines go into the builder one at
 * a time, so a refused line costs only itself.
 */
#include "data/ignore/global_ignore.h"

#include <fmt/format.h>

#include "util/log.h"

namespace tulv::data {

std::string ignore_root(std::string_view dir_path) {
  if (dir_path.empty()) return "/tulv/";
  return fmt::format("/tulv/{}/", dir_path);
}

std::string ignore_candidate(std::string_view path) {
  std::string out;
  ignore_candidate_into(path, out);
  return out;
}

void ignore_candidate_into(std::string_view path, std::string& out) {
  out.assign("/tulv/").append(path);
}

void add_ignore_lines(IgnoreMatcherBuilder& builder, std::string_view text,
                      std::string_view source) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (auto added = builder.add_line(line); !added) {
      TULV_WARN(kIgnoreLogTarget, "skipping malformed .tulvignore rule",
                {"source", std::string(source)}, {"line", std::string(line)},
                {"err", log::debug(added.error().debug_string())});
    }
  }
}

std::shared_ptr<const IgnoreMatcher> compile_global_ignore(std::string_view rules_text) {
  IgnoreMatcherBuilder builder(ignore_root(""));
  add_ignore_lines(builder, rules_text, "tulvignore");
  // The guard has to be added last, because the highest matching rule index wins. With the single
  // rule "*" at index 0 the guard gets index 1, so "a/.tulvignore" matches both and is
  // whitelisted.
  add_ignore_lines(builder, "!.tulvignore\n", "tulvignore-guard");
  auto built = std::move(builder).build();
  if (!built) {
    TULV_WARN(kIgnoreLogTarget, "failed to compile global tulvignore; no rules active",
              {"err", log::debug(built.error().debug_string())});
    return nullptr;
  }
  return std::make_shared<const IgnoreMatcher>(std::move(*built));
}

}  // namespace tulv::data
