#pragma once

// `TulvLL`: the inode file system. It presents the configured organisations and repositories as
// one tree of inodes: the root (inode 1), one directory per organisation, one per mounted
// repository, and below each the tree of the repository's current change together with what
// lives only on this machine (the ephemeral store). It holds the inode table, the data layer,
// the "conflicts" cache, the prefetcher, the ephemeral store, the write buffer with its sweeper,
// the watch channel and the realtime watcher records.
//
// Operations block their calling thread; any number run at once on any threads.
//
// Lock order (see also docs/ARCHITECTURE.md): a write-buffer entry before an `itable` entry;
// `tree_ids_mu_` before `itable` entries (held while a snapshot's tree ids are applied); an
// inode's copy-up gate before its `itable` entry and ephemeral nodes (taken with nothing else
// held, and held across the blob read of that one inode's copy-up); `OrgIndex` is read without a
// lock; map entry locks are held for one synchronous step, never while a reference is released,
// a hook is called, the write buffer is entered or I/O runs. Records, pending content, "conflicts"
// entries and write-buffer entries that an eviction removes are dropped after the table lock is let
// go.
//
// Lifetime: shared. The path layer holds the only strong handle; inode references, the write
// buffer's backend, the sweeper and the realtime watchers hold weak ones, so the last release may
// happen on any of their threads. The destructor joins nothing: the sweeper and the watchers end
// at their next turn, the prefetcher's pool is stopped without waiting.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/cache/cache_builders.h"
#include "data/core_options.h"
#include "data/prefetcher.h"
#include "data/repo_key.h"
#include "data/tulv_data.h"
#include "inode/file_handle.h"
#include "inode/inode_record.h"
#include "inode/inode_ref.h"
#include "inode/inode_table.h"
#include "inode/ll_replies.h"
#include "inode/own_entries.h"
#include "inode/peek_results.h"
#include "inode/repo_location.h"
#include "inode/runtime_options.h"
#include "inode/shown_at_path.h"
#include "inode/tried.h"
#include "inode/view_state.h"
#include "inode/watch_event.h"
#include "storage/ephemeral_store.h"
#include "storage/fs_error.h"
#include "storage/leaky_bucket.h"
#include "storage/open_flags.h"
#include "storage/write_wal.h"
#include "util/broadcast.h"
#include "util/clock.h"
#include "util/concurrent_map.h"

namespace tulv::inode {

using storage::FsError;

// Whether a failed service call is a write refused as made against an outdated state of the
// change (the client's `VcsError::Kind::StaleWrite`).
bool is_stale_write_error(const data::DataError& error);

// Whether a refused upload keeps its content buffered for the sweeper: only when the service
// could not be reached (unavailable, deadline). Every other refusal drops it.
bool keeps_unsent_content(const FsError& error);

// The first `RepoSpec` named `name` in `org`'s configuration; none without a configuration.
const data::RepoSpec* find_repo_spec(const data::OrgConfig* org, std::string_view name);

class TulvLL : public std::enable_shared_from_this<TulvLL> {
 public:
  // What construction is built over besides the options; tests replace parts of it.
  struct Env {
    data::TulvDataEnv data;
    // Wall times of records and the write buffer's monotonic time; null: the real clock.
    std::shared_ptr<util::Clock> clock;
    storage::LeakyBucket::Hooks sweeper_hooks;
    // Called by a flush after its write access ended and before it rewrites the tree ids.
    std::function<void(Ino)> before_tree_ids;
    // Called by a lookup (the quick one too) whose directory's listing lacks the name, before it
    // asks the ephemeral store for it.
    std::function<void(Ino parent, std::string_view name)> before_local_lookup;
  };

  // Builds the whole file system without network traffic: data layer, root, organisations,
  // prefetcher, "conflicts" cache, ephemeral store, write buffer and its sweeper.
  static std::expected<std::shared_ptr<TulvLL>, FsError> new_with_runtime_options(
      data::CoreOptions options, RuntimeOptions runtime, Env env = {});

  ~TulvLL();
  TulvLL(const TulvLL&) = delete;
  TulvLL& operator=(const TulvLL&) = delete;

  // --- References and numbers (inode_refs.cc).

