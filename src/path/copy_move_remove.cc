// Copy, move and remove by path. The tree walks keep an explicit stack, so depth costs memory
// rather than recursion, and address every entry by its full path, resolved again from the root.

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "path/normalize.h"
#include "path/tulv_fs.h"

namespace tulv::path {

namespace {

// Whether `path` lies below `dir`; both canonical. (The directory itself exists already, which
// the first directory made refuses on its own.)
bool below(std::string_view path, std::string_view dir) {
  if (path == dir) return false;
  if (dir == "/") return true;
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

TulvFs::Nesting TulvFs::nesting(std::string_view source, std::string_view destination) {
  auto moving = resolve_path(source, false);
  auto split = split_parent(destination);
  if (!moving || !split) return Nesting::Apart;
  auto parent = resolve_path(split->parent, true);
  if (!parent) return Nesting::Apart;
  const std::string target = join_path(parent->canonical_path, split->name);
  if (below(target, moving->canonical_path)) return Nesting::DestinationBelow;
  if (below(moving->canonical_path, target)) return Nesting::SourceBelow;
  return Nesting::Apart;
}

std::expected<void, PathError> TulvFs::mv(std::string_view source, std::string_view destination) {
  return from_path([&] { return mv_once(source, destination); });
}

std::expected<void, PathError> TulvFs::mv_once(std::string_view source,
                                               std::string_view destination) {
  auto from = resolve_parent(source);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = resolve_parent(destination);
  if (!to) return std::unexpected(std::move(to.error()));

  // The service holds no directories, so it cannot refuse a move whose either side is one only
  // this instance holds; the refusals a local file system gives are made here, before anything
  // moves, for every move alike.
  auto moving = ops_->lookup(from->ref, from->name);
  if (!moving) {
    if (!moving.error().is<FsError::PathNotFound>()) {
      return std::unexpected(PathError(std::move(moving.error())));
    }
    // Named as the walk reaches it, through any link on the way.
    auto walked = resolve_no_follow(source);
    if (!walked) return std::unexpected(std::move(walked.error()));
    return std::unexpected(PathError(PathError::NotFound{std::string(source)}));
  }
  auto replaced = ops_->lookup(to->ref, to->name);
  if (replaced) {
    if (replaced->ref.ino() == moving->ref.ino()) return {};
    const bool dir_moves = moving->attr.itype == inode::InodeKind::Directory;
    const bool dir_replaced = replaced->attr.itype == inode::InodeKind::Directory;
    // What lies on one line with the moved entry is refused for that first: an entry onto a
    // directory above it as onto one that is not empty; a directory moved below itself by the
    // rename, whatever lies there.
    const Nesting nested =
        dir_moves || dir_replaced ? nesting(source, destination) : Nesting::Apart;
    if (nested == Nesting::SourceBelow) {
      return std::unexpected(PathError(FsError::NotEmpty{to->ref.ino(), to->name}));
    }
    if (nested == Nesting::Apart) {
      if (dir_moves && !dir_replaced) {
        return std::unexpected(PathError(PathError::NotDirectory{std::string(destination)}));
      }
      if (!dir_moves && dir_replaced) {
        return std::unexpected(PathError(PathError::IsDirectory{std::string(destination)}));
      }
      if (dir_replaced) {
        auto listing = ops_->opendir(replaced->ref);
        if (!listing) return std::unexpected(PathError(std::move(listing.error())));
        if (!listing->entries.empty()) {
          return std::unexpected(PathError(FsError::NotEmpty{to->ref.ino(), to->name}));
        }
      }
    }
  } else if (!replaced.error().is<FsError::PathNotFound>()) {
    return std::unexpected(PathError(std::move(replaced.error())));
  }
  // The references are let go first: the rename replaces or moves these very entries.
  moving->ref.reset();
  if (replaced) replaced->ref.reset();

  auto moved = ops_->rename(from->ref, from->name, to->ref, to->name);
  if (!moved) {
    // The rename does not look the source up, so a missing one comes back as the service's
    // refusal of the move; the caller is told in the terms of the path instead. A stale write
    // or a fault keeps its own text.
    const storage::FsError& refused = moved.error();
    if (refused.get_if<data::DataError>() || refused.get_if<storage::FsError::PathNotFound>()) {
      auto source_entry = resolve_no_follow(source);
      if (!source_entry && source_entry.error().is<PathError::NotFound>()) {
        return std::unexpected(std::move(source_entry.error()));
      }
    }
    return std::unexpected(PathError(std::move(moved.error())));
  }
  return {};
}

std::expected<void, PathError> TulvFs::cp(std::string_view source, std::string_view destination,
                                          bool recursive) {
  auto root = resolve_path(source, true);
  if (!root) return std::unexpected(std::move(root.error()));
  if (root->attr.itype != inode::InodeKind::Directory) {
    auto content = read_all(source);
    if (!content) return std::unexpected(std::move(content.error()));
    return write_file(destination, *content);
  }
  if (!recursive) return std::unexpected(PathError(PathError::IsDirectory{std::string(source)}));

  // The walk lists each source directory after making the destination directories so far; a
  // destination inside the source would be listed too, and the copy would never end. Where the
  // destination's parent does not resolve, the first directory made fails on its own.
  if (auto split = split_parent(destination)) {
    if (auto parent = resolve_path(split->parent, true)) {
      const std::string target = join_path(parent->canonical_path, split->name);
      if (below(target, root->canonical_path)) {
        return std::unexpected(PathError::invalid_argument(
            fmt::format("cannot copy {} into itself, {}", source, destination)));
      }
    }
  }

  // Last in, first out: a directory's files and links are copied before its subdirectories,
  // and those are then copied depth first, the last listed first.
  std::vector<std::pair<std::string, std::string>> pending;
  pending.emplace_back(source, destination);
  while (!pending.empty()) {
    auto [from, to] = std::move(pending.back());
    pending.pop_back();
    if (auto made = mkdir_one(to); !made) return made;
    auto listing = read_dir(from);
    if (!listing) return std::unexpected(std::move(listing.error()));
    for (const DirEntry& entry : *listing) {
      std::string s = join_path(from, entry.name);
      std::string d = join_path(to, entry.name);
      switch (entry.kind) {
        case inode::InodeKind::Symlink: {
          // Copied as the link's text, never followed: a dangling link stays dangling.
          auto target = read_link(s);
          if (!target) return std::unexpected(std::move(target.error()));
          if (auto made = symlink(*target, d); !made) return made;
          break;
        }
        case inode::InodeKind::Directory:
          pending.emplace_back(std::move(s), std::move(d));
          break;
        case inode::InodeKind::File: {
          auto content = read_all(s);
          if (!content) return std::unexpected(std::move(content.error()));
          if (auto written = write_file(d, *content); !written) return written;
          break;
        }
      }
    }
  }
  return {};
}

std::expected<void, PathError> TulvFs::remove_entry(std::string_view path, bool directory) {
  return from_path([&] { return remove_entry_once(path, directory); });
}

std::expected<void, PathError> TulvFs::remove_entry_once(std::string_view path, bool directory) {
  auto parent = resolve_parent(path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto removed =
      directory ? ops_->rmdir(parent->ref, parent->name) : ops_->unlink(parent->ref, parent->name);
  if (!removed) return std::unexpected(PathError(std::move(removed.error())));
  return {};
}

std::expected<void, PathError> TulvFs::rm(std::string_view path, bool recursive, bool force) {
  // Held until the end, so the start directory stays loaded through the walk.
  auto start = resolve_no_follow(path);
  if (!start) {
    if (force && start.error().is<PathError::NotFound>()) return {};
    return std::unexpected(std::move(start.error()));
  }
  if (start->attr.itype != inode::InodeKind::Directory) return remove_entry(path, false);
  if (!recursive) return std::unexpected(PathError(PathError::IsDirectory{std::string(path)}));
  // The root, an organisation or a repository directory would only be refused after
  // everything below it was gone.
  if (!ops_->is_repo_interior(start->ref.ino())) {
    // Said by what the path names, as far as its text shows it.
    auto names = normalize_absolute(path);
    const std::size_t depth = names ? names->size() : 0;
    std::string what = "it is not inside a repository";
    if (start->ref.ino() == 1) {
      what = "it is the root directory";
    } else if (names && depth == 1) {
      what = fmt::format("it is the directory of organisation {}", (*names)[0]);
    } else if (names && depth == 2) {
      what = fmt::format("it is the root directory of repository {}/{}", (*names)[0], (*names)[1]);
    }
    return std::unexpected(
        PathError::invalid_argument(fmt::format("cannot remove {}: {}", path, what)));
  }
  // The last step removes the start by its parent and name; a path it would refuse (one that
  // ends in "..") is refused before the walk deletes anything below it.
  if (auto split = split_parent(path); !split) return std::unexpected(std::move(split.error()));

  // Post-order: a directory comes off the stack the second time (visited) only after its
  // subdirectories are gone; its own files and links go when it is listed.
  struct Pending {
    std::string path;
    bool visited = false;
    bool start = false;
  };
  std::vector<Pending> pending;
  pending.push_back(Pending{std::string(path), false, true});
  while (!pending.empty()) {
    Pending dir = std::move(pending.back());
    pending.pop_back();
    if (dir.visited) {
      if (dir.start) continue;
      if (auto removed = remove_entry(dir.path, true); !removed) return removed;
      continue;
    }
    pending.push_back(Pending{dir.path, true, dir.start});
    auto listing = read_dir(dir.path);
    if (!listing) return std::unexpected(std::move(listing.error()));
    for (const DirEntry& entry : *listing) {
      std::string child = join_path(dir.path, entry.name);
      if (entry.kind == inode::InodeKind::Directory) {
        pending.push_back(Pending{std::move(child)});
      } else if (auto removed = remove_entry(child, false); !removed) {
        return removed;
      }
    }
  }
  return remove_entry(path, true);
}

}  // namespace tulv::path
