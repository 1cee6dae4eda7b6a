#pragma once

// The conflicts of a repository's current change as the service lists them: per path, the blob
// ids of the added and of the removed sides. A repository's map is immutable once published and
// replaced whole, so a reader sees either the old map or the new one.

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/ids.h"
#include "data/repo_key.h"
#include "tulv/vcs.pb.h"

namespace tulv::data {

struct ConflictEntry {
  std::vector<client::Oid> adds;
  std::vector<client::Oid> removes;

  friend bool operator==(const ConflictEntry&, const ConflictEntry&) = default;
};

struct ConflictPathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Path (as the service reports it) to its conflict; searched by `std::string_view`.
using ConflictMap =
    std::unordered_map<std::string, ConflictEntry, ConflictPathHash, std::equal_to<>>;

// One map from the service's list, in list order: a later entry for a path replaces an earlier
// one.
std::shared_ptr<const ConflictMap> conflict_map_from(const std::vector<vcs::ConflictInfo>& list);

// The conflict maps of all repositories, one per (organisation, repository).
//
// Asked on every lookup of a file, so a question borrows the names (no key is formatted or
// copied) and is answered under one shared lock hold. Thread-safety: every member may be called
// from any thread. Lifetime: owned by the data layer.
class ConflictMetadata {
 public:
  // Makes `map` the repository's map; returns the one it replaced, for the caller to release
  // with no lock held.
  std::shared_ptr<const ConflictMap> publish(std::string_view org, std::string_view repo,
                                             std::shared_ptr<const ConflictMap> map);
  // A copy of the conflict of `path`, matched byte for byte, or none.
  std::optional<ConflictEntry> find(std::string_view org, std::string_view repo,
                                    std::string_view path) const;
  // Whether any repository's map holds a conflict; when none does, `find` finds nothing.
  bool any() const { return nonempty_.load(std::memory_order_acquire) != 0; }
  // Publishes the repository's map without `path`; returns the map it replaced (null when the
  // path was not conflicted), for the caller to release with no lock held.
  std::shared_ptr<const ConflictMap> forget(std::string_view org, std::string_view repo,
                                            std::string_view path);

 private:
  mutable std::shared_mutex mu_;
  // How many of the maps hold a conflict; written under mu_ (exclusive). Most changes have
  // none, and questions then skip the lock.
  std::atomic<std::size_t> nonempty_{0};
  std::unordered_map<RepoKey, std::shared_ptr<const ConflictMap>, RepoKeyHash, RepoKeyEq>
      maps_;  // guarded by mu_
};

}  // namespace tulv::data
