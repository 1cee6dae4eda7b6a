#pragma once

// The paths an ApplyOps operation names, and the path rules every reader of them shares. Paths
// are relative to the repository root; slashes at either end carry no meaning, so paths are
// compared without them.

#include <string_view>
#include <vector>

#include "tulv/vcs.pb.h"

namespace tulv::client {

// `path` without its leading and trailing slashes.
std::string_view trim_slashes(std::string_view path);

// Whether `inner` lies strictly below the directory `outer`; every path lies below the root "".
// Both without edge slashes.
bool is_below(std::string_view inner, std::string_view outer);

// Appends the paths `op` changes, as sent: the operated path, or both ends of a move. They view
// into `op`.
void append_op_paths(const vcs::Op& op, std::vector<std::string_view>& out);

}  // namespace tulv::client
