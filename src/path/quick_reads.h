#pragma once

// The read operations of `TulvFs` in a form that never waits, for a caller that must not block
// (the JavaScript thread). Each walks only what memory holds, through the inode layer's peeks
// (`TulvLL::peek_lookup` and its siblings), takes every lock it needs by try-lock, takes no
// reference, pins nothing and changes nothing. Each returns the operation's result or error
// exactly as the blocking operation of `TulvFs` would give it at that moment, or none when it
// cannot be certain of that without waiting: a lock is held, something is not loaded, a
// repository is owed a reset or a repair, the case is unusual (a symbolic link to follow, a
// conflict, buffered or local content), or the result is larger than the caller's cap. On none
// the caller runs the blocking operation from the beginning; nothing was half done.
//
// Thread-safety: any thread, at once with every other operation of the instance.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "path/normalize.h"
#include "path/path_error.h"
#include "path/tulv_fs.h"

namespace tulv::path {

// An answer, or none: ask the blocking operation.
template <class T>
using QuickAnswer = std::optional<std::expected<T, PathError>>;

// What `resolve_path` reached, without the reference it would take.
struct QuickEntry {
  inode::Ino ino = 0;
  InodeAttr attr;
  std::string canonical_path;
  // The blob a service file or link reads as, when nothing of this instance stands in for it.
  std::optional<client::Oid> blob;
  // The tree a service directory lists.
  std::optional<client::Oid> tree;
  // The names walked, for the place of what was reached.
  ComponentList names;
};

QuickAnswer<QuickEntry> quick_resolve(TulvFs& fs, std::string_view path, bool follow);

// `resolve` (or `resolve_no_follow`) followed by `getattr` of what it reached.
QuickAnswer<InodeAttr> quick_stat(TulvFs& fs, std::string_view path, bool follow);

// Whether `resolve` succeeds.
std::optional<bool> quick_exists(TulvFs& fs, std::string_view path);

// `read_all` (and `read_file`) of a file of at most `max_bytes`.
QuickAnswer<std::string> quick_read_file(TulvFs& fs, std::string_view path,
                                         std::uint64_t max_bytes);

// The same content uncopied: the cached buffer the file reads from and the file's size, which
// may be less than the buffer's (the content is its first `size` bytes). Empty for an empty file.
// With `over_limit`, sets it when the answer is none because the file is larger than `max_bytes`.
struct QuickContent {
  data::BlobContent blob;
  std::uint64_t size = 0;
};
QuickAnswer<QuickContent> quick_read_content(TulvFs& fs, std::string_view path,
                                             std::uint64_t max_bytes, bool* over_limit = nullptr);

// `read_link`.
QuickAnswer<std::string> quick_read_link(TulvFs& fs, std::string_view path);

// `read_dir` of a directory of at most `max_entries` children: its entries as `DirEntry`s would
// hold them, their names viewing memory the answer keeps alive (see `inode::PeekedListing`).
using QuickListing = inode::PeekedListing;
QuickAnswer<QuickListing> quick_read_dir(TulvFs& fs, std::string_view path,
                                         std::size_t max_entries);

}  // namespace tulv::path
