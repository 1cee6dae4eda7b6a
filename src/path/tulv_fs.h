#pragma once

// `TulvFs`: the path layer. It turns the absolute path texts that the file methods take into
// inodes of `TulvLL`, following symbolic links, and offers whole-file and directory operations,
// copy, move and remove on paths. Every directory a resolution looks a name up in stays pinned
// (see `PinnedDirs`). The method bodies above call these operations and, for everything else,
// `TulvLL` directly through `ll()`.
//
// Errors: every operation fails with a `PathError`; the inode layer's errors arrive as `Fs`,
// except a missing name met by a resolution, which becomes `NotFound` with the text of the
// path being walked.
//
// Thread-safety: one `TulvFs` serves every call of its instance at once; the operations block
// their calling thread. Whole-file writes, appends and reads of one inode are serialised by a
// lock per inode (see `InodeWriteLocks` for its place in the lock order); everything else is
// a sequence of separate inode operations that interleave with other calls.
//
// Lifetime: shared by the instance's native object. Its `TulvLL` handle goes first, then the
// root reference, then its handle of `PinnedDirs`, whose pins outlive `TulvLL` harmlessly.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/core_options.h"
#include "inode/runtime_options.h"
#include "inode/tulv_ll.h"
#include "path/inode_ops.h"
#include "path/inode_write_locks.h"
#include "path/path_error.h"
#include "path/pinned_dirs.h"
#include "sync/sync_state.h"

namespace tulv::path {

// The largest piece asked of one `read`.
inline constexpr std::uint32_t kReadPiece = 4 * 1024 * 1024;
// The most a whole-file read reserves before any byte arrives; it grows past that as bytes come.
inline constexpr std::uint64_t kMaxUpfrontReserve = 64 * 1024 * 1024;
// A path call that resets detach the inodes of, one after the other, gives up after this many
// starts from its path.
inline constexpr int kStaleReadAttempts = 8;
inline constexpr std::uint32_t kNewFileMode = 0644;
inline constexpr std::uint32_t kNewDirMode = 0755;
// Symbolic-link targets longer than this many bytes are refused.
inline constexpr std::uint64_t kMaxLinkTarget = 4096;
// Link substitutions allowed in one resolution, counted across all its passes.
inline constexpr int kMaxLinkSubstitutions = 31;

// What a resolution reached: the caller owns the reference.
struct ResolvedEntry {
  InodeRef ref;
  // As the inode layer returned them during the walk.
  InodeAttr attr;
  // "/" and the names looked up in the last pass, joined by "/".
  std::string canonical_path;
};

// `ResolvedEntry` without its canonical path.
struct Resolved {
  InodeRef ref;
  InodeAttr attr;
};

// The directory that holds a path's last name, and that name.
struct ResolvedParent {
  InodeRef ref;
  InodeAttr attr;
  std::string name;
};

// One element of a listing.
struct DirEntry {
  std::string name;
  inode::InodeKind kind = inode::InodeKind::File;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

class TulvFs {
 public:
  // Builds `TulvLL` with `runtime` completed by the path layer's invalidation hook (the caller's
  // task spawner and realtime watchers stay), then takes the root. No network traffic.
  static std::expected<std::shared_ptr<TulvFs>, PathError> create(data::CoreOptions options,
                                                                  inode::RuntimeOptions runtime,
                                                                  inode::TulvLL::Env env = {});

  // A path layer over `ops`, sharing `pinned` with the hook installed in `ll`. `ll` may be null
  // when `ops` stands in for the inode layer.
  TulvFs(std::shared_ptr<inode::TulvLL> ll, std::shared_ptr<PinnedDirs> pinned,
         std::shared_ptr<InodeOps> ops);
  TulvFs(const TulvFs&) = delete;
  TulvFs& operator=(const TulvFs&) = delete;

  // Null only when an in-memory stand-in serves the inode operations.
  const std::shared_ptr<inode::TulvLL>& ll() const { return ll_; }
  InodeOps& ops() { return *ops_; }
  PinnedDirs& pinned_dirs() { return *pinned_; }
  const InodeRef& root() const { return root_; }
  InodeWriteLocks& write_locks() { return write_locks_; }
  // What the change operations remember about this instance's repositories between calls.
  sync::SyncState& sync_state() { return sync_state_; }