  // A counted reference on the root.
  InodeRef root();
  // The number of `name` in `parent`, allocated when the pair is new.
  Ino child_ino(Ino parent, std::string_view name) { return table_->child_ino(parent, name); }
  void rekey_child(Ino old_parent, std::string_view old_name, Ino new_parent,
                   std::string_view new_name) {
    table_->rekey_child(old_parent, old_name, new_parent, new_name);
  }
  // Removes a pair; its inode is detached while referenced, dropped otherwise.
  void forget_child(Ino parent, std::string_view name);

  // --- Lookup and listing (lookup.cc, dir_listing.cc).

  std::expected<LookupReply, FsError> lookup(const InodeRef& parent, std::string_view name);
  std::expected<DirHandle, FsError> opendir(const InodeRef& dir);
  std::vector<ReaddirEntry> readdir(const DirHandle& handle) const;

  // The time an entry at `path` inside the repository shows when this instance meets it with
  // no times kept: when lookup first entered the repository, or when it last took in a change
  // of the service's content at that path or above it (see `renew_repo_timestamp` and
  // `renew_entry_times`); now when neither happened.
  WallTime entry_timestamp(std::string_view org, std::string_view repo,
                           std::string_view path) const;
  // The same for the repository root.
  WallTime repo_timestamp(std::string_view org, std::string_view repo) const {
    return entry_timestamp(org, repo, "");
  }
  // Called before entries are evicted because the service's state of the repository replaced
  // theirs: the names get new numbers, and what they show when met again is no earlier than now,
  // so that content changed meanwhile never shows a time it showed before.
  void renew_repo_timestamp(std::string_view org, std::string_view repo);
  // The same for the entries at `paths` (and below those marked `subtree`) only: another
  // writer's change moves the times of what it changed, and of nothing else.
  void renew_entry_times(std::string_view org, std::string_view repo,
                         const std::vector<RepoTimes::Changed>& paths);
  bool is_repo_mounted(std::string_view org, std::string_view repo) const;
  // Makes sure a generation of the repository's watchers follows its current change.
  // `renew` registers a new generation even when one follows the current change already: a
  // switch asks for it, so that watchers stopped for good come back with it.
  std::expected<void, FsError> start_realtime_watcher(const std::string& org,
                                                      const std::string& repo, bool renew = false);
  std::optional<RealtimeRecord> realtime_record(std::string_view org, std::string_view repo) const;

  // --- Open and read (open_read.cc).

  // Refreshes a conflict state of the file, sizes a conflicted file by its text, truncates
  // with `OpenFlags::TRUNC`; fetches no content otherwise.
  std::expected<FileHandle, FsError> open(const InodeRef& inode, storage::OpenFlags flags);
  // At most `size` bytes from `offset`, clipped at the end of whatever holds the content.
  std::expected<std::vector<std::uint8_t>, FsError> read(const FileHandle& handle,
                                                         std::uint64_t offset, std::uint32_t size);
  // The whole content; none when nothing holds content for the inode.
  std::expected<std::optional<std::vector<std::uint8_t>>, FsError> read_full_blob(Ino ino);
  // The stored blob the handle's file reads as, shared and uncopied, so a whole-file read can
  // copy it once; none when something else holds its content (the write buffer, pending or
  // local bytes, a conflict's text). A miss fetches and stores the blob as `read` does.
  std::expected<std::optional<data::BlobContent>, FsError> stored_content(const FileHandle& handle);
  // Turns a service file whose path is conflicted in the current change into a conflict.
  std::expected<void, FsError> repo_context(Ino ino);

  // --- Reads that never wait (quick_lookup.cc).
  //
  // Each answers from what memory holds now, taking every lock it needs by try-lock; none takes
  // a reference, starts anything or changes anything but a cache's recency. None (a null
  // content) means "not certain without waiting": a lock was busy, something is not loaded, or
  // the case is one these do not handle (conflicts, ignored and local entries, buffered
  // content); the caller then runs the blocking operation, which these never contradict: what
  // they answer is what it would answer at that moment.

