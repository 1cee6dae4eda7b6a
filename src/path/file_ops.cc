// Whole-file read, write and append.

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "data/ignore/utf8.h"
#include "path/normalize.h"
#include "path/tulv_fs.h"

namespace tulv::path {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

PathError out_of_memory(std::string_view path, std::uint64_t size) {
  return PathError(
      util::Fault::system(fmt::format("out of memory reading {} ({} bytes)", path, size)));
}

// Results this large take huge pages: a page fault per 4 KiB costs more than the copy itself.
constexpr std::size_t kHugePageAdvice = 8 * 1024 * 1024;

// The bytes in one pass: the memory is not zeroed first, and a large result is advised into huge
// pages before its first touch.
std::string copy_once(std::string_view from) {
  std::string out;
  // The size comes from `from`, not from the callback's argument: g++ 12's library passes the
  // grown capacity there when the string leaves its inline buffer.
  const std::size_t n = from.size();
  out.resize_and_overwrite(n, [&](char* to, std::size_t) {
    if (n >= kHugePageAdvice) {
      static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      const auto begin = (reinterpret_cast<std::uintptr_t>(to) + page - 1) & ~(page - 1);
      const auto end = (reinterpret_cast<std::uintptr_t>(to) + n) & ~(page - 1);
      // Advice only: a kernel that refuses it leaves the copy as correct, just slower.
      if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    std::memcpy(to, from.data(), n);
    return n;
  });
  return out;
}

}  // namespace

std::expected<std::string, PathError> TulvFs::read_all(std::string_view path) {
  // Another writer's commit may reset the repository's view between the resolution and the
  // read, detaching the file the read holds: the read starts over from the path, which then
  // names what the reset brought in.
  for (int attempt = 1;; ++attempt) {
    auto entry = resolve(path);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (entry->attr.itype == inode::InodeKind::Directory) {
      return std::unexpected(PathError(PathError::IsDirectory{std::string(path)}));
    }
    auto read = read_entry(path, *entry);
    if (read || attempt == kStaleReadAttempts || !detached_by_reset(read.error())) return read;
  }
}

std::expected<std::string, PathError> TulvFs::read_entry(std::string_view path,
                                                         const Resolved& entry) {
  // Held so that the read never lands between a write's truncation and its bytes.
  auto guard = write_locks_.lock(entry.ref.ino());
  // The size bounds the read: bytes added later are not read. It is taken under the lock
  // rather than from the resolution, which may have seen a write's truncation.
  auto attr = ops_->getattr(entry.ref.ino());
  if (!attr) return std::unexpected(PathError(std::move(attr.error())));
  const std::uint64_t size = attr->size;
  auto handle = ops_->open(entry.ref, storage::OpenFlags(storage::OpenFlags::RDONLY));
  if (!handle) return std::unexpected(PathError(std::move(handle.error())));
  std::string content;
  if (size == 0) return content;
  auto stored = ops_->stored_content(*handle);
  if (!stored) return std::unexpected(PathError(std::move(stored.error())));
  if (*stored && **stored) {
    const std::string& blob = ***stored;
    try {
      return copy_once(
          std::string_view(blob).substr(0, std::min<std::uint64_t>(size, blob.size())));
    } catch (const std::bad_alloc&) {
      return std::unexpected(out_of_memory(path, size));
    } catch (const std::length_error&) {
      return std::unexpected(out_of_memory(path, size));
    }
  }
  try {
    // A size the attributes claim is not trusted with one huge allocation.
    content.reserve(std::min(size, kMaxUpfrontReserve));
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(path, size));
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory(path, size));
  }
  std::uint64_t received = 0;
  while (received < size) {
    const auto piece =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(size - received, kReadPiece));
    auto bytes = ops_->read(*handle, received, piece);
    if (!bytes) return std::unexpected(PathError(std::move(bytes.error())));
    // A file that shrank since resolution ends at its first empty read.
    if (bytes->empty()) break;
    try {
      content.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    } catch (const std::bad_alloc&) {
      return std::unexpected(out_of_memory(path, size));
    } catch (const std::length_error&) {
      return std::unexpected(out_of_memory(path, size));
    }
    received += bytes->size();
  }
  return content;
}

