/*
 * Turns the error variant into text in two forms: a readable message, and a debug form that names
 * the alternative and its fields. Both visit the same value and pick a branch by type at compile
 * time, so the two chains have to be extended together when an alternative is added.
 */
#include "storage/fs_error.h"

#include <fmt/format.h>

#include <type_traits>

namespace tulv::storage {

std::string FsError::to_string() const {
  // The return type is spelled out because std::visit needs one type for all alternatives, while
  // some branches yield a string literal and others a std::string.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // `v` is a const reference, so without the decay above no comparison would match. The
        // branches not taken are discarded, which lets each one read fields that other types lack.
        if constexpr (std::is_same_v<T, NotRepoInterior>) {
          return fmt::format("inode {} is not a repo child", v.ino);
        } else if constexpr (std::is_same_v<T, OutsideRepoInterior>) {
          return fmt::format("inode {} is outside any repo interior", v.ino);
        } else if constexpr (std::is_same_v<T, PathNotFound>) {
          return fmt::format("'{}' not found in inode {}", v.name, v.parent);
        } else if constexpr (std::is_same_v<T, NotEmpty>) {
          return fmt::format("'{}' in inode {} is not empty", v.name, v.parent);
        } else if constexpr (std::is_same_v<T, SymlinkLoop>) {
          return "symlink loop";
        } else if constexpr (std::is_same_v<T, IsDirectory>) {
          return fmt::format("inode {} is a directory", v.ino);
        } else if constexpr (std::is_same_v<T, NotDirectory>) {
          return fmt::format("inode {} is not a directory", v.ino);
        } else if constexpr (std::is_same_v<T, Unsupported>) {
          return fmt::format("'{}' is not supported", v.operation);
        } else if constexpr (std::is_same_v<T, Posix>) {
          // Prints the bare number, not the system's text for it: 2 gives "posix errno 2".
          return fmt::format("posix errno {}", v.errno_value);
        } else if constexpr (std::is_same_v<T, NotMounted>) {
          // The arguments are numbered because each is used twice, in a different order: org "o"
          // and repo "r" give "repo 'o/r' is not mounted; run `tulv repo open r --org o` to
          // mount".
          return fmt::format(
              "repo '{0}/{1}' is not mounted; run `tulv repo open {1} --org {0}` to mount", v.org,
              v.repo);
        } else if constexpr (std::is_same_v<T, Stale>) {
          return fmt::format("inode {} is stale (detached)", v.addr);
        } else if constexpr (std::is_same_v<T, StaleWrite>) {
          return "write is stale because the change was updated by another writer";
        } else if constexpr (std::is_same_v<T, InvalidArgument>) {
          return fmt::format("invalid argument: {}", v.message);
        } else if constexpr (std::is_same_v<T, data::DataError>) {
          return v.to_string();
        } else {
          // Takes whatever is not named above, so a new alternative without its own branch lands
          // here and compiles only if it has a to_string.
          return v.to_string();
        }
      },
      value_);
}

std::string FsError::debug_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NotRepoInterior>) {
          return fmt::format("NotRepoInterior({})", v.ino);
        } else if constexpr (std::is_same_v<T, OutsideRepoInterior>) {
          return fmt::format("OutsideRepoInterior({})", v.ino);
        } else if constexpr (std::is_same_v<T, PathNotFound>) {
          // Doubled braces print as single ones, and {:?} quotes and escapes the name: parent 7
          // and name a"b give PathNotFound { parent: 7, name: "a\"b" }.
          return fmt::format("PathNotFound {{ parent: {}, name: {:?} }}", v.parent, v.name);
        } else if constexpr (std::is_same_v<T, NotEmpty>) {
          return fmt::format("NotEmpty {{ parent: {}, name: {:?} }}", v.parent, v.name);
        } else if constexpr (std::is_same_v<T, SymlinkLoop>) {
          return "SymlinkLoop";
        } else if constexpr (std::is_same_v<T, IsDirectory>) {
          return fmt::format("IsDirectory({})", v.ino);
        } else if constexpr (std::is_same_v<T, NotDirectory>) {
          return fmt::format("NotDirectory({})", v.ino);
        } else if constexpr (std::is_same_v<T, Unsupported>) {
          return fmt::format("Unsupported({:?})", v.operation);
        } else if constexpr (std::is_same_v<T, Posix>) {
          return fmt::format("Posix({})", v.errno_value);
        } else if constexpr (std::is_same_v<T, NotMounted>) {
          return fmt::format("NotMounted {{ org: {:?}, repo: {:?} }}", v.org, v.repo);
        } else if constexpr (std::is_same_v<T, Stale>) {
          return fmt::format("Stale {{ addr: {} }}", v.addr);
        } else if constexpr (std::is_same_v<T, StaleWrite>) {
          return "StaleWrite";
        } else if constexpr (std::is_same_v<T, InvalidArgument>) {
          return fmt::format("InvalidArgument({:?})", v.message);
        } else if constexpr (std::is_same_v<T, data::DataError>) {
          // The nested text is wrapped here, while to_string passes it through bare, so the debug
          // form still shows which alternative was held.
          return fmt::format("Data({})", v.debug_string());
        } else {
          // The label is fixed, so any other type that fell through to this branch would also be
          // printed as a Fault.
          return fmt::format("Fault({})", v.debug_string());
        }
      },
      value_);
}

}  // namespace tulv::storage