  using PeekPlace = inode::PeekPlace;
  using ChildPeek = inode::ChildPeek;
  using ListedName = inode::ListedName;
  using PeekedListing = inode::PeekedListing;
  // The child `name` of the directory `parent` (at `place`): its attributes as `lookup` would
  // return them; absent when `lookup` would fail with `PathNotFound`; busy when only the
  // blocking lookup can tell (see above).
  Tried<ChildPeek> peek_lookup(Ino parent, std::string_view name, const PeekPlace& place) const;
  // The stored blob a file that a peek found as `blob` reads as (what `stored_content` would
  // hand out), when no write-buffer entry stands in its way and "blobs" holds it in memory.
  data::BlobContent peek_stored_content(Ino ino, const client::Oid& blob) const;
  // The names and kinds `opendir` would list in the directory at `place`, which a peek found
  // listing `tree`, when it has at most `max_entries` children, all of them numbered already.
  std::optional<PeekedListing> peek_listing(Ino dir, const client::Oid& tree,
                                            const PeekPlace& place, std::size_t max_entries) const;
  // Whether some repository's view is owed a repair (see `repair_owed_view`); lock-free.
  bool any_view_repair_owed() const { return owed_count_.load(std::memory_order_acquire) != 0; }

  // --- Write and create (write.cc, create.cc).

  // Writes `data` at `offset` (zeros fill a gap); the count, clamped to 32 bits. Sends nothing.
  std::expected<std::uint32_t, FsError> write(Ino ino, std::uint64_t offset,
                                              std::span<const std::uint8_t> data);
  // Makes `data` the file's whole content. Buffered files take it in one step of the write
  // buffer, so no upload sees part of the old content and part of the new. Sends nothing.
  std::expected<void, FsError> replace(const InodeRef& inode, std::span<const std::uint8_t> data);
  // Makes and opens a new file `name` in `parent`; the permission bits are 0o755 when `mode` has
  // any execute bit, 0o644 otherwise.
  std::expected<CreateReply, FsError> create(Ino parent, std::string_view name, std::uint32_t mode);
  // Loads the ignore files of `parent_path` and of each directory above it in the repository;
  // failures are logged and skipped.
  void ensure_parent_ignores(const std::string& org, const std::string& repo,
                             std::string_view parent_path);
  // The node of a directory that lives only in the ephemeral store, or null.
  storage::EphemeralNodePtr ephemeral_node_of(Ino ino) const;

  // --- Conflicted file text (conflict_materialize.cc).

  // The merged text of a conflicted file, from "conflicts" or made and stored there.
  std::expected<data::ConflictCache::Value, FsError> materialize_conflict(
      const std::vector<client::Oid>& adds, const std::vector<client::Oid>& removes, Ino ino);

  // --- Attributes and truncation (attributes.cc).

  std::expected<InodeAttr, FsError> getattr(Ino ino);
  // Size, then permission bits; the times are accepted and not used.
  std::expected<InodeAttr, FsError> setattr(const InodeRef& inode,
                                            std::optional<std::uint64_t> size,
                                            std::optional<std::uint32_t> mode,
                                            std::optional<WallTime> atime,
                                            std::optional<WallTime> mtime);
  std::expected<void, FsError> truncate(const InodeRef& inode, std::uint64_t length);
  void touch_dir(Ino ino);
  // False for the root, organisation directories and repository roots.
  bool is_repo_interior(Ino ino) const;

  // --- After a change reached the service (path_oids.cc).

  // Gives the directories from `dir` up to its repository root the tree ids of `new_root`. A
  // directory the new tree lacks fails, or with `preserve_missing_dirs` stays as a local one.
  // `at` is where `dir` stood when the operation was sent: once a reset has taken `dir` away,
  // the directories loaded on that path take the ids. `seq` orders `new_root` among the roots
  // of the repository (see `WrittenTree`): a directory that already took the ids of a newer
  // root keeps them. 0: not ordered.
  // A failure (a snapshot with no root included) leaves the repository's view owed a repair.
  std::expected<void, FsError> update_path_tree_oids(const RepoLocation& at, Ino dir,
                                                     const std::optional<client::TreeId>& new_root,
                                                     bool preserve_missing_dirs,
                                                     std::uint64_t seq = 0,
                                                     std::span<const data::TreeEdit> edits = {});
  // `edits`: what the operation changed in `dir`, so that its new listing is made from the one
  // cached before instead of listed again (see `TulvData::derive_tree_listing`).
  // The same, keeping missing directories exactly when no entry is named; with a name, the id
  // the new tree holds for that entry of `dir` (none when it holds none).
  std::expected<std::optional<client::Oid>, FsError> update_path_oids(
      const RepoLocation& at, Ino dir, const std::optional<client::TreeId>& new_root,
      std::optional<std::string_view> entry_name, std::uint64_t seq = 0,
      std::span<const data::TreeEdit> edits = {});