std::expected<std::string, PathError> TulvFs::read_file(std::string_view path) {
  auto content = read_all(path);
  if (!content) return content;
  if (content->capacity() == content->size()) return content;
  try {
    return std::string(*content);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(path, content->size()));
  }
}

std::expected<void, PathError> TulvFs::write_file(std::string_view path, std::string_view data) {
  return put_file(path, data, PutMode::Replace, 0);
}

std::expected<void, PathError> TulvFs::append_file(std::string_view path, std::string_view data) {
  return put_file(path, data, PutMode::Append, 0);
}

std::expected<void, PathError> TulvFs::put_file(std::string_view path, std::string_view data,
                                                PutMode mode, int links_followed) {
  // `Stale` comes only from a file that left its name before anything of this call reached the
  // service (a write that reached it resolves): starting over cannot apply the call twice.
  for (int attempt = 1;; ++attempt) {
    auto put = put_file_once(path, data, mode, links_followed);
    if (put || attempt == kStaleReadAttempts || !detached_by_reset(put.error())) return put;
  }
}

std::expected<ResolvedParent, PathError> TulvFs::make_parent_of_new_file(
    std::string_view path, std::string_view parent_path) {
  // Directories made here are empty and only local until the file is in them, so a reset of the
  // view may prune them before the file is made: they are made again, as a call a moment later
  // would make them.
  auto pruned = [](const PathError& error) { return error.is<PathError::NotFound>(); };
  for (int attempt = 1;; ++attempt) {
    auto made = mkdir_all(parent_path);
    if (!made) {
      if (pruned(made.error()) && attempt < kStaleReadAttempts) continue;
      // A file where the new file's directory should be: the write cannot go below it.
      if (made.error().is<PathError::AlreadyExists>()) {
        return std::unexpected(PathError(PathError::NotDirectory{std::string(parent_path)}));
      }
      return std::unexpected(std::move(made.error()));
    }
    auto parent = resolve_parent(path);
    if (parent || attempt == kStaleReadAttempts || !pruned(parent.error())) return parent;
  }
}

std::expected<void, PathError> TulvFs::put_file_once(std::string_view path, std::string_view data,
                                                     PutMode mode, int links_followed) {
  auto entry = resolve(path);
  if (entry) {
    if (entry->attr.itype == inode::InodeKind::Directory) {
      return std::unexpected(PathError(PathError::IsDirectory{std::string(path)}));
    }
    auto guard = write_locks_.lock(entry->ref.ino());
    return put_content(entry->ref, data, mode);
  }
  if (!entry.error().is<PathError::NotFound>()) return std::unexpected(std::move(entry.error()));

  // A dangling link at the name: the file goes where it points, as an open that creates would
  // put it, instead of taking the link's place.
  if (auto link = resolve_path(path, false);
      link && link->attr.itype == inode::InodeKind::Symlink) {
    auto target = link_destination(path, *link, links_followed);
    if (!target) return std::unexpected(std::move(target.error()));
    return put_file(*target, data, mode, links_followed + 1);
  }

  auto split = split_parent(path);
  if (!split) return std::unexpected(std::move(split.error()));
  auto parent = make_parent_of_new_file(path, split->parent);
  if (!parent) return std::unexpected(std::move(parent.error()));

  // The new file's number is known before it exists, so its lock is held from its creation on:
  // nobody appends to it or reads it before its first bytes are in, and every other call that
  // makes this name waits for it and then finds the file.
  const Ino reserved = ops_->child_ino(parent->ref.ino(), parent->name);
  auto guard = write_locks_.lock(reserved);
  // The file found or made under another number than the one locked: a refused create dropped
  // the name's number while this call waited, and the file made since holds a new one, which
  // other calls lock. Its content is changed only under its own lock.
  auto put_under_own_lock = [&](const InodeRef& file) -> std::expected<void, PathError> {
    if (file.ino() == reserved) return put_content(file, data, mode);
    guard.unlock();
    auto own = write_locks_.lock(file.ino());
    return put_content(file, data, mode);
  };
  auto existing = ops_->lookup(parent->ref, parent->name);
  if (existing) {
    // Made by another call since the resolution above.
    if (existing->attr.itype == inode::InodeKind::File) {
      return put_under_own_lock(existing->ref);
    }
    if (existing->attr.itype == inode::InodeKind::Directory) {
      return std::unexpected(PathError(PathError::IsDirectory{std::string(path)}));
    }
    // A link made meanwhile: start over, so that it is followed like any other.
    if (links_followed >= kMaxLinkSubstitutions) {
      return std::unexpected(PathError(PathError::SymlinkLoop{std::string(path)}));
    }
    existing->ref.reset();
    guard.unlock();
    return put_file(path, data, mode, links_followed + 1);
  }
  if (!existing.error().is<FsError::PathNotFound>()) {
    return std::unexpected(PathError(std::move(existing.error())));
  }
  auto created = ops_->create(parent->ref.ino(), parent->name, kNewFileMode);
  if (!created) return std::unexpected(PathError(std::move(created.error())));
  // Another writer of this instance's inode table (a realtime update) may have put an entry of
  // its own at the name; it is taken as found.
  if (created->attr.itype != inode::InodeKind::File) {
    return std::unexpected(PathError(PathError::AlreadyExists{std::string(path)}));
  }
  if (created->attr.size != 0 || created->attr.ino != reserved) {
    return put_under_own_lock(created->entry);
  }
  const Ino ino = created->attr.ino;
  if (!data.empty()) {
    if (auto w = ops_->write(ino, 0, as_bytes(data)); !w) {
      return std::unexpected(PathError(std::move(w.error())));
    }
  }
  // Also when empty: the flush sends the new file's create, so the call resolves only once the
  // service holds it.
  if (auto f = ops_->flush_file(ino); !f) return std::unexpected(PathError(std::move(f.error())));
  return {};
}

