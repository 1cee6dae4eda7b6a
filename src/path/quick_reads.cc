#include "path/quick_reads.h"

#include <algorithm>

#include "data/ignore/utf8.h"
#include "inode/repo_location.h"
#include "path/normalize.h"
#include "util/log.h"

namespace tulv::path {

namespace {

// The blocking operations write debug events at every step; whoever listens at that level gets
// them only from the blocking way.
bool quiet() { return !log::enabled(log::Level::Debug); }

template <class T>
QuickAnswer<T> failed(PathError error) {
  return std::expected<T, PathError>(std::unexpected(std::move(error)));
}

}  // namespace

QuickAnswer<QuickEntry> quick_resolve(TulvFs& fs, std::string_view path, bool follow) {
  inode::TulvLL* ll = fs.ll().get();
  if (ll == nullptr || !quiet()) return std::nullopt;
  auto names = normalize_absolute(path);
  if (!names) return failed<QuickEntry>(std::move(names.error()));
  if (names->size() >= 2) {
    // The blocking walk would first run a reset or a repair owed to the repository.
    if (ll->any_view_repair_owed()) return std::nullopt;
    auto pending = fs.sync_state().try_reset_pending((*names)[0], (*names)[1]);
    if (!pending || *pending) return std::nullopt;
  }
  // The root's record is exempt from eviction.
  auto root = fs.ll()->table().itable().try_with(
      inode::kRootIno, [](const inode::InodeRecord& r) { return r.attr; });
  if (!root || !*root) return std::nullopt;
  QuickEntry at{inode::kRootIno, **root, "/", std::nullopt, std::nullopt, {}};
  std::string dir;  // the path inside the repository of the directory being looked in
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    // Nothing lies below a file.
    if (at.attr.itype != inode::InodeKind::Directory) {
      return failed<QuickEntry>(PathError(PathError::NotFound{std::string(path)}));
    }
    if (i >= 3) dir = inode::child_path(dir, (*names)[i - 1]);
    const inode::TulvLL::PeekPlace place{i >= 1 ? std::string_view((*names)[0]) : "",
                                         i >= 2 ? std::string_view((*names)[1]) : "", dir};
    auto child = ll->peek_lookup(at.ino, name, place);
    if (child.is_busy()) return std::nullopt;
    if (!child.has_value()) {
      return failed<QuickEntry>(PathError(PathError::NotFound{std::string(path)}));
    }
    const bool last = i + 1 == names->size();
    // A link to follow splices its target into the text: left to the blocking walk.
    if (child->attr.itype == inode::InodeKind::Symlink && (!last || follow)) return std::nullopt;
    at.ino = child->attr.ino;
    at.attr = child->attr;
    at.blob = child->blob;
    at.tree = child->tree;
    at.canonical_path = join_path(at.canonical_path, name);
  }
  at.names = std::move(*names);
  return at;
}

QuickAnswer<InodeAttr> quick_stat(TulvFs& fs, std::string_view path, bool follow) {
  auto entry = quick_resolve(fs, path, follow);
  if (!entry) return std::nullopt;
  if (!*entry) return failed<InodeAttr>(std::move(entry->error()));
  // What the walk found is what `getattr` reads back, conflicts being left to the blocking way.
  return (*entry)->attr;
}

std::optional<bool> quick_exists(TulvFs& fs, std::string_view path) {
  auto entry = quick_resolve(fs, path, true);
  if (!entry) return std::nullopt;
  return entry->has_value();
}

QuickAnswer<std::string> quick_read_file(TulvFs& fs, std::string_view path,
                                         std::uint64_t max_bytes) {
  auto content = quick_read_content(fs, path, max_bytes);
  if (!content) return std::nullopt;
  if (!*content) return failed<std::string>(std::move(content->error()));
  if ((*content)->size == 0) return std::string();
  const std::string& blob = *(*content)->blob;
  return std::string(std::string_view(blob).substr(0, (*content)->size));
}

