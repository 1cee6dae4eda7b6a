#pragma once

// The global ignore rules: the rules text of the core options (by default the built-in rules),
// compiled once into one matcher rooted at the top of every repository.

#include <memory>
#include <string>
#include <string_view>

#include "data/ignore/ignore_matcher.h"

namespace tulv::data {

// Target of the ignore events of the data layer.
inline constexpr std::string_view kIgnoreLogTarget = "tulvfs_core::tulv_data";

// The root of the matcher of a repository directory: "/tulv/" for the repository root (the
// empty path) and "/tulv/{dir}/" otherwise. The global matcher uses the repository root's.
std::string ignore_root(std::string_view dir_path);

// The text paths are asked about by: "/tulv/" followed by the repository-relative path.
std::string ignore_candidate(std::string_view path);
// The same text written into `out`, whose storage is reused.
void ignore_candidate_into(std::string_view path, std::string& out);

// Adds every line of `text` to `builder`. Lines end at "\n"; a "\r" right before a "\n" goes
// with it, while a final line without "\n" keeps a trailing "\r". A refused line is logged
// (WARN "skipping malformed .tulvignore rule", naming `source`) and skipped.
void add_ignore_lines(IgnoreMatcherBuilder& builder, std::string_view text,
                      std::string_view source);

// Compiles the configured rules text followed by the guard rule "!.tulvignore", so that the
// global rules can never ignore a file named .tulvignore. Null (after a WARN) when the matcher
// cannot be built.
std::shared_ptr<const IgnoreMatcher> compile_global_ignore(std::string_view rules_text);

}  // namespace tulv::data
