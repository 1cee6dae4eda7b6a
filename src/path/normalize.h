#pragma once

// Lexical rules for the absolute path texts the file methods take: normalisation into a list of
// names, the path join used to build texts, and the split into parent text and last name.
// Hand-written because the rules differ from the standard library's on "..", "." and a trailing
// "/". Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "path/path_error.h"

namespace tulv::path {

// The longest name a path may hold, in bytes: as long as a link's target may be. A longer name
// could be created but never listed again (its directory's listing would outgrow what the service
// answers), so it is refused before anything is looked up or sent.
inline constexpr std::uint64_t kMaxNameBytes = 4096;
// The most names a path may hold once normalised. Looking a name up costs in proportion to its
// depth, so a deeper path would make every call on it, and a recursive one on its tree, tie up a
// thread for a long time; every method refuses it alike.
inline constexpr std::size_t kMaxPathDepth = 256;

// Names in order, none empty, ".", ".." or holding "/". Empty for the root.
using ComponentList = std::vector<std::string>;

// Splits `path` at "/", drops empty and "." pieces and applies each ".." to the names before it.
// Fails when the text is not absolute, when ".." would leave the root, when a name is not valid
// UTF-8 or longer than `kMaxNameBytes` (`NameTooLong`), or when more than `kMaxPathDepth` names
// remain ("path too deep: {} > {} names"). The first error ends the walk; names past the limit
// are only counted, so what a text of millions of names costs is one scan of its bytes.
std::expected<ComponentList, PathError> normalize_absolute(std::string_view path);

// The refusal of a path of `depth` names, or nothing when it is within `kMaxPathDepth`.
std::optional<PathError> depth_refused(std::size_t depth);

// As `normalize_absolute`, except that ".." at the root is ignored, and neither a name's length
// nor the depth is limited: the result is only text, the names joined after "/" each, or "/".
std::expected<std::string, PathError> normalize_lenient(std::string_view path);

// `b` when it begins with "/"; otherwise `a`, a "/" unless `a` is empty or already ends in one,
// then `b`. So an empty `b` gives a non-empty `a` a trailing "/".
std::string join_path(std::string_view a, std::string_view b);

// A path cut before its last name. Both are slices of the text given to `split_parent`.
struct ParentSplit {
  std::string_view parent;
  std::string_view name;
};

// The parent text and last name of `path`, before anything is looked up. Unlike normalisation it
// keeps ".." pieces (so "/a/.." has no name rather than the parent "/"), keeps a "." that begins
// a relative text, and does not require the text to be absolute: a relative parent fails later,
// when it is resolved. Trailing "/" and "." pieces are cut from the parent, the root "/" stays.
// A last name longer than `kMaxNameBytes` is refused (`NameTooLong`).
std::expected<ParentSplit, PathError> split_parent(std::string_view path);

}  // namespace tulv::path