  // Keeps a reference on a directory until the inode layer reports it dropped.
  void pin_dir(InodeRef ref) { pinned_->pin(std::move(ref)); }

  // --- Resolution (resolve.cc).

  // Walks `path` from the root, one lookup per name, splicing the targets of symbolic links
  // into the text and walking again; the final link is followed when `follow` is set.
  std::expected<ResolvedEntry, PathError> resolve_path(std::string_view path, bool follow);
  // The attributes of what `path` names, as `getattr` gives them once it is resolved.
  std::expected<InodeAttr, PathError> stat(std::string_view path, bool follow);
  // Sets the mode and times of what `path` names (links followed); what is unset stays.
  std::expected<void, PathError> set_attributes(std::string_view path,
                                                std::optional<std::uint32_t> mode,
                                                std::optional<inode::WallTime> atime,
                                                std::optional<inode::WallTime> mtime);
  std::expected<Resolved, PathError> resolve(std::string_view path);
  std::expected<Resolved, PathError> resolve_no_follow(std::string_view path);
  // The directory above `path`'s last name (links followed), and that name. A parent that is
  // no directory fails as `NotDirectory` with the parent text.
  std::expected<ResolvedParent, PathError> resolve_parent(std::string_view path);

  // --- Whole files (file_ops.cc). Contents are bytes held in strings.

  // The content up to the size the file has when its lock is taken (a write in progress is
  // waited out), read in pieces of at most 4 MiB.
  std::expected<std::string, PathError> read_all(std::string_view path);
  // The same in a buffer of exactly the content's length.
  std::expected<std::string, PathError> read_file(std::string_view path);
  // Replaces the content, creating the file (0o644) and its missing directories (0o755); the
  // content, empty or not, is flushed to the service before it returns. Through a dangling link
  // the file is made at the link's target.
  std::expected<void, PathError> write_file(std::string_view path, std::string_view data);
  // Adds `data` at the file's end; a missing file is written as by `write_file`. Appends to one
  // file, existing or not, are serialised: none writes over another's bytes.
  std::expected<void, PathError> append_file(std::string_view path, std::string_view data);

  // --- Directories and links (dir_ops.cc).

  std::expected<void, PathError> mkdir(std::string_view path, bool recursive);
  std::expected<void, PathError> mkdir_one(std::string_view path);
  // Makes the missing directories on the way; an existing directory is success. Neither make
  // replaces an entry: a file or a link, dangling or not, at a name to make fails. A chain that
  // fails part-way is taken down again: what this call made is removed, deepest first.
  std::expected<void, PathError> mkdir_all(std::string_view path);
  // The children in the inode layer's order, without "." and "..".
  std::expected<std::vector<DirEntry>, PathError> read_dir(std::string_view path);
  // The target text of the link at `path` (earlier links followed, the last one not).
  std::expected<std::string, PathError> read_link(std::string_view path);
  // A new link at `path` whose target is `target`, stored unchanged. A name that exists, as
  // anything, is never replaced.
  std::expected<void, PathError> symlink(std::string_view target, std::string_view path);

  // --- Copy, move and remove (copy_move_remove.cc).

  // One rename in the inode layer; a final link is moved as itself.
  std::expected<void, PathError> mv(std::string_view source, std::string_view destination);
  // A file's content (links followed) into a file at `destination`; with `recursive`, a
  // directory tree, links inside it copied as links.
  std::expected<void, PathError> cp(std::string_view source, std::string_view destination,
                                    bool recursive);
  // A file or link; with `recursive`, a directory and everything below it, the directory last.
  // With `force`, a missing path is success.
  std::expected<void, PathError> rm(std::string_view path, bool recursive, bool force);

