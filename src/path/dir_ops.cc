// Directories and links by path: make one or a chain of directories, list one, read and make
// symbolic links.

#include "data/ignore/utf8.h"
#include "path/normalize.h"
#include "path/tulv_fs.h"

namespace tulv::path {

std::expected<void, PathError> TulvFs::mkdir(std::string_view path, bool recursive) {
  return recursive ? mkdir_all(path) : mkdir_one(path);
}

std::expected<void, PathError> TulvFs::mkdir_one(std::string_view path) {
  return from_path([&] { return mkdir_one_once(path); });
}

std::expected<void, PathError> TulvFs::mkdir_one_once(std::string_view path) {
  auto existing = resolve(path);
  if (existing) return std::unexpected(PathError(PathError::AlreadyExists{std::string(path)}));
  if (!existing.error().is<PathError::NotFound>()) {
    return std::unexpected(std::move(existing.error()));
  }
  // A dangling link, or an entry made since the resolution above, is refused.
  return make_entry(path, path, false, [&](const InodeRef& parent, std::string_view name) {
    return ops_->mkdir(parent, name, kNewDirMode);
  });
}

std::expected<void, PathError> TulvFs::mkdir_all(std::string_view path) {
  std::vector<std::string> made;
  auto done = from_path([&] { return mkdir_all_once(path, made); });
  if (!done) {
    // A refused chain leaves nothing behind: the directories this call made go again, deepest
    // first. One that another call filled meanwhile is not empty, and stays with what it holds.
    for (auto level = made.rbegin(); level != made.rend(); ++level) {
      (void)remove_entry(*level, true);
    }
  }
  return done;
}

std::expected<void, PathError> TulvFs::mkdir_all_once(std::string_view path,
                                                      std::vector<std::string>& made) {
  auto existing = resolve(path);
  if (existing) {
    if (existing->attr.itype == inode::InodeKind::Directory) return {};
    return std::unexpected(PathError(PathError::AlreadyExists{std::string(path)}));
  }
  if (!existing.error().is<PathError::NotFound>()) {
    return std::unexpected(std::move(existing.error()));
  }
  auto names = normalize_absolute(path);
  if (!names) return std::unexpected(std::move(names.error()));

  // Every level is resolved from the root again, so a link to a directory counts as one, and a
  // level that a reset refused part-way starts over from the root on its own.
  std::string prefix = "/";
  for (const std::string& name : *names) {
    prefix = join_path(prefix, name);
    auto level = from_path([&] { return mkdir_level(prefix, path, made); });
    if (!level) return level;
  }

  auto last = resolve(path);
  if (!last) return std::unexpected(std::move(last.error()));
  pin_dir(std::move(last->ref));
  return {};
}

std::expected<void, PathError> TulvFs::mkdir_level(const std::string& prefix, std::string_view path,
                                                   std::vector<std::string>& made) {
  auto level = resolve(prefix);
  if (level) {
    if (level->attr.itype == inode::InodeKind::Directory) return {};
    return std::unexpected(PathError(PathError::AlreadyExists{std::string(path)}));
  }
  if (!level.error().is<PathError::NotFound>()) return std::unexpected(std::move(level.error()));
  // A directory another call made meanwhile will do; a dangling link or a file will not.
  return make_entry(prefix, path, true, [&](const InodeRef& parent, std::string_view name) {
    auto dir = ops_->mkdir(parent, name, kNewDirMode);
    if (dir) made.push_back(prefix);
    return dir;
  });
}

std::expected<std::vector<DirEntry>, PathError> TulvFs::read_dir(std::string_view path) {
  return from_path([&] { return read_dir_once(path); });
}

std::expected<std::vector<DirEntry>, PathError> TulvFs::read_dir_once(std::string_view path) {
  auto entry = resolve(path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->attr.itype != inode::InodeKind::Directory) {
    return std::unexpected(PathError(PathError::NotDirectory{std::string(path)}));
  }
  auto handle = ops_->opendir(entry->ref);
  if (!handle) return std::unexpected(PathError(std::move(handle.error())));
  // `opendir` took the whole listing into the handle, which goes with this call: its entries are
  // taken over, names and all, rather than copied once more by `readdir`.
  std::vector<inode::ReaddirEntry> listed = std::move(handle->entries);
  std::vector<DirEntry> out;
  out.reserve(listed.size());
  for (auto& child : listed) out.push_back(DirEntry{std::move(child.name), child.attr.itype});
  return out;
}

std::expected<std::string, PathError> TulvFs::read_link(std::string_view path) {
  return from_path([&] { return read_link_once(path); });
}

std::expected<std::string, PathError> TulvFs::read_link_once(std::string_view path) {
  auto entry = resolve_no_follow(path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->attr.itype != inode::InodeKind::Symlink) {
    return std::unexpected(PathError::invalid_argument("not a symlink"));
  }
  auto target = ops_->readlink(entry->ref);
  if (!target) return std::unexpected(PathError(std::move(target.error())));
  if (data::utf8_error(*target).has_value()) {
    return std::unexpected(PathError::invalid_argument("invalid UTF-8 in symlink target"));
  }
  return std::move(*target);
}

std::expected<void, PathError> TulvFs::symlink(std::string_view target, std::string_view path) {
  if (target.size() > kMaxLinkTarget) {
    return std::unexpected(PathError(PathError::NameTooLong{target.size(), kMaxLinkTarget}));
  }
  return from_path([&] {
    return make_entry(path, path, false, [&](const InodeRef& parent, std::string_view name) {
      return ops_->symlink(parent, name, target);
    });
  });
}

std::expected<void, PathError> TulvFs::make_entry(std::string_view path, std::string_view reported,
                                                  bool dir_may_exist, const MakeEntry& make) {
  auto parent = resolve_parent(path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // Every call that makes a name holds the name's lock, so of two that race one makes it and
  // the other finds it made.
  auto guard = write_locks_.lock(ops_->child_ino(parent->ref.ino(), parent->name));
  auto existing = ops_->lookup(parent->ref, parent->name);
  if (existing) {
    if (dir_may_exist && existing->attr.itype == inode::InodeKind::Directory) return {};
    return std::unexpected(PathError(PathError::AlreadyExists{std::string(reported)}));
  }
  if (!existing.error().is<FsError::PathNotFound>()) {
    return std::unexpected(PathError(std::move(existing.error())));
  }
  auto made = make(parent->ref, parent->name);
  if (!made) return std::unexpected(PathError(std::move(made.error())));
  return {};
}

}  // namespace tulv::path
