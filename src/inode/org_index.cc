#include "inode/org_index.h"

#include <mutex>

namespace tulv::inode {

void OrgIndex::insert(Ino ino, std::string name) {
  std::unique_lock lock(mu_);
  by_name_.insert_or_assign(name, ino);
  by_ino_.insert_or_assign(ino, std::move(name));
  if (ino > max_ino_.load(std::memory_order_relaxed)) {
    max_ino_.store(ino, std::memory_order_release);
  }
}

bool OrgIndex::is_org(Ino ino) const {
  if (ino > max_ino_.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(mu_);
  return by_ino_.contains(ino);
}

std::optional<std::string> OrgIndex::name_of(Ino ino) const {
  if (ino > max_ino_.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = by_ino_.find(ino);
  if (it == by_ino_.end()) return std::nullopt;
  return it->second;
}

std::optional<Ino> OrgIndex::ino_of(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, Ino>> OrgIndex::pairs() const {
  std::shared_lock lock(mu_);
  return {by_name_.begin(), by_name_.end()};
}

}  // namespace tulv::inode
