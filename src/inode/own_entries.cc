/*
 * Remembers the last blob noted for each path in one mutex-guarded map. `note` writes it, and
 * `holds` and `differs` both compare against the copy that `blob_at` takes out under the lock.
 */
#include "inode/own_entries.h"

namespace tulv::inode {

std::string OwnEntries::key(std::string_view org, std::string_view repo, std::string_view path) {
  std::string out;
  out.reserve(org.size() + repo.size() + path.size() + 2);
  // A NUL is in no name, so no two triples give one key.
  out.append(org).push_back('\0');
  out.append(repo).push_back('\0');
  out.append(path);
  return out;
}

void OwnEntries::note(std::string_view org, std::string_view repo, std::string_view path,
                      const client::Oid& blob) {
  std::string k = key(org, repo, path);
  std::lock_guard lock(mu_);
  // Only a new path can trigger the clearing: with 4096 paths held, noting a known one replaces
  // its blob, while another path empties the map and is then its sole entry.
  if (blobs_.size() >= kCap && !blobs_.contains(k)) blobs_.clear();
  blobs_.insert_or_assign(std::move(k), blob);
}

std::optional<client::Oid> OwnEntries::blob_at(std::string_view org, std::string_view repo,
                                               std::string_view path) const {
  const std::string k = key(org, repo, path);
  std::lock_guard lock(mu_);
  auto it = blobs_.find(k);
  if (it == blobs_.end()) return std::nullopt;
  return it->second;
}

bool OwnEntries::holds(std::string_view org, std::string_view repo, std::string_view path,
                       const client::Oid& blob) const {
  return blob_at(org, repo, path) == blob;
}

bool OwnEntries::differs(std::string_view org, std::string_view repo, std::string_view path,
                         const client::Oid& blob) const {
  auto ours = blob_at(org, repo, path);
  // An unknown path gives false here and in `holds`, so false from one does not imply true from
  // the other.
  return ours && *ours != blob;
}

}  // namespace tulv::inode