  // Marks the repository's local view as behind the service after an operation that took
  // effect: its snapshot failed (`snapshot`), or its tree ids could not be applied.
  void owe_view_repair(const std::string& org, const std::string& repo, bool snapshot);
  // Runs an owed repair: the owed snapshot, then a reset of the view to the change's tree. Every
  // path call on the repository runs it first; a failure fails that call and keeps the mark.
  std::expected<void, FsError> repair_owed_view(const std::string& org, const std::string& repo);

  // --- Flush to the service (flush.cc).

  // Uploads the inode's buffered content when it is dirty; waits for an upload in flight.
  // `Stale` when the content left with its entry unsent (the call may start over from its
  // path); any refusal but an unreachable service drops the content (`drop_refused_content`).
  std::expected<void, FsError> flush_file(Ino ino);
  // Sends `content` as the file's whole content on the repository's current change (creating
  // the file when the service has none yet), snapshots, and brings the tree ids up to date.
  // The blob id of the content. Only the write buffer calls it, from its flush; the write-back
  // makes `Attempts::One`, so that the write handle is free while it waits to try again.
  std::expected<client::Oid, FsError> flush_stored_content(Ino ino, std::string content,
                                                           client::Attempts attempts);
  // A refused upload's content never lands later: the file's buffered and pending content go,
  // and its name shows the service's entry again (a new file's placeholder goes with it).
  void drop_refused_content(Ino ino);
  // Tests: `hook` is called with the operation's name whenever a file operation is about to take
  // the repository's write handle, with nothing held (null: none).
  void set_before_write_handle_hook(std::function<void(std::string_view op)> hook);

  // --- Directories, names and links (mkdir_rmdir.cc, unlink_rename.cc, symlink.cc).

  std::expected<LookupReply, FsError> mkdir(const InodeRef& parent, std::string_view name,
                                            std::uint32_t mode);
  std::expected<void, FsError> rmdir(const InodeRef& parent, std::string_view name);
  std::expected<void, FsError> unlink(const InodeRef& parent, std::string_view name);
  std::expected<void, FsError> rename(const InodeRef& old_parent, std::string_view old_name,
                                      const InodeRef& new_parent, std::string_view new_name);
  std::expected<LookupReply, FsError> symlink(const InodeRef& parent, std::string_view name,
                                              std::string_view target);
  // The target's bytes, unchecked.
  std::expected<std::string, FsError> readlink(const InodeRef& link);

  // --- Stale writes and resets (stale_refresh.cc, repo_reset.cc).

  // Called with no write handle of the repository held, after a file operation or snapshot
  // failed: the error the operation reports.
  FsError refresh_after_stale_write(const std::string& org, const std::string& repo,
                                    data::DataError write_error);
  std::optional<MarksSnapshot> snapshot_for_marks(const std::string& org, const std::string& repo);
  // The entry at `path` below the tree `root` (none when nothing is there), from the tree cache.
  std::expected<std::optional<data::TreeListingEntry>, data::DataError> entry_at(
      const std::string& org, const std::string& repo, client::TreeId root, std::string_view path);
  // Whether other writers' operations on `path` are recorded that the view may not show yet: what
  // the view shows there is then no reason to send nothing.
  bool path_has_unshown_ops(const std::string& org, const std::string& repo,
                            const std::string& path);
  // Called with no write handle held, before a write to paths that other writers' operations
  // marked: whether the change, once a commit holds those operations, still holds at each path
  // what `shown` says, with the view brought to that commit and the paths' marks gone. Then
  // sending the write replaces nothing this instance did not show.
  bool marks_left_paths_as_shown(const std::string& org, const std::string& repo,
                                 std::span<const ShownAtPath> shown);
  std::expected<void, FsError> reset_repo_state(const std::string& org, const std::string& repo,
                                                ResetKind kind = ResetKind::Switch);
  // `seq` orders `root` among the repository's roots (see `WrittenTree`): a repository root
  // that holds a newer root's id keeps it. 0: not ordered.
  std::expected<void, FsError> reset_repo_state_to_tree(const std::string& org,
                                                        const std::string& repo,
                                                        const client::TreeId& root,
                                                        ResetKind kind = ResetKind::Switch,
                                                        std::uint64_t seq = 0);
  std::expected<InodeRef, FsError> org_inode_by_name(std::string_view org);
  std::expected<std::vector<Ino>, FsError> repo_root_inodes(std::string_view org,
                                                            std::string_view repo);
  // The number the repository root has or will have when loaded; none before its first lookup.
  std::optional<Ino> repo_root_number(std::string_view org, std::string_view repo) const;
  std::vector<StaleDescendant> collect_stale_descendants(std::span<const Ino> roots) const;
  void evict_stale_descendants(std::span<const StaleDescendant> stale);

