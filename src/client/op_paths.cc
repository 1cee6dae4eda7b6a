/*
 * Works on views throughout without copying text, so the caller's string or message must outlive
 * the results.
 */
#include "client/op_paths.h"

namespace tulv::client {

std::string_view trim_slashes(std::string_view path) {
  const std::size_t first = path.find_first_not_of('/');
  // Empty or all-slash input ends here as the empty path, which is_below takes as the root.
  if (first == std::string_view::npos) return {};
  const std::size_t last = path.find_last_not_of('/');
  // For "/a/b/", first is 1 and last is 3, giving the three characters "a/b".
  return path.substr(first, last + 1 - first);
}

bool is_below(std::string_view inner, std::string_view outer) {
  // The slash test keeps "src2/x" from counting as below "src", and the size test before it keeps
  // the index in range.
  return outer.empty() ||
         (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

void append_op_paths(const vcs::Op& op, std::vector<std::string_view>& out) {
  switch (op.op_case()) {
    case vcs::Op::kCreateFile:
      out.push_back(op.create_file().path());
      break;
    case vcs::Op::kModifyFile:
      out.push_back(op.modify_file().path());
      break;
    case vcs::Op::kDeletePath:
      out.push_back(op.delete_path().path());
      break;
    case vcs::Op::kMovePath:
      out.push_back(op.move_path().from_path());
      out.push_back(op.move_path().to_path());
      break;
    case vcs::Op::kSetMode:
      out.push_back(op.set_mode().path());
      break;
    case vcs::Op::kSetSymlink:
      out.push_back(op.set_symlink().path());
      break;
    case vcs::Op::OP_NOT_SET:
      break;
  }
}

}  // namespace tulv::client
