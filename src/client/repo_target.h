#pragma once

// `RepoTarget`: the revision a repository's state, a change switch or a new change starts from.

#include <string>
#include <utility>
#include <variant>

#include "client/ids.h"

namespace tulv::client {

struct RepoTarget {
  // A bookmark; its ref is "refs/heads/" followed by the name.
  struct Bookmark {
    std::string name;
    friend bool operator==(const Bookmark&, const Bookmark&) = default;
  };
  struct Change {
    ChangeId id;
    friend bool operator==(const Change&, const Change&) = default;
  };
  // The root of a repository without commits: the null change and the null commit, no call.
  struct EmptyRoot {
    friend bool operator==(const EmptyRoot&, const EmptyRoot&) = default;
  };

  std::variant<Bookmark, Change, EmptyRoot> value;

  static RepoTarget bookmark(std::string name) { return {Bookmark{std::move(name)}}; }
  static RepoTarget change(const ChangeId& id) { return {Change{id}}; }
  static RepoTarget empty_root() { return {EmptyRoot{}}; }

  // Bookmark("main"), Change(ChangeId([...])), EmptyRoot.
  std::string debug_string() const;

  friend bool operator==(const RepoTarget&, const RepoTarget&) = default;
};

}  // namespace tulv::client
