#pragma once

// The conflicts of a repository's current change as the service lists them: per path, the blob
// ids of the added and of the removed sides. A repository's map is immutable once published and
// replaced whole, so a reader sees either the old map or the new one.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/ids.h"
#include "tulv/vcs.pb.h"

namespace tulv::data {

struct ConflictEntry {
  std::vector<client::Oid> adds;
  std::vector<client::Oid> removes;

  friend bool operator==(const ConflictEntry&, const ConflictEntry&) = default;
};

// Path (as the service reports it) to its conflict.
using ConflictMap = std::unordered_map<std::string, ConflictEntry>;

// One map from the service's list, in list order: a later entry for a path replaces an earlier
// one.
std::shared_ptr<const ConflictMap> conflict_map_from(const std::vector<vcs::ConflictInfo>& list);

// The key of a repository in the conflict metadata: "{org}/{repo}".
std::string conflict_key(std::string_view org, std::string_view repo);

}  // namespace tulv::data
