#include "path/quick_reads.h"

#include <algorithm>

#include "data/ignore/utf8.h"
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
  auto root = ll->peek_getattr(inode::kRootIno);
  if (!root) return std::nullopt;
  QuickEntry at{inode::kRootIno, *root, "/"};
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    if (at.attr.itype != inode::InodeKind::Directory) {
      return failed<QuickEntry>(PathError(PathError::NotFound{std::string(path)}));
    }
    auto child = ll->peek_lookup(at.ino, name);
    if (!child) return std::nullopt;
    if (child->missing) {
      return failed<QuickEntry>(PathError(PathError::NotFound{std::string(path)}));
    }
    const bool last = i + 1 == names->size();
    // A link to follow splices its target into the text: left to the blocking walk.
    if (child->attr.itype == inode::InodeKind::Symlink && (!last || follow)) return std::nullopt;
    at.ino = child->attr.ino;
    at.attr = child->attr;
    at.canonical_path = join_path(at.canonical_path, name);
  }
  return at;
}

QuickAnswer<InodeAttr> quick_stat(TulvFs& fs, std::string_view path, bool follow) {
  auto entry = quick_resolve(fs, path, follow);
  if (!entry) return std::nullopt;
  if (!*entry) return failed<InodeAttr>(std::move(entry->error()));
  // Read anew after the walk, as the blocking stat does.
  auto attr = fs.ll()->peek_getattr((*entry)->ino);
  if (!attr) return std::nullopt;
  return *attr;
}

std::optional<bool> quick_exists(TulvFs& fs, std::string_view path) {
  auto entry = quick_resolve(fs, path, true);
  if (!entry) return std::nullopt;
  return entry->has_value();
}

QuickAnswer<std::string> quick_read_file(TulvFs& fs, std::string_view path,
                                         std::uint64_t max_bytes) {
  auto entry = quick_resolve(fs, path, true);
  if (!entry) return std::nullopt;
  if (!*entry) return failed<std::string>(std::move(entry->error()));
  if ((*entry)->attr.itype == inode::InodeKind::Directory) {
    return failed<std::string>(PathError(PathError::IsDirectory{std::string(path)}));
  }
  const inode::Ino ino = (*entry)->ino;
  // Held as the blocking read holds it, so no write's truncation is seen without its bytes.
  auto guard = fs.write_locks().try_lock(ino);
  if (!guard) return std::nullopt;
  auto attr = fs.ll()->peek_getattr(ino);
  if (!attr || attr->size > max_bytes) return std::nullopt;
  if (attr->size == 0) return std::string();
  data::BlobContent blob = fs.ll()->peek_stored_content(ino);
  if (!blob) return std::nullopt;
  return std::string(
      std::string_view(*blob).substr(0, std::min<std::uint64_t>(attr->size, blob->size())));
}

QuickAnswer<std::string> quick_read_link(TulvFs& fs, std::string_view path) {
  auto entry = quick_resolve(fs, path, false);
  if (!entry) return std::nullopt;
  if (!*entry) return failed<std::string>(std::move(entry->error()));
  if ((*entry)->attr.itype != inode::InodeKind::Symlink) {
    return failed<std::string>(PathError::invalid_argument("not a symlink"));
  }
  auto target = fs.ll()->peek_link_target((*entry)->ino);
  if (!target) return std::nullopt;
  if (data::utf8_error(*target).has_value()) {
    return failed<std::string>(PathError::invalid_argument("invalid UTF-8 in symlink target"));
  }
  return std::move(*target);
}

QuickAnswer<std::vector<DirEntry>> quick_read_dir(TulvFs& /*fs*/, std::string_view /*path*/,
                                                  std::size_t /*max_entries*/) {
  return std::nullopt;
}

}  // namespace tulv::path
