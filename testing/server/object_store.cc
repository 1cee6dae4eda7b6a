/*
 * Keeps blobs, trees and commits in three maps keyed by id. Blob and tree ids are computed here
 * from the content, while a commit arrives with its id already set. Nothing is erased and map
 * nodes stay put, so pointers from the lookups outlive later insertions.
 */
#include "testing/server/object_store.h"

namespace tulv::test_server {

// Stores the empty tree up front, so a change without parents names a tree the store knows.
ObjectStore::ObjectStore() { put_tree({}); }

ObjectId ObjectStore::put_blob(std::string content) {
  ObjectId id = git_blob_id(content);
  if (!blobs_.contains(id)) {
    blobs_.emplace(id, std::make_shared<const std::string>(std::move(content)));
  }
  return id;
}

BlobData ObjectStore::blob(const ObjectId& id) const {
  auto it = blobs_.find(id);
  return it == blobs_.end() ? nullptr : it->second;
}

ObjectId ObjectStore::put_tree(std::vector<GitTreeEntry> entries) {
  ObjectId id = git_tree_id(entries);
  trees_.try_emplace(id, std::move(entries));
  return id;
}

const std::vector<GitTreeEntry>* ObjectStore::tree(const ObjectId& id) const {
  auto it = trees_.find(id);
  return it == trees_.end() ? nullptr : &it->second;
}

const CommitRecord& ObjectStore::put_commit(CommitRecord record) {
  ObjectId id = record.id;
  // Unlike blobs and trees, a second record with the same id replaces the first, flags included.
  return commits_.insert_or_assign(id, std::move(record)).first->second;
}

CommitRecord* ObjectStore::commit(const ObjectId& id) {
  auto it = commits_.find(id);
  return it == commits_.end() ? nullptr : &it->second;
}

const CommitRecord* ObjectStore::commit(const ObjectId& id) const {
  auto it = commits_.find(id);
  return it == commits_.end() ? nullptr : &it->second;
}

ObjectId ObjectStore::empty_tree_id() { return *object_id_from_hex(kEmptyTreeHex); }

}  // namespace tulv::test_server
