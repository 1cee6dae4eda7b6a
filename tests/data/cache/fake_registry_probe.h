#pragma once

// A stand-in machine for the cache registry: a memory size, volumes mounted at given paths
// (the deepest mount point above a path holds it) and the free space of each volume.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "data/cache/registry_probe.h"

namespace tulv::data::testing {

class FakeRegistryProbe final : public RegistryProbe {
 public:
  explicit FakeRegistryProbe(std::optional<std::uint64_t> memory = 8ull << 30) : memory_(memory) {}

  void mount(std::filesystem::path at, std::int64_t id, std::uint64_t free_bytes) {
    std::lock_guard g(mu_);
    mounts_[at] = id;
    free_[id] = free_bytes;
  }

  std::optional<std::uint64_t> physical_memory() override { return memory_; }

  std::optional<std::int64_t> mount_id(const std::filesystem::path& path) override {
    std::lock_guard g(mu_);
    return find_locked(path);
  }

  std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) override {
    std::lock_guard g(mu_);
    auto id = find_locked(path);
    if (!id) return std::nullopt;
    return free_[*id];
  }

 private:
  std::optional<std::int64_t> find_locked(std::filesystem::path p) const {
    while (true) {
      if (auto it = mounts_.find(p); it != mounts_.end()) return it->second;
      auto parent = p.parent_path();
      if (parent.empty() || parent == p) return std::nullopt;
      p = parent;
    }
  }

  const std::optional<std::uint64_t> memory_;
  std::mutex mu_;
  std::map<std::filesystem::path, std::int64_t> mounts_;  // guarded by mu_
  std::map<std::int64_t, std::uint64_t> free_;            // guarded by mu_
};

}  // namespace tulv::data::testing
