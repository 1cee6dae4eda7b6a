#pragma once

// The working tree of a change: the files it holds, path by path. Directories are not stored:
// a directory exists while a file lies below it, as in git, so a snapshot never holds an empty
// directory.
//
// Not thread-safe: the owning `Repository` guards it with its mutex. A working tree is a value;
// applying a batch of operations to a copy and keeping the copy only on success makes the batch
// all-or-nothing.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/server/file_ops.h"
#include "testing/server/model_error.h"
#include "testing/server/object_store.h"

namespace tulv::test_server {

struct FileEntry {
  std::uint32_t mode = kModeFile;  // kModeFile, kModeExecutable or kModeSymlink
  ObjectId blob{};
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

class WorkingTree {
 public:
  // The files of a stored tree, or NotFound when the tree (or a subtree) is unknown.
  static ModelResult<WorkingTree> from_tree(const ObjectStore& store, const ObjectId& tree);

  // Applies one operation; on failure the tree may be half changed (apply batches to a copy).
  // New content goes into `store`; the paths made stale are appended to `invalidations`.
  ModelResult<void> apply(const FileOp& op, ObjectStore& store,
                          std::vector<Invalidation>& invalidations);

  // Stores the tree objects of the files and returns the root tree's id.
  ObjectId write_trees(ObjectStore& store) const;

  const std::map<std::string, FileEntry>& files() const { return files_; }
  void put(std::string path, FileEntry entry) { files_[std::move(path)] = entry; }

  bool is_file(const std::string& path) const { return files_.contains(path); }
  bool is_dir(std::string_view path) const;

  // A path is valid when it is relative, holds no empty, "." or ".." component and no NUL.
  static bool valid_path(std::string_view path);

 private:
  ModelResult<void> check_parents_are_dirs(std::string_view path) const;
  ModelResult<ObjectId> content_blob(const FileContent& content, ObjectStore& store) const;

  std::map<std::string, FileEntry> files_;
};

}  // namespace tulv::test_server
