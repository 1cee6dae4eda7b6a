#pragma once

// `TreeListingEntry`: one entry of a tree listing as the data layer caches it, and its conversion
// from the service's `TreeEntry`.

#include <cstdint>
#include <string>
#include <vector>

#include "client/ids.h"

namespace tulv::vcs {
class TreeEntry;
}

namespace tulv::client {

struct TreeListingEntry {
  enum class Kind : std::uint8_t { Tree = 0, Blob = 1, Conflict = 2 };
  enum class FileType : std::uint8_t { Regular = 0, Directory = 1, Symlink = 2 };

  std::string name;
  Kind kind = Kind::Blob;
  Oid oid;                 // the tree's id for a tree, the blob's id for a blob
  std::uint64_t size = 0;  // bytes
  std::uint32_t mode = 0;  // the git mode as a decimal number, such as 100644
  FileType file_type = FileType::Regular;
  // A conflict's sides; empty for trees and blobs.
  std::vector<Oid> added;
  std::vector<Oid> removed;

  // Kind 2 is a directory, kind 4 a symbolic link backed by its blob, anything else a regular
  // file. An absent id reads as the all-zero id; the link target is read later from the blob.
  static TreeListingEntry from_tree_entry(vcs::TreeEntry&& entry);

  friend bool operator==(const TreeListingEntry&, const TreeListingEntry&) = default;
};

}  // namespace tulv::client