  // --- Repository location (repo_location.cc).

  std::expected<RepoLocation, FsError> resolve_repo_location(Ino ino) const;
  // What a failed write-buffer call means for the inode's caller: an entry removed while the
  // call worked on it (a reset or an unlink took the file's place) makes the inode stale.
  static FsError wal_failure(Ino ino, const storage::WalError& error);
  std::expected<std::pair<std::string, std::string>, FsError> resolve_org_repo(Ino ino) const;
  std::expected<std::string, FsError> repo_path(Ino ino) const;
  // None when the inode lies outside every repository or cannot be placed.
  std::optional<RepoLocation> repo_relative_path(Ino ino) const;
  // The repository that holds the inode, by a walk that never waits.
  std::optional<std::string> repo_name_of(Ino ino) const;

  // --- State.

  // Stores the write buffer once; a second one is refused with an internal fault.
  std::expected<void, FsError> set_file_wal(std::shared_ptr<storage::WriteWal> wal);
  // Null only during construction.
  storage::WriteWal* file_wal() const { return file_wal_raw_.load(std::memory_order_acquire); }
  // A number from the handle counter shared by open, create and opendir.
  std::uint64_t next_fh() { return handles_.fetch_add(1, std::memory_order_relaxed); }

  InodeTable& table() { return *table_; }
  const InodeTable& table() const { return *table_; }
  const data::CoreOptions& options() const { return options_; }
  const std::shared_ptr<data::TulvData>& data() const { return data_; }
  const std::shared_ptr<data::ConflictCache>& conflicts() const { return conflicts_; }
  // Null when prefetching is off.
  const std::shared_ptr<data::Prefetcher>& prefetcher() const { return prefetcher_; }
  storage::EphemeralStore& ephemeral() { return *ephemeral_; }
  const data::TaskSpawner& task_spawner() const { return runtime_.task_spawner; }
  const std::shared_ptr<KernelCacheInvalidator>& invalidator() const {
    return runtime_.invalidator;
  }
  util::Broadcast<WatchEvent>& watch_channel() { return watch_tx_; }
  const std::shared_ptr<RealtimeWatchers>& realtime_watchers() const { return runtime_.realtime; }
  std::uint32_t uid() const { return options_.uid; }
  std::uint32_t gid() const { return options_.gid; }
  WallTime wall_now() const { return clock_->wall_now(); }

 private:
  friend class InodeRef;

  TulvLL(data::CoreOptions options, RuntimeOptions runtime, std::shared_ptr<util::Clock> clock,
         std::shared_ptr<data::TulvData> data, std::shared_ptr<data::ConflictCache> conflicts,
         std::shared_ptr<data::Prefetcher> prefetcher,
         std::unique_ptr<storage::EphemeralStore> ephemeral, std::unique_ptr<InodeTable> table);

  // The walk of `resolve_repo_location`; with `backing`, also copies the first record's backing
  // out in the same read. Without `with_path` the location's path is left empty.
  std::expected<RepoLocation, FsError> locate(Ino ino, InodeBacking* backing,
                                              std::uint64_t* tree_seq = nullptr,
                                              bool with_path = true) const;

  // The organisation and name of the repository root numbered `ino` whose record is not loaded;
  // none when `ino` numbers no repository root.
  std::optional<std::pair<Ino, std::string>> evicted_repo_root(Ino ino) const;

  // The steps of `update_path_tree_oids` along the directories of the written path
  // (path_oids.cc).
  struct PathChain;

