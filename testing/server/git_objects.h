#pragma once

// git's object ids for the test service's blobs, trees and commits, so that the ids the service
// hands out are the ones git itself would compute for the same content.
//
// Pure functions; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/server/object_id.h"

namespace tulv::test_server {

// git modes as the decimal reading of their octal text, as the protocol carries them.
inline constexpr std::uint32_t kModeFile = 100644;
inline constexpr std::uint32_t kModeExecutable = 100755;
inline constexpr std::uint32_t kModeSymlink = 120000;
inline constexpr std::uint32_t kModeTree = 40000;

struct GitTreeEntry {
  std::string name;  // one path component
  std::uint32_t mode = kModeFile;
  ObjectId id{};

  bool is_tree() const { return mode == kModeTree; }
  friend bool operator==(const GitTreeEntry&, const GitTreeEntry&) = default;
};

struct GitCommit {
  ObjectId tree{};
  std::vector<ObjectId> parents;
  std::string author_name;
  std::string author_email;
  std::int64_t author_time = 0;  // seconds since the Unix epoch, written with offset +0000
  std::string committer_name;
  std::string committer_email;
  std::int64_t committer_time = 0;
  std::string message;
};

// SHA-1 of "<type> <decimal length>\0<body>".
ObjectId git_object_id(std::string_view type, std::string_view body);

ObjectId git_blob_id(std::string_view content);

// Sorts the entries as git orders a tree: by name bytes, a tree's name compared as if it ended in
// "/" (so the file "a.txt" comes before the tree "a", and the tree "a" before the file "a0").
void sort_git_tree(std::vector<GitTreeEntry>& entries);

// The body of a tree object of already sorted entries: "<mode> <name>\0<20 bytes>" each.
std::string git_tree_body(const std::vector<GitTreeEntry>& sorted_entries);

// Sorts `entries` and returns the tree's id.
ObjectId git_tree_id(std::vector<GitTreeEntry>& entries);

// The text of a commit object (tree, parents, author, committer, a blank line, the message).
std::string git_commit_body(const GitCommit& commit);
ObjectId git_commit_id(const GitCommit& commit);

}  // namespace tulv::test_server
