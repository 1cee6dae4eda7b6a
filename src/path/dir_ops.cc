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
  auto existing = resolve(path);
  if (existing) return std::unexpected(PathError(PathError::AlreadyExists{std::string(path)}));
  if (!existing.error().is<PathError::NotFound>()) {
    return std::unexpected(std::move(existing.error()));
  }
  auto parent = resolve_parent(path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto made = ops_->mkdir(parent->ref, parent->name, kNewDirMode);
  if (!made) return std::unexpected(PathError(std::move(made.error())));
  return {};
}

std::expected<void, PathError> TulvFs::mkdir_all(std::string_view path) {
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

  // Every level is resolved from the root again, so a link to a directory counts as one.
  std::string prefix = "/";
  for (const std::string& name : *names) {
    prefix = join_path(prefix, name);
    auto level = resolve(prefix);
    if (level) {
      if (level->attr.itype == inode::InodeKind::Directory) continue;
      return std::unexpected(PathError(PathError::AlreadyExists{std::string(path)}));
    }
    if (!level.error().is<PathError::NotFound>()) return std::unexpected(std::move(level.error()));
    auto parent = resolve_parent(prefix);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto made = ops_->mkdir(parent->ref, parent->name, kNewDirMode);
    if (!made) return std::unexpected(PathError(std::move(made.error())));
  }

  auto last = resolve(path);
  if (!last) return std::unexpected(std::move(last.error()));
  pin_dir(std::move(last->ref));
  return {};
}

std::expected<std::vector<DirEntry>, PathError> TulvFs::read_dir(std::string_view path) {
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
  auto parent = resolve_parent(path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto made = ops_->symlink(parent->ref, parent->name, target);
  if (!made) return std::unexpected(PathError(std::move(made.error())));
  return {};
}

}  // namespace tulv::path