  // The release of one counted reference, and the eviction it may cause.
  void release_ref(Ino ino);
  // Drops what an inode leaves outside `itable`; runs with no table lock held.
  void drop_evicted(Ino ino, bool with_wal);

  // What entering a repository found (lookup_steps.h).
  struct RepoEntry;

  // Lookup's three cases (lookup.cc).
  std::expected<LookupReply, FsError> lookup_in_root(std::string_view name);
  std::expected<LookupReply, FsError> lookup_in_org(const std::string& org, Ino org_ino,
                                                    std::string_view name);
  std::expected<LookupReply, FsError> lookup_in_repo(Ino parent, std::string_view name);
  // Resets the repository's view when its root record `ino`, just made, holds an older tree
  // than the repository's commit and nobody re-pointed it since.
  std::expected<void, FsError> catch_up_repo_root(const std::string& org, const std::string& repo,
                                                  Ino ino);
  // One attempt of `lookup_in_repo`; with `outdated`, sets it instead of building a record from
  // a listing of a tree the directory no longer holds.
  std::expected<LookupReply, FsError> lookup_in_listing(Ino parent, std::string_view name,
                                                        bool* outdated);
  // Its steps (lookup.cc): a name the parent's listing holds, and one only the ephemeral
  // store may hold. `ListedLook`: lookup_steps.h.
  struct ListingLookup;
  struct ListedLook;
  std::expected<LookupReply, FsError> lookup_listed(ListingLookup& at, const ListedLook& look);
  std::expected<InodeAttr, FsError> publish_listed(ListingLookup& at, const ListedLook& look,
                                                   Ino ino);
  std::expected<LookupReply, FsError> lookup_local(ListingLookup& at,
                                                   const data::TreeListing* listing);
  // Whether the directory's record lists `tree` now.
  bool still_lists(Ino dir, const client::Oid& tree) const;
  // Whether the directory's record has `backing` now.
  bool still_backed(Ino dir, const InodeBacking& backing) const;
  // Whether the directory `ino`, whose parent is `above`, is still placed in its repository as
  // `locate` would find it: every record above loaded up to the repository's root.
  std::expected<void, FsError> placed_in_repo(Ino ino, Ino above) const;
  // Lets the directory's record hold the listing a lookup took from the cache at `epoch`.
  void hold_listing(Ino dir, const ListedLook& look, std::uint64_t epoch);
  // Notes with the directory's held listing the listed name a lookup found numbered `ino` with a
  // loaded record (see `HeldListing::find_name`).
  void note_listed_name(const ListingLookup& at, const ListedLook& look, Ino ino);
  // Gives the name of a record built from a listing that went a new number, the record going.
  void drop_outdated(Ino parent, std::string_view name, Ino ino);

