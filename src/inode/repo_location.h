#pragma once

// Where an inode lies: its organisation, its repository and its path inside the repository,
// found by walking `parent` links up to a child of an organisation directory (the repository's
// root). The walks live on `TulvLL` (repo_location.cc); this file holds their value and helpers.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tulv::inode {

struct RepoLocation {
  std::string org;
  std::string repo;
  // Names below the repository root joined with "/"; empty for the root itself.
  std::string path;
  friend bool operator==(const RepoLocation&, const RepoLocation&) = default;
};

// The most records one walk reads: a chain this long is taken for a cycle.
inline constexpr std::uint32_t kMaxParentWalkDepth = 4096;

// "/org/repo" or "/org/repo/path", built by successive path pushes onto "/": a part that starts
// with "/" replaces what came before it.
std::string join_repo_path(std::string_view org, std::string_view repo, std::string_view path);

// `dir`, "/", `name`; just `name` at a repository root (`dir` empty).
std::string child_path(std::string_view dir, std::string_view name);
// The reverse of `child_path`: the directory part (empty at the repository root) and the name.
std::pair<std::string_view, std::string_view> split_child_path(std::string_view path);

}  // namespace tulv::inode
