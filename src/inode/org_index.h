#pragma once

// The two-way map between organisation directory inodes and organisation names. Filled during
// construction, only read afterwards.
//
// Lock rule: `mu_` is held shared for one map read and let go before any inode-table entry lock
// is taken; the two are never held together. Organisation directories take the first numbers
// after the root, so a number above the highest one is answered without the lock. Thread-safety:
// every member may be called from any thread.

#include <atomic>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "inode/inode_record.h"

namespace tulv::inode {

class OrgIndex {
 public:
  void insert(Ino ino, std::string name);

  bool is_org(Ino ino) const;
  std::optional<std::string> name_of(Ino ino) const;
  std::optional<Ino> ino_of(std::string_view name) const;
  // Every (name, inode) pair, in the by-name map's order.
  std::vector<std::pair<std::string, Ino>> pairs() const;

 private:
  // The highest organisation inode inserted; only grows.
  std::atomic<Ino> max_ino_{0};
  mutable std::shared_mutex mu_;
  std::map<std::string, Ino, std::less<>> by_name_;  // guarded by mu_
  std::unordered_map<Ino, std::string> by_ino_;      // guarded by mu_
};

}  // namespace tulv::inode
