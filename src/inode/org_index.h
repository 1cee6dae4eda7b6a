#pragma once

// The two-way map between organisation directory inodes and organisation names. Filled during
// construction, only read afterwards.
//
// Readers take no lock: every insertion publishes a new immutable version of both maps, and every
// version is kept for the index's life, so a name handed out by reference stays valid. Insertions
// take `write_mu_`, which nothing else waits for. Organisation directories take the first numbers
// after the root, so a number above the highest one is answered without a map read.
// Thread-safety: every member may be called from any thread.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  bool is_org(Ino ino) const { return find_name(ino) != nullptr; }
  std::optional<std::string> name_of(Ino ino) const;
  // The organisation's name, valid as long as the index; null when `ino` is no organisation's.
  // Inline: every lookup below an organisation asks it of its parent first.
  const std::string* find_name(Ino ino) const {
    if (ino > max_ino_.load(std::memory_order_acquire)) return nullptr;
    return find_name_in_maps(ino);
  }
  std::optional<Ino> ino_of(std::string_view name) const;
  // Every (name, inode) pair, in the by-name map's order.
  std::vector<std::pair<std::string, Ino>> pairs() const;

 private:
  struct Maps {
    std::map<std::string, Ino, std::less<>> by_name;
    std::unordered_map<Ino, std::string> by_ino;
  };
  const Maps* maps() const { return current_.load(std::memory_order_acquire); }
  const std::string* find_name_in_maps(Ino ino) const;

  // The highest organisation inode inserted; only grows.
  std::atomic<Ino> max_ino_{0};
  std::atomic<const Maps*> current_{nullptr};
  std::mutex write_mu_;
  std::vector<std::unique_ptr<const Maps>> versions_;  // guarded by write_mu_
};

}  // namespace tulv::inode
