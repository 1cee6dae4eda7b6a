#pragma once

// One node of the ephemeral store: a file, a symbolic link or a directory that lives only on
// this machine. File bytes and link targets live in the store's `EphemeralHeap`; names and maps
// live in ordinary memory. Bytes handed out are copies, never views into the heap.
//
// Shared ownership: the roots map, the parent directory's children and every inode that refers
// to the node hold references; the node lives while any does, also after its store and heap
// have ended: its payload keeps its own bytes mapped, so reads and writes within its capacity
// still work there and growth fails with a heap error.
//
// Lock order: a parent's lock before a child's. A lookup or listing holds the parent's shared
// lock while it reads each child under the child's shared lock; nothing locks a parent while
// holding a child. References to replaced or removed children are released after unlocking.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "storage/ephemeral_error.h"
#include "storage/ephemeral_heap.h"
#include "storage/heap_vec.h"
#include "storage/inode_kind.h"

namespace tulv::storage {

class EphemeralNode;
using EphemeralNodePtr = std::shared_ptr<EphemeralNode>;

// A child of a directory as callers receive it: for a file its length and mode, for a link its
// target's length and 0o777, for a directory its number of children and mode.
struct EphemeralEntry {
  std::string name;
  EphemeralNodePtr node;
  std::uint64_t size = 0;
  std::uint16_t mode = 0;
  InodeKind kind = InodeKind::File;
};

struct EphemeralAttr {
  std::uint16_t mode = 0;
  InodeKind kind = InodeKind::File;
  std::uint64_t size = 0;
};

class EphemeralNode {
 public:
  static EphemeralNodePtr new_dir(std::uint16_t mode);
  static std::expected<EphemeralNodePtr, EphemeralHeapError> new_file(
      EphemeralHeap& heap, std::span<const std::uint8_t> bytes, std::uint16_t mode);
  static std::expected<EphemeralNodePtr, EphemeralHeapError> new_symlink(
      EphemeralHeap& heap, std::span<const std::uint8_t> target);

  // Fixed at creation, so readable without the lock.
  InodeKind kind() const { return kind_; }

  std::optional<EphemeralEntry> lookup_child(std::string_view name) const;
  // The child `name`, under `held`: a shared lock of this node that the caller took (see
  // `try_shared_lock`) and keeps for as long as it uses the pointer. Null when there is none.
  const EphemeralNode* child_under(const std::shared_lock<std::shared_mutex>& held,
                                   std::string_view name) const;
  std::shared_lock<std::shared_mutex> try_shared_lock() const {
    return std::shared_lock(mu_, std::try_to_lock);
  }
  // Whether a directory has any child, under a shared lock the caller holds.
  bool has_children_under(const std::shared_lock<std::shared_mutex>& held) const;
  // A directory's child names, under a shared lock the caller holds; none when there are more
  // than `max`.
  std::optional<std::vector<std::string>> child_names_under(
      const std::shared_lock<std::shared_mutex>& held, std::size_t max) const;
  // Whether a directory has any child, for a caller that must never wait: none when the node's
  // lock is held exclusively now.
  std::optional<bool> try_has_children() const;
  // One entry per child, in no particular order; empty for non-directories.
  std::vector<EphemeralEntry> read_dir() const;
  // Puts `child` under `name`, replacing any child of that name. Fails on a non-directory.
  std::expected<void, EphemeralHeapError> insert_child(std::string_view name,
                                                       EphemeralNodePtr child);
  // The child of that name, or a new directory of `mode` put there in the same step, so that
  // concurrent callers share one directory. Fails on a non-directory.
  std::expected<EphemeralNodePtr, EphemeralHeapError> child_or_insert_dir(std::string_view name,
                                                                          std::uint16_t mode);
  // The removed child, or null.
  EphemeralNodePtr remove_child(std::string_view name);

  // Bytes [offset, min(length, offset + size)); empty at or past the end; none unless a file.
  std::optional<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::uint64_t size) const;
  std::optional<std::vector<std::uint8_t>> read_all() const;
  // A symbolic link's target; none for other kinds.
  std::optional<std::vector<std::uint8_t>> read_link() const;

  // Writes all of `bytes` at `offset`, zero-filling any gap, and returns the count clamped to
  // 32 bits. Heap exhaustion leaves the content unchanged.
  std::expected<std::uint32_t, EphemeralHeapError> write_at(EphemeralHeap& heap,
                                                            std::uint64_t offset,
                                                            std::span<const std::uint8_t> bytes);
  // Shortens, or lengthens with zeros.
  std::expected<void, EphemeralHeapError> truncate(EphemeralHeap& heap, std::uint64_t length);
  // A link keeps its (unused) mode; other kinds take the new one.
  void set_mode(std::uint16_t mode);
  EphemeralAttr attr() const;

  // A number the owner attaches to a directory (the store gives it no meaning): it only rises,
  // so that two callers stamping one node keep the later stamp.
  std::uint64_t stamp() const { return stamp_.load(std::memory_order_acquire); }
  void raise_stamp(std::uint64_t to) {
    std::uint64_t now = stamp_.load(std::memory_order_relaxed);
    while (now < to && !stamp_.compare_exchange_weak(now, to, std::memory_order_acq_rel)) {
    }
  }

  EphemeralNode(InodeKind kind, std::uint16_t mode);

 private:
  using Children = std::unordered_map<std::string, EphemeralNodePtr>;

  EphemeralAttr attr_locked() const;  // requires mu_ (either mode)

  const InodeKind kind_;
  mutable std::shared_mutex mu_;
  std::uint16_t mode_;  // guarded by mu_
  // A file's bytes or a link's target (HeapVec), or a directory's children. Guarded by mu_.
  std::variant<HeapVec, Children> payload_;
  std::atomic<std::uint64_t> stamp_{0};
};

}  // namespace tulv::storage