 private:
  // Runs `call` again, from its path, while it fails because a reset of the repository's view
  // detached an inode it held (`Stale`), at most `kStaleReadAttempts` times. The inode layer
  // refuses with `Stale` only before anything of the call reached the service, so a call that
  // starts over is never applied twice.
  template <class Call>
  static auto from_path(Call&& call) -> decltype(call());
  std::expected<ResolvedEntry, PathError> resolve_path_once(std::string_view path, bool follow);
  // The steps of the calls above, each run by `from_path`. `made` collects the directories a
  // `mkdir_all` made, in order.
  std::expected<void, PathError> mkdir_one_once(std::string_view path);
  std::expected<void, PathError> mkdir_all_once(std::string_view path,
                                                std::vector<std::string>& made);
  std::expected<void, PathError> mkdir_level(const std::string& prefix, std::string_view path,
                                             std::vector<std::string>& made);
  std::expected<std::vector<DirEntry>, PathError> read_dir_once(std::string_view path);
  std::expected<std::string, PathError> read_link_once(std::string_view path);
  std::expected<void, PathError> mv_once(std::string_view source, std::string_view destination);
  std::expected<void, PathError> remove_entry_once(std::string_view path, bool directory);
  // The content of the file `entry` reached, which `path` named.
  std::expected<std::string, PathError> read_entry(std::string_view path, const Resolved& entry);
  enum class PutMode { Replace, Append };
  // `write_file` and `append_file`; `links_followed` counts the dangling links already taken to
  // their targets.
  // A file that left its name (unlinked, replaced, detached by a reset) before anything of the
  // call was sent refuses it with nothing sent: the call starts over from the path.
  std::expected<void, PathError> put_file(std::string_view path, std::string_view data,
                                          PutMode mode, int links_followed);
  // Makes the directories above a new file at `path` (`parent_path`, made as `mkdir -p` does) and
  // resolves its parent.
  std::expected<ResolvedParent, PathError> make_parent_of_new_file(std::string_view path,
                                                                   std::string_view parent_path);
  std::expected<void, PathError> put_file_once(std::string_view path, std::string_view data,
                                               PutMode mode, int links_followed);
  // Replaces or appends to the existing file `file` under its write lock, then flushes it.
  std::expected<void, PathError> put_content(const InodeRef& file, std::string_view data,
                                             PutMode mode);
  // Where a file written through the dangling link `link` (which `path` named) goes: its target
  // taken from the link's directory. Refused outside the link's repository and below a missing
  // directory.
  std::expected<std::string, PathError> link_destination(std::string_view path,
                                                         const ResolvedEntry& link,
                                                         int links_followed);
  using MakeEntry = std::function<std::expected<inode::LookupReply, FsError>(
      const InodeRef& parent, std::string_view name)>;
  // Makes `path`'s last name with `make`, under the name's lock, unless the name holds an entry
  // already (no link followed): a directory then satisfies `dir_may_exist`, anything else fails
  // as `AlreadyExists` carrying `reported`.
  std::expected<void, PathError> make_entry(std::string_view path, std::string_view reported,
                                            bool dir_may_exist, const MakeEntry& make);
  // Where the entry `source` names (its final link not followed) and the name `destination`
  // stand to each other: one below the other, or apart (also when either does not resolve).
  enum class Nesting { Apart, DestinationBelow, SourceBelow };
  Nesting nesting(std::string_view source, std::string_view destination);
  // Removes the entry `path` names, a directory with `rmdir`, anything else with `unlink`.
  std::expected<void, PathError> remove_entry(std::string_view path, bool directory);

  // Declared in the reverse of the order in which they go (see the class comment).
  std::shared_ptr<PinnedDirs> pinned_;
  InodeRef root_;
  std::shared_ptr<InodeOps> ops_;
  std::shared_ptr<inode::TulvLL> ll_;
  InodeWriteLocks write_locks_;
  sync::SyncState sync_state_;
};

// Whether `error` is the inode layer's refusal of an inode a reset detached.
inline bool detached_by_reset(const PathError& error) {
  const auto* fs = error.get_if<storage::FsError>();
  return fs != nullptr && fs->is<storage::FsError::Stale>();
}

template <class Call>
auto TulvFs::from_path(Call&& call) -> decltype(call()) {
  for (int attempt = 1;; ++attempt) {
    auto result = call();
    if (result || attempt == kStaleReadAttempts || !detached_by_reset(result.error())) {
      return result;
    }
  }
}

}  // namespace tulv::path
