#pragma once

// The content-addressed objects of one repository: blobs, trees and commits under their git ids.
// Objects are immutable once stored; storing the same content twice keeps one copy.
//
// Not thread-safe: the owning `Repository` guards it with its mutex.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/server/git_objects.h"
#include "testing/server/object_id.h"

namespace tulv::test_server {

using BlobData = std::shared_ptr<const std::string>;

struct CommitRecord {
  ObjectId id{};
  GitCommit object;
  std::optional<ChangeKey> change;  // the change that made the commit
  bool has_conflicts = false;
};

class ObjectStore {
 public:
  ObjectStore();

  ObjectId put_blob(std::string content);
  BlobData blob(const ObjectId& id) const;  // null when unknown

  // Stores a tree of entries in any order; returns its id.
  ObjectId put_tree(std::vector<GitTreeEntry> entries);
  // The sorted entries of a tree, or null when unknown.
  const std::vector<GitTreeEntry>* tree(const ObjectId& id) const;

  const CommitRecord& put_commit(CommitRecord record);
  CommitRecord* commit(const ObjectId& id);
  const CommitRecord* commit(const ObjectId& id) const;

  static ObjectId empty_tree_id();

 private:
  std::map<ObjectId, BlobData> blobs_;
  std::map<ObjectId, std::vector<GitTreeEntry>> trees_;
  std::map<ObjectId, CommitRecord> commits_;
};

}  // namespace tulv::test_server
