#pragma once

// Reading a hint path as the service sent it. Paths are relative to the repository root; a
// leading "/" carries no meaning, and a "." or ".." component would lead elsewhere than the
// path names, so such a path is never followed or published.

#include <string_view>

#include "client/op_paths.h"

namespace tulv::sync {

std::string_view strip_leading_slashes(std::string_view path);
// Leading and trailing slashes removed.
using client::trim_slashes;
// Whether a component is "." or "..".
bool has_dot_component(std::string_view path);

}  // namespace tulv::sync