  // --- The steps `lookup` and `peek_lookup` share (lookup_walk.cc). Waiting, a step takes its
  // locks and fetches what memory lacks, and may fail; trying, it tries every lock, reads
  // memory only and never fails, and is busy wherever it could not decide without waiting.
  enum class Patience { Wait, Try };
  template <class T>
  using Looked = std::expected<Tried<T>, FsError>;
  // The attributes of a loaded record.
  Tried<InodeAttr> record_attr(Patience patience, Ino ino) const;
  // Whether entering the repository numbered `root` again would find what its last entry did
  // (see `RepoEntry`).
  Tried<bool> entered_as_before(Patience patience, Ino root) const;
  // What the listing of a directory backed by `dir` holds under `name` (a `ListedLook`).
  // `held`: the listing the directory's record held for its tree, if any; used in place of the
  // cache's (`org` and `repo` are then not read).
  Looked<ListedLook> listed_entry(Patience patience, std::string_view org, std::string_view repo,
                                  const InodeBacking& dir, std::string_view name,
                                  std::shared_ptr<const data::TreeListing> held = nullptr) const;
  // The number of a listed name (waiting, numbered now when it had none). Trying, with the times
  // kept for it, read in the same look; waiting, with none (see `listed_times`).
  Tried<KnownChild> listed_number(Patience patience, Ino parent, std::string_view name) const;
  // The times and attributes of the record built for the listed `entry` at `path`, for the name
  // `name` in `parent` numbered `child.ino`. Waiting, the kept times are read now; trying, they
  // are those `listed_number` read with the number, which the caller trusts only when no times
  // were kept between that look and its finding the record absent (`InodeTable::times_kept`).
  Tried<EntryTimes> listed_times(Patience patience, Ino parent, std::string_view name,
                                 const KnownChild& child, const data::TreeListingEntry& entry,
                                 std::string_view org, std::string_view repo,
                                 std::string_view path) const;
  InodeAttr listed_attr(Ino parent, Ino ino, const data::TreeListingEntry& entry,
                        const EntryTimes& times) const;
  // The mode change of a file the service holds: one mode operation on the current change, a
  // snapshot, and the new tree ids read back (attributes.cc).
  std::expected<void, FsError> send_mode(Ino ino, std::uint16_t perm);
  // One file operation on the repository's current change (forked when none is active) and its
  // snapshot, under the repository's write handle, which is released before this returns: the
  // new root tree. `send` gets the handle's client, the change id and how the try is to go,
  // to pass to the client's write call (flush.cc).
  // With `Attempts::Retried` (a caller's call) a failure that may pass is tried again on the
  // client's delay schedule, one attempt per try, each try taking the handle again and the wait
  // between tries made without it (`client::RetriedWrite`); with `Attempts::One` (the
  // write-back, which waits between tries itself) one try is made.
  using FileOp = std::function<client::VcsResult<vcs::ApplyOpsResponse>(
      const client::VcsClient&, const client::ChangeId&, client::WriteTry)>;
  // A snapshot that fails once the operation was sent still returns, with no root: the call
  // has taken effect, and the repository is marked for the repair (`owe_view_repair`).
  // With `shown` (what the operation was built on at each path it changes), paths that other
  // writers' operations marked are sent to when those prove to have left them so
  // (`marks_left_paths_as_shown`); a path shown absent is sent to only while the stored commit
  // has nothing there either. Without, marked paths are refused.
  // A call whose `send` may run again passes `again`, which gives what it was built on (none:
  // it cannot tell): when the service, or the client's marks, refuse the operation as stale, it
  // is proven the same way and sent again, a few times at most.
  // A call that can start over from its path passes `own_file_met`: a path shown absent that
  // holds the file an earlier write of ours left there (`own_entries_`) is no other writer's,
  // and the call goes unsent with `*own_file_met` set instead of being refused as stale.
  using ShownAgain = std::function<std::optional<std::vector<ShownAtPath>>()>;
  std::expected<WrittenTree, data::DataError> apply_one_op(
      const std::string& org, const std::string& repo, const char* op, const std::string& path,
      const FileOp& send, std::span<const ShownAtPath> shown = {}, const ShownAgain& again = {},
      bool* own_file_met = nullptr, client::Attempts attempts = client::Attempts::Retried);
  // Its steps, and those of `flush_stored_content`, each sharing one call's values (flush.cc).
  struct OneOp;
  struct Upload;
  // `rename`'s steps (unlink_rename.cc): what moves where, checked before anything changes
  // (none for a name moved onto itself); the ephemeral node's move, which with
  // `moved_at_service` also drops a node at the destination; the one move operation at the
  // service, with the tree ids following it; the names' numbers and records following the move.
  struct RenamePlan;
  std::expected<std::optional<RenamePlan>, FsError> plan_rename(Ino op, std::string_view old_name,
                                                                Ino np, std::string_view new_name);
  std::expected<void, FsError> move_ephemeral_node(const RenamePlan& plan, bool moved_at_service);
  std::expected<void, FsError> move_at_service(const RenamePlan& plan,
                                               const std::optional<data::TreeListingEntry>& listed);
  void follow_rename_locally(const RenamePlan& plan);
  // The change's snapshot, taken again with the change's newest operation id while another
  // writer's operation makes it stale.
  std::expected<client::TreeId, data::DataError> snapshot_change(const std::string& org,
                                                                 const std::string& repo,
                                                                 data::ChangeHandle& change);
  // --- Copy-up of ignored service files (write.cc).