std::expected<void, PathError> TulvFs::put_content(const InodeRef& file, std::string_view data,
                                                   PutMode mode) {
  const Ino ino = file.ino();
  if (mode == PutMode::Append) {
    if (data.empty()) return {};
    // The end is read under the file's lock, so concurrent appends each get their own.
    auto attr = ops_->getattr(ino);
    if (!attr) return std::unexpected(PathError(std::move(attr.error())));
    if (auto w = ops_->write(ino, attr->size, as_bytes(data)); !w) {
      return std::unexpected(PathError(std::move(w.error())));
    }
  } else if (auto put = ops_->replace(file, as_bytes(data)); !put) {
    return std::unexpected(PathError(std::move(put.error())));
  }
  // A rewrite to empty is flushed too: the truncation reaches the service before the call ends.
  if (auto f = ops_->flush_file(ino); !f) return std::unexpected(PathError(std::move(f.error())));
  return {};
}

std::expected<std::string, PathError> TulvFs::link_destination(std::string_view path,
                                                               const ResolvedEntry& link,
                                                               int links_followed) {
  if (links_followed >= kMaxLinkSubstitutions) {
    return std::unexpected(PathError(PathError::SymlinkLoop{std::string(path)}));
  }
  auto target = ops_->readlink(link.ref);
  if (!target) return std::unexpected(PathError(std::move(target.error())));
  if (data::utf8_error(*target).has_value()) {
    return std::unexpected(PathError::invalid_argument("invalid UTF-8 in symlink target"));
  }
  const auto link_split = split_parent(link.canonical_path);
  if (!link_split) return std::unexpected(std::move(link_split.error()));
  std::string destination = join_path(link_split->parent, *target);
  auto names = normalize_absolute(destination);
  if (!names) return std::unexpected(std::move(names.error()));
  auto link_names = normalize_absolute(link.canonical_path);
  if (!link_names) return std::unexpected(std::move(link_names.error()));
  // Files are made only inside the link's own repository: one change takes one repository's
  // operations, and the organisation and repository levels hold no files.
  const bool same_repo = names->size() > 2 && link_names->size() > 2 &&
                         (*names)[0] == (*link_names)[0] && (*names)[1] == (*link_names)[1];
  if (!same_repo) {
    return std::unexpected(PathError::invalid_argument(
        fmt::format("cannot create {}: the symbolic link points outside its repository, to {}",
                    path, *target)));
  }
  // As an open that creates: the file is made, never the directories above it.
  if (auto dir = resolve_parent(destination); !dir) return std::unexpected(std::move(dir.error()));
  return destination;
}

}  // namespace tulv::path
