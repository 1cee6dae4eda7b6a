// Whole-file read, write and append.

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <stdexcept>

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

}  // namespace

std::expected<std::string, PathError> TulvFs::read_all(std::string_view path) {
  auto entry = resolve(path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->attr.itype == inode::InodeKind::Directory) {
    return std::unexpected(PathError(PathError::IsDirectory{std::string(path)}));
  }
  return read_entry(path, *entry);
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
  auto entry = resolve(path);
  if (entry) {
    if (entry->attr.itype == inode::InodeKind::Directory) {
      return std::unexpected(PathError(PathError::IsDirectory{std::string(path)}));
    }
    auto guard = write_locks_.lock(entry->ref.ino());
    return replace_content(entry->ref, data);
  }
  if (!entry.error().is<PathError::NotFound>()) return std::unexpected(std::move(entry.error()));

  auto split = split_parent(path);
  if (!split) return std::unexpected(std::move(split.error()));
  if (auto made = mkdir_all(split->parent); !made) return made;
  auto parent = resolve_parent(path);
  if (!parent) return std::unexpected(std::move(parent.error()));

  // The new file's number is known before it exists, so its lock is held from its creation on:
  // nobody appends to it or reads it before its first bytes are in.
  auto guard = write_locks_.lock(ops_->child_ino(parent->ref.ino(), parent->name));
  auto created = ops_->create(parent->ref.ino(), parent->name, kNewFileMode);
  if (!created) return std::unexpected(PathError(std::move(created.error())));
  // Another write made the file with content while this one waited for the lock: writing at
  // offset 0 alone would leave that content's tail behind.
  if (created->attr.size != 0) return replace_content(created->entry, data);
  if (data.empty()) return {};
  const Ino ino = created->attr.ino;
  if (auto w = ops_->write(ino, 0, as_bytes(data)); !w) {
    return std::unexpected(PathError(std::move(w.error())));
  }
  if (auto f = ops_->flush_file(ino); !f) return std::unexpected(PathError(std::move(f.error())));
  return {};
}

std::expected<void, PathError> TulvFs::replace_content(const InodeRef& file,
                                                       std::string_view data) {
  const Ino ino = file.ino();
  auto cut = [&](std::uint64_t length) -> std::expected<void, PathError> {
    auto attr = ops_->setattr(file, length, std::nullopt, std::nullopt, std::nullopt);
    if (!attr) return std::unexpected(PathError(std::move(attr.error())));
    return {};
  };
  auto put = [&]() -> std::expected<void, PathError> {
    auto w = ops_->write(ino, 0, as_bytes(data));
    if (!w) return std::unexpected(PathError(std::move(w.error())));
    return {};
  };
  if (data.empty()) return cut(0);
  // The file is never empty between the two steps, for the sweeper as for anyone: buffered
  // content takes the new bytes first and is then cut to their length; content the buffer does
  // not hold yet is cut to nothing first, which reads nothing from the service and leaves a
  // fresh buffer entry that the sweeper does not take up before the bytes follow.
  if (ops_->has_buffered_content(ino)) {
    if (auto w = put(); !w) return w;
    if (auto c = cut(data.size()); !c) return c;
  } else {
    if (auto c = cut(0); !c) return c;
    if (auto w = put(); !w) return w;
  }
  if (auto f = ops_->flush_file(ino); !f) return std::unexpected(PathError(std::move(f.error())));
  return {};
}

std::expected<void, PathError> TulvFs::append_file(std::string_view path, std::string_view data) {
  auto entry = resolve(path);
  if (!entry) {
    if (entry.error().is<PathError::NotFound>()) return write_file(path, data);
    return std::unexpected(std::move(entry.error()));
  }
  if (entry->attr.itype == inode::InodeKind::Directory) {
    return std::unexpected(PathError(PathError::IsDirectory{std::string(path)}));
  }
  if (data.empty()) return {};
  const Ino ino = entry->ref.ino();
  auto guard = write_locks_.lock(ino);
  // The end is read under the lock, so concurrent appends each get their own.
  auto attr = ops_->getattr(ino);
  if (!attr) return std::unexpected(PathError(std::move(attr.error())));
  if (auto w = ops_->write(ino, attr->size, as_bytes(data)); !w) {
    return std::unexpected(PathError(std::move(w.error())));
  }
  if (auto f = ops_->flush_file(ino); !f) return std::unexpected(PathError(std::move(f.error())));
  return {};
}

}  // namespace tulv::path
