#pragma once

// What the inode file system's operations hand back to their callers.

#include <cstdint>
#include <string>
#include <vector>

#include "inode/file_handle.h"
#include "inode/inode_record.h"
#include "inode/inode_ref.h"

namespace tulv::inode {

// What `lookup` hands back: a counted reference on the child and a copy of its attributes.
struct LookupReply {
  InodeRef ref;
  InodeAttr attr;
};

// One child of a listed directory.
struct ReaddirEntry {
  std::string name;
  InodeAttr attr;
  friend bool operator==(const ReaddirEntry&, const ReaddirEntry&) = default;
};

// What `create` hands back: the new file's attributes, the entry's reference (kept like a
// lookup's) and an open handle holding a second reference.
struct CreateReply {
  InodeAttr attr;
  InodeRef entry;
  FileHandle handle;
};

// A directory listing taken at `opendir`: a snapshot that later changes do not reach. `dir` is
// the caller's reference on the directory, which the caller keeps at least as long as this.
struct DirHandle {
  std::uint64_t fh = 0;
  const InodeRef* dir = nullptr;
  std::vector<ReaddirEntry> entries;
};

}  // namespace tulv::inode
