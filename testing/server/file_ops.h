#pragma once

// The six file operations the test service applies to a change's working tree, in the model's own
// terms, and the invalidation each produces for the change-op stream.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "testing/server/object_id.h"

namespace tulv::test_server {

// File content given either inline or as the id of a blob the repository already holds.
struct FileContent {
  std::string data;
  std::optional<ObjectId> blob;  // when set, `data` is ignored
};

struct CreateFile {
  std::string path;
  FileContent content;
  std::uint32_t mode = 0;  // 0 means a plain file (100644)
};
struct ModifyFile {
  std::string path;
  FileContent content;
};
struct DeletePath {
  std::string path;
  bool recursive = false;
};
struct MovePath {
  std::string from_path;
  std::string to_path;
};
struct SetSymlink {
  std::string path;
  std::string target;
};
struct SetMode {
  std::string path;
  std::uint32_t mode = 0;
};
// An operation that names none of the six (an empty `Op` on the wire).
struct EmptyOp {};

using FileOp =
    std::variant<EmptyOp, CreateFile, ModifyFile, DeletePath, MovePath, SetSymlink, SetMode>;

// A path an operation made stale; `recursive` when anything below it may have changed too.
struct Invalidation {
  std::string path;
  bool recursive = false;
  friend bool operator==(const Invalidation&, const Invalidation&) = default;
};

}  // namespace tulv::test_server
