#pragma once

// What the inode file system knows of a repository's view of its change: the roots it was built
// from, the realtime watchers that keep it current, and how it is reset.

#include <cstdint>
#include <optional>
#include <string>

#include "client/ids.h"
#include "inode/inode_record.h"

namespace tulv::inode {

// A snapshot's root tree and the number its commit was stored with: of two roots of a repository
// (written here, or read after another writer's change), the one with the higher number is
// never the older.
// None: the operation took effect but its snapshot failed; the repository owes its view a
// repair (see `TulvLL::repair_owed_view`).
struct WrittenTree {
  std::optional<client::TreeId> root;
  std::uint64_t seq = 0;
};

// A snapshot of the current change expecting its last op id, made under the write handle so
// that the watchers take it as ours: the op id it covers, its commit and its root tree.
struct MarksSnapshot {
  std::uint64_t covered_op_id = 0;
  client::CommitId commit;
  client::TreeId root;
};

// What a repository whose view is owed a repair owes: whether a snapshot is owed, and the mark's
// number (see `TulvLL::owe_view_repair`).
struct OwedRepair {
  bool snapshot = false;
  std::uint64_t mark = 0;
};

// The realtime watchers of one repository, as far as the inode layer knows them.
struct RealtimeRecord {
  // The change the current generation follows, or is being started for.
  client::ChangeId change;
  // Counts the generations this instance registered for the repository.
  std::uint64_t generation = 0;
  // A start for `change` is under way; `claim` names the caller that runs it.
  bool starting = false;
  std::uint64_t claim = 0;
};

// One inode loaded below a repository root, as a reset or a realtime invalidation evicts it.
struct StaleDescendant {
  std::string name;
  Ino ino = 0;
  Ino parent = 0;
  friend bool operator==(const StaleDescendant&, const StaleDescendant&) = default;
};

// Why a repository's local view is reset: a switch to another change drops everything local
// to the old view; a refresh of the same change (another writer's work) keeps the ephemeral
// tree, whose ignored files and local directories still belong to this change.
enum class ResetKind { Switch, SameChange };

}  // namespace tulv::inode
