#pragma once

// Lexical rules for the absolute path texts the file methods take: normalisation into a list of
// names, the path join used to build texts, and the split into parent text and last name.
// Hand-written because the rules differ from the standard library's on "..", "." and a trailing
// "/". Pure functions; safe from any thread.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "path/path_error.h"

namespace tulv::path {

// Names in order, none empty, ".", ".." or holding "/". Empty for the root.
using ComponentList = std::vector<std::string>;

// Splits `path` at "/", drops empty and "." pieces and applies each ".." to the names before it.
// Fails when the text is not absolute, when ".." would leave the root, or when a name is not
// valid UTF-8.
std::expected<ComponentList, PathError> normalize_absolute(std::string_view path);

// As `normalize_absolute`, except that ".." at the root is ignored.
std::expected<ComponentList, PathError> normalize_lenient(std::string_view path);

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
std::expected<ParentSplit, PathError> split_parent(std::string_view path);

}  // namespace tulv::path
