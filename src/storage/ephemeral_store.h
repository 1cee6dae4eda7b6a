#pragma once

// Local trees of files, directories and symbolic links, one per repository, for what the
// service must not or cannot hold: entries under ignored paths, directories made locally and
// placeholders of new files until their first flush. Nothing here is persisted or uploaded.
//
// Lock order: the store lock guards only the roots map and is never held while a node lock is
// taken; node locks go parent before child (see `EphemeralNode`). Walks over several nodes lock
// one node at a time and are not atomic as a whole.
//
// Thread-safety: every member may be called from any thread. Lifetime: owned by the inode
// layer. A node that outlives the store keeps its bytes mapped (see `HeapVec`): it still reads,
// writes within its capacity and releases; only growing it fails, since its heap is gone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/ephemeral_error.h"
#include "storage/ephemeral_heap.h"
#include "storage/ephemeral_node.h"

namespace tulv::storage {

class EphemeralStore {
 public:
  // Mode of repository roots and of directories made on the way to a path.
  static constexpr std::uint16_t kDirMode = 0755;

  // A store whose heap lives in `heap_dir` (wiped and claimed, see `EphemeralHeap::open`).
  static std::expected<std::unique_ptr<EphemeralStore>, EphemeralHeapError> open(
      const std::filesystem::path& heap_dir, std::uint64_t chunk_size = kEphemeralChunkSize,
      const HeapDirFallback& fallback = {});

  explicit EphemeralStore(std::unique_ptr<EphemeralHeap> heap) : heap_(std::move(heap)) {}
  ~EphemeralStore();
  EphemeralStore(const EphemeralStore&) = delete;
  EphemeralStore& operator=(const EphemeralStore&) = delete;

  // A directory made for this store alone (a temporary one holding the heap's directory), removed
  // after the heap when the store ends, so instances leave no empty folders behind. Removal is
  // not recursive: a file that is not ours keeps it.
  void remove_when_closed(std::filesystem::path dir) { own_dirs_.push_back(std::move(dir)); }

  EphemeralHeap& heap() { return *heap_; }

  // The root directory of the repository's tree, created on first use.
  EphemeralNodePtr repo_root(std::string_view org, std::string_view repo);
  // The node at a repository-relative path. Empty components are skipped; "." and ".." are
  // ordinary names. Null when a component is missing or passes through a non-directory.
  EphemeralNodePtr lookup_path(std::string_view org, std::string_view repo, std::string_view path);
  // Whether the repository's tree holds any entry, for a caller that must never wait: none when
  // a lock it needs is held exclusively now.
  std::optional<bool> try_repo_holds_entries(std::string_view org, std::string_view repo) const;
  // What the repository's tree holds at a path, for a caller that must never wait (`Busy` when
  // a lock it needs is held exclusively now): nothing (`Absent`), a directory with no children
  // (`Empty`: a chain left after its files were flushed affects nothing above it), or a node
  // that may stand for or add to what the service holds (`Holds`). Takes no reference to any
  // node: the walk holds the locks on its way, so no node it passes can go meanwhile.
  enum class Presence { Busy, Absent, Empty, Holds };
  Presence try_presence(std::string_view org, std::string_view repo, std::string_view path) const;
  // The names of the children of the directory at `path`, for a caller that must never wait and
  // would join them to a listing: none when a lock it needs is held exclusively now, when
  // something other than a directory is there, or when it has more than `max` children; no names
  // when nothing is there. Takes no reference to any node, as `try_presence`.
  std::optional<std::vector<std::string>> try_child_names(std::string_view org,
                                                          std::string_view repo,
                                                          std::string_view path,
                                                          std::size_t max) const;
  // Forgets the repository's tree; nodes that inodes still hold survive, detached.
  void remove_repo_root(std::string_view org, std::string_view repo);

  // The node of the directory at `path`, making every missing directory on the way. Each
  // component is found or made in one step under its parent's lock, so concurrent walks share
  // the directories they make. A walk through a file (or link) fails with `WrongNodeKind`
  // instead of continuing in a directory that no path reaches; a path whose last component is
  // a file gives that file.
  std::expected<EphemeralNodePtr, EphemeralHeapError> ensure_parents(std::string_view org,
                                                                     std::string_view repo,
                                                                     std::string_view path);

 private:
  // A walk to the node at a path that only tries its locks. While it lives it holds the store
  // lock and every lock it passed, so no node on the way can be removed; `node` is set only when
  // the path was found, `busy` when a lock it needed was held exclusively.
  struct TriedWalk {
    std::shared_lock<std::shared_mutex> store;
    std::vector<std::shared_lock<std::shared_mutex>> held;
    const EphemeralNode* node = nullptr;
    bool busy = false;
    // Tries the found node's own lock, kept with the others; false when it is held exclusively.
    bool hold_node();
  };
  TriedWalk tried_walk(std::string_view org, std::string_view repo, std::string_view path) const;

  std::unique_ptr<EphemeralHeap> heap_;
  std::vector<std::filesystem::path> own_dirs_;
  mutable std::shared_mutex mu_;  // the store lock
  std::map<std::pair<std::string, std::string>, EphemeralNodePtr, std::less<>>
      roots_;  // guarded by mu_
};

}  // namespace tulv::storage
