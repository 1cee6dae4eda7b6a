// Resolution of path texts to inodes: the walk from the root, link splicing across passes, and
// the split into parent and last name.

#include <fmt/format.h>

#include "data/ignore/utf8.h"
#include "path/normalize.h"
#include "path/tulv_fs.h"
#include "sync/repo_ready.h"

namespace tulv::path {

namespace {

// The pass text that replaces the current one when the link at `names[at]` has `target`: an
// absolute target replaces the names up to the link, a relative one is taken from the link's
// directory; the names after the link follow either way. A final link adds no "/" after its
// target: the text is what "path not found" shows, and a target that dangles names a missing
// entry, not a missing directory.
std::string spliced(const ComponentList& names, std::size_t at, std::string_view target) {
  std::string rest;
  for (std::size_t j = at + 1; j < names.size(); ++j) rest = join_path(rest, names[j]);
  const auto then_rest = [&rest](std::string text) {
    return rest.empty() ? text : join_path(text, rest);
  };
  if (!target.empty() && target.front() == '/') return then_rest(std::string(target));
  std::string text = "/";
  for (std::size_t j = 0; j < at; ++j) text = join_path(text, names[j]);
  return then_rest(join_path(text, target));
}

}  // namespace

std::expected<ResolvedEntry, PathError> TulvFs::resolve_path(std::string_view path, bool follow) {
  // A reset of the repository's view (another writer's commit, a repair) detaches the
  // directories the walk holds: it starts again from the root, where the new view begins.
  return from_path([&] { return resolve_path_once(path, follow); });
}

std::expected<ResolvedEntry, PathError> TulvFs::resolve_path_once(std::string_view path,
                                                                  bool follow) {
  std::string pass(path);
  int substitutions = 0;
  for (;;) {
    auto names = normalize_absolute(pass);
    if (!names) return std::unexpected(std::move(names.error()));
    // A switch whose reset failed left the repository's view on the change it left.
    if (ll_ && names->size() >= 2) {
      if (auto reset = sync::run_pending_reset(*ll_, sync_state_, (*names)[0], (*names)[1]);
          !reset) {
        return std::unexpected(PathError(std::move(reset.error())));
      }
    }

    InodeRef current = ops_->root();
    auto root_attr = ops_->getattr(inode::kRootIno);
    if (!root_attr) return std::unexpected(PathError(std::move(root_attr.error())));
    InodeAttr current_attr = *root_attr;
    std::string canonical = "/";

    bool respliced = false;
    for (std::size_t i = 0; i < names->size(); ++i) {
      const std::string& name = (*names)[i];
      // Nothing lies below a file: the name is missing, and the inode layer is never asked to
      // look a child up in what is no directory.
      if (current_attr.itype != inode::InodeKind::Directory) {
        return std::unexpected(PathError(PathError::NotFound{pass}));
      }
      auto child = ops_->lookup(current, name);
      // The directory keeps its pin whether or not the name was there.
      pin_dir(std::move(current));
      if (!child) {
        if (child.error().is<FsError::PathNotFound>()) {
          return std::unexpected(PathError(PathError::NotFound{pass}));
        }
        return std::unexpected(PathError(std::move(child.error())));
      }

      const bool last = i + 1 == names->size();
      if (child->attr.itype == inode::InodeKind::Symlink && (!last || follow)) {
        auto target = ops_->readlink(child->ref);
        if (!target) return std::unexpected(PathError(std::move(target.error())));
        if (data::utf8_error(*target).has_value()) {
          return std::unexpected(PathError::invalid_argument("invalid UTF-8 in symlink target"));
        }
        std::string next = spliced(*names, i, *target);
        child->ref.reset();
        current.reset();
        if (++substitutions > kMaxLinkSubstitutions) {
          return std::unexpected(PathError(PathError::SymlinkLoop{std::string(path)}));
        }
        pass = std::move(next);
        respliced = true;
        break;
      }

      canonical = join_path(canonical, name);
      current = std::move(child->ref);
      current_attr = child->attr;
    }
    if (!respliced) {
      return ResolvedEntry{std::move(current), current_attr, std::move(canonical)};
    }
  }
}

std::expected<Resolved, PathError> TulvFs::resolve(std::string_view path) {
  auto entry = resolve_path(path, true);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return Resolved{std::move(entry->ref), entry->attr};
}

std::expected<Resolved, PathError> TulvFs::resolve_no_follow(std::string_view path) {
  auto entry = resolve_path(path, false);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return Resolved{std::move(entry->ref), entry->attr};
}

std::expected<InodeAttr, PathError> TulvFs::stat(std::string_view path, bool follow) {
  // The attributes are read anew after resolution, with the reference held across the read.
  return from_path([&]() -> std::expected<InodeAttr, PathError> {
    auto entry = resolve_path(path, follow);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto got = ops_->getattr(entry->ref.ino());
    if (!got) return std::unexpected(PathError(std::move(got.error())));
    return *got;
  });
}

std::expected<void, PathError> TulvFs::set_attributes(std::string_view path,
                                                      std::optional<std::uint32_t> mode,
                                                      std::optional<inode::WallTime> atime,
                                                      std::optional<inode::WallTime> mtime) {
  return from_path([&]() -> std::expected<void, PathError> {
    auto entry = resolve(path);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto set = ops_->setattr(entry->ref, std::nullopt, mode, atime, mtime);
    if (!set) return std::unexpected(PathError(std::move(set.error())));
    return {};
  });
}

std::expected<ResolvedParent, PathError> TulvFs::resolve_parent(std::string_view path) {
  auto split = split_parent(path);
  if (!split) return std::unexpected(std::move(split.error()));
  // The name is made or moved under the parent: the path it gets must be one every method takes.
  if (split->parent.starts_with('/')) {
    if (auto names = normalize_absolute(split->parent); names) {
      if (auto refused = depth_refused(names->size() + 1))
        return std::unexpected(std::move(*refused));
    }
  }
  auto parent = resolve(split->parent);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // The inode layer would make a directory, a link or a moved entry under a file.
  if (parent->attr.itype != inode::InodeKind::Directory) {
    return std::unexpected(PathError(PathError::NotDirectory{std::string(split->parent)}));
  }
  return ResolvedParent{std::move(parent->ref), parent->attr, std::string(split->name)};
}

}  // namespace tulv::path