  // The local copy of an ignored service file, made from its blob `blob` by the first write
  // or truncation and kept both in the inode's backing and in the ephemeral tree at its path, so
  // that a later record of the name adopts it. One copy per inode however many first changes
  // race: they wait on the inode's gate, and later ones take the copy the first one made.
  std::expected<storage::EphemeralNodePtr, FsError> local_copy(Ino ino, const VcsEntry::Blob& blob);
  struct CopyUpGate;  // write.cc
  // A counted reference taken inside publication (see `InodeTable::publish`), or by
  // `InodeTable::ref_if_present`, which tells where the count lives.
  InodeRef published_ref(Ino ino, const RefCount* count = nullptr) {
    return InodeRef(table_, ino, true, count);
  }

  data::CoreOptions options_;
  std::unique_ptr<storage::EphemeralStore> ephemeral_;
  RuntimeOptions runtime_;
  std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<data::TulvData> data_;
  std::shared_ptr<data::ConflictCache> conflicts_;
  util::Broadcast<WatchEvent> watch_tx_{kWatchChannelSlots};
  // Made first in construction (root and organisations), then moved in; shared with the
  // references taken on it (see `InodeRef`).
  std::shared_ptr<InodeTable> table_;
  std::atomic<std::uint64_t> handles_{0};
  // The times of entries met with no times kept (see `repo_timestamp`).
  RepoTimes repo_times_;
  std::shared_ptr<data::Prefetcher> prefetcher_;
  util::ConcurrentMap<data::RepoKey, RealtimeRecord, data::RepoKeyHash> realtime_;
  std::atomic<std::uint64_t> realtime_claims_{1};
  // Rises after every change of `realtime_`.
  std::atomic<std::uint64_t> realtime_version_{0};
  // Directory number to the last tree whose every name `peek_listing` found numbered, with the
  // count of pair removals begun then (see `InodeTable::settled_pair_removals`): while that
  // count stays, the names are numbered still and need no look each. Filled from the JavaScript
  // thread, by try-lock only.
  mutable util::ConcurrentMap<Ino, NumberedListing> numbered_listings_;
  // Listings of `kPeekIndexedFrom` entries or more whose name index a lookup on the pool built,
  // by address, with a weak handle that tells a listing from a later one at the same address:
  // `peek_lookup` looks only in these, so the JavaScript thread never builds an index, which
  // costs in proportion to the listing.
  static constexpr std::size_t kPeekIndexedFrom = 64;
  mutable util::ConcurrentMap<const data::TreeListing*, std::weak_ptr<const data::TreeListing>>
      indexed_listings_{16};
  mutable std::atomic<std::uint64_t> indexed_notes_{0};
  void note_indexed(const std::shared_ptr<const data::TreeListing>& listing) const;
  bool peek_indexed(const std::shared_ptr<const data::TreeListing>& listing) const;
  // Repository root number to what entering it found; replaced whole, never changed in place.
  util::ConcurrentMap<Ino, std::shared_ptr<const RepoEntry>> repo_entries_;
  // Held while one snapshot's tree ids are applied, for no I/O (see the lock order above).
  std::mutex tree_ids_mu_;
  std::function<void(Ino)> before_tree_ids_;
  std::function<void(Ino, std::string_view)> before_local_lookup_;
  // The files our content writes left, noted under the write handle (flush.cc).
  OwnEntries own_entries_;
  std::mutex before_write_handle_mu_;
  // guarded by `before_write_handle_mu_`; `has_before_write_handle_` spares every write the lock.
  std::shared_ptr<const std::function<void(std::string_view)>> before_write_handle_;
  std::atomic<bool> has_before_write_handle_{false};

  // Repositories whose view is owed a repair.
  std::mutex owed_mu_;
  std::map<std::pair<std::string, std::string>, OwedRepair> owed_;  // guarded by owed_mu_
  std::uint64_t next_owed_mark_ = 1;                                // guarded by owed_mu_
  std::atomic<std::size_t> owed_count_{0};  // owed_.size(), read without the lock

  // Gates of the inodes whose copy-up is under way or awaited; an entry goes with its last user.
  util::ConcurrentMap<Ino, std::shared_ptr<CopyUpGate>> copy_up_gates_;

  std::mutex file_wal_mu_;
  std::shared_ptr<storage::WriteWal> file_wal_;  // guarded by file_wal_mu_; set once
  // `file_wal_`'s object, published once it is set, for readers that take no lock.
  std::atomic<storage::WriteWal*> file_wal_raw_{nullptr};
};

}  // namespace tulv::inode
