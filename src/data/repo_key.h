#pragma once

// The key of per-repository tables: the organisation name and the repository name, both owned
// and compared byte for byte.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tulv::data {

struct RepoKey {
  std::string org;
  std::string repo;

  RepoKey(std::string_view o, std::string_view r) : org(o), repo(r) {}

  friend bool operator==(const RepoKey&, const RepoKey&) = default;
};

struct RepoKeyHash {
  std::size_t operator()(const RepoKey& k) const noexcept {
    const std::size_t a = std::hash<std::string>{}(k.org);
    const std::size_t b = std::hash<std::string>{}(k.repo);
    return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
  }
};

}  // namespace tulv::data
