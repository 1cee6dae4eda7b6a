/*
 * Builds each new version of the two maps from a full copy of the last one and publishes it
 * through an atomic pointer. Lookups load that pointer once and search a version that no longer
 * changes; before the first insertion it is null and they find nothing.
 */
#include "inode/org_index.h"

namespace tulv::inode {

void OrgIndex::insert(Ino ino, std::string name) {
  std::lock_guard lock(write_mu_);
  auto next =
      versions_.empty() ? std::make_unique<Maps>() : std::make_unique<Maps>(*versions_.back());
  next->by_name.insert_or_assign(name, ino);
  next->by_ino.insert_or_assign(ino, std::move(name));
  versions_.push_back(std::move(next));
  // Published before `max_ino_` is raised: a reader let past the bound by the new maximum then
  // also sees the maps holding that inode.
  current_.store(versions_.back().get(), std::memory_order_release);
  if (ino > max_ino_.load(std::memory_order_relaxed)) {
    max_ino_.store(ino, std::memory_order_release);
  }
}

const std::string* OrgIndex::find_name_in_maps(Ino ino) const {
  const Maps* m = maps();
  if (m == nullptr) return nullptr;
  auto it = m->by_ino.find(ino);
  return it == m->by_ino.end() ? nullptr : &it->second;
}

std::optional<std::string> OrgIndex::name_of(Ino ino) const {
  if (const std::string* name = find_name(ino)) return *name;
  return std::nullopt;
}

std::optional<Ino> OrgIndex::ino_of(std::string_view name) const {
  const Maps* m = maps();
  if (m == nullptr) return std::nullopt;
  auto it = m->by_name.find(name);
  if (it == m->by_name.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, Ino>> OrgIndex::pairs() const {
  const Maps* m = maps();
  if (m == nullptr) return {};
  return {m->by_name.begin(), m->by_name.end()};
}

}  // namespace tulv::inode
