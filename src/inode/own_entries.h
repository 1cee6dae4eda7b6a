#pragma once

// The file each recent write of ours left at a path, per repository: what tells our own bytes
// from another writer's when a write built on the path's absence finds a file there.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/ids.h"

namespace tulv::inode {

class OwnEntries {
 public:
  // Only recent writes matter (a create that waited behind ours); past this many paths the
  // record starts again, and a path forgotten so is treated as another writer's.
  static constexpr std::size_t kCap = 4096;

  // Our operation left the file `blob` at `path`; called under the repository's write handle,
  // before any other write can meet the path.
  void note(std::string_view org, std::string_view repo, std::string_view path,
            const client::Oid& blob);
  // Whether `blob` at `path` is the file our last operation on the path left there.
  bool holds(std::string_view org, std::string_view repo, std::string_view path,
             const client::Oid& blob) const;
  // Whether our last operation on `path` left a file there other than `blob`.
  bool differs(std::string_view org, std::string_view repo, std::string_view path,
               const client::Oid& blob) const;

 private:
  std::optional<client::Oid> blob_at(std::string_view org, std::string_view repo,
                                     std::string_view path) const;
  static std::string key(std::string_view org, std::string_view repo, std::string_view path);

  mutable std::mutex mu_;
  std::unordered_map<std::string, client::Oid> blobs_;  // guarded by mu_
};

}  // namespace tulv::inode
