/*
 * Slash-separated paths are examined in place; results are views into the caller's string and copy
 * nothing.
 */
#include "sync/realtime_hint_path.h"

namespace tulv::sync {

std::string_view strip_leading_slashes(std::string_view path) {
  const std::size_t first = path.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view() : path.substr(first);
}

bool has_dot_component(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "." || part == "..") return true;
    // npos + 1 wraps to 0, so without this break the loop would never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace tulv::sync