QuickAnswer<QuickContent> quick_read_content(TulvFs& fs, std::string_view path,
                                             std::uint64_t max_bytes, bool* over_limit) {
  auto entry = quick_resolve(fs, path, true);
  if (!entry) return std::nullopt;
  if (!*entry) return failed<QuickContent>(std::move(entry->error()));
  if ((*entry)->attr.itype == inode::InodeKind::Directory) {
    return failed<QuickContent>(PathError(PathError::IsDirectory{std::string(path)}));
  }
  const inode::Ino ino = (*entry)->ino;
  // Held as the blocking read holds it, so no write's truncation is seen without its bytes.
  auto guard = fs.write_locks().try_lock(ino);
  if (!guard) return std::nullopt;
  const std::uint64_t size = (*entry)->attr.size;
  // The size bounds the read: nothing is read of an empty file, whatever holds its content.
  if (size == 0) return QuickContent{};
  if (size > max_bytes) {
    if (over_limit != nullptr) *over_limit = true;
    return std::nullopt;
  }
  if (!(*entry)->blob) return std::nullopt;
  data::BlobContent blob = fs.ll()->peek_stored_content(ino, *(*entry)->blob);
  if (!blob) return std::nullopt;
  // A write that finished after the walk read its own size anew: look again under the lock.
  auto again = quick_resolve(fs, path, true);
  if (!again || !*again || (*again)->ino != ino || (*again)->attr.size != size ||
      (*again)->blob != (*entry)->blob) {
    return std::nullopt;
  }
  const std::uint64_t n = std::min<std::uint64_t>(size, blob->size());
  return QuickContent{std::move(blob), n};
}

QuickAnswer<std::string> quick_read_link(TulvFs& fs, std::string_view path) {
  auto entry = quick_resolve(fs, path, false);
  if (!entry) return std::nullopt;
  if (!*entry) return failed<std::string>(std::move(entry->error()));
  if ((*entry)->attr.itype != inode::InodeKind::Symlink) {
    return failed<std::string>(PathError::invalid_argument("not a symlink"));
  }
  if (!(*entry)->blob) return std::nullopt;
  data::BlobContent content = fs.ll()->peek_stored_content((*entry)->ino, *(*entry)->blob);
  if (!content) return std::nullopt;
  std::string target(*content);
  if (data::utf8_error(target).has_value()) {
    return failed<std::string>(PathError::invalid_argument("invalid UTF-8 in symlink target"));
  }
  return target;
}

QuickAnswer<QuickListing> quick_read_dir(TulvFs& fs, std::string_view path,
                                         std::size_t max_entries) {
  auto entry = quick_resolve(fs, path, true);
  if (!entry) return std::nullopt;
  if (!*entry) return failed<QuickListing>(std::move(entry->error()));
  if ((*entry)->attr.itype != inode::InodeKind::Directory) {
    return failed<QuickListing>(PathError(PathError::NotDirectory{std::string(path)}));
  }
  const ComponentList& names = (*entry)->names;
  std::string dir;
  for (std::size_t i = 2; i < names.size(); ++i) dir = inode::child_path(dir, names[i]);
  const inode::TulvLL::PeekPlace place{names.size() >= 1 ? std::string_view(names[0]) : "",
                                       names.size() >= 2 ? std::string_view(names[1]) : "", dir};
  const inode::Ino dir_ino = (*entry)->ino;
  std::optional<QuickListing> listed;
  if (dir_ino == inode::kRootIno) {
    listed = fs.ll()->peek_listing(dir_ino, client::Oid(), place, max_entries);
  } else if ((*entry)->tree) {
    listed = fs.ll()->peek_listing(dir_ino, *(*entry)->tree, place, max_entries);
  }
  if (!listed) return std::nullopt;
  return std::move(*listed);
}

}  // namespace tulv::path
