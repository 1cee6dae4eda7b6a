#pragma once

// The key of per-repository tables: the organisation name and the repository name, both owned
// and compared byte for byte. `RepoKeyRef` borrows the two names, so tables hashed with
// `RepoKeyHash` and compared with `RepoKeyEq` are searched without copying them.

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

struct RepoKeyRef {
  std::string_view org;
  std::string_view repo;
};

inline std::size_t repo_key_hash(std::string_view org, std::string_view repo) noexcept {
  const std::size_t a = std::hash<std::string_view>{}(org);
  const std::size_t b = std::hash<std::string_view>{}(repo);
  return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
}

struct RepoKeyHash {
  using is_transparent = void;
  std::size_t operator()(const RepoKey& k) const noexcept { return repo_key_hash(k.org, k.repo); }
  std::size_t operator()(RepoKeyRef k) const noexcept { return repo_key_hash(k.org, k.repo); }
};

struct RepoKeyEq {
  using is_transparent = void;
  bool operator()(const RepoKey& a, const RepoKey& b) const noexcept { return a == b; }
  bool operator()(const RepoKey& a, RepoKeyRef b) const noexcept {
    return a.org == b.org && a.repo == b.repo;
  }
  bool operator()(RepoKeyRef a, const RepoKey& b) const noexcept { return (*this)(b, a); }
};

}  // namespace tulv::data
