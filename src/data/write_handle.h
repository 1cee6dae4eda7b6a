#pragma once

// The right to change one repository. `TulvData::writeable` hands out a `WriteHandle`: the
// repository's client and a guard holding the repository's write-state lock in the upgradable
// mode, so one handle per repository exists at a time while readers go on. `ensure_change` turns
// it into a `ChangeHandle`, forking a change from the stored commit when the repository has no
// active change; file operations then go through the handle's client on its `change_id`, and
// `snapshot` (or `delete_path`, which snapshots by itself) records the result.
//
// The guard turns exclusive only while a fork's CreateChange runs and while a snapshot's commit
// is stored; readers of the write state wait only then. A holder reads the state through
// `state()` (its own guard), never through `TulvData`, which would take the lock a second time.
// A thread holding a handle must not wait for work queued on a bounded pool.
//
// Nor may it flush the write buffer (`storage::WriteWal::flush` and the sweeper's flush): the
// upload of a flush takes this repository's handle itself, and a flush may wait for another
// flush's upload, which waits for the handle held here. Every handle marks the thread that took
// it (`write_handle_held_on_this_thread`) so that checking builds turn such a flush into a
// fault instead of a deadlock.
//
// Thread-safety: a handle belongs to one thread at a time; it may move between threads.
// Lifetime: dropping the handle releases the lock. The handle keeps the lock's cell alive.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "client/ids.h"
#include "client/vcs_client.h"
#include "data/data_error.h"
#include "data/repo_state.h"
#include "util/upgradable_lock.h"

namespace tulv::data {

class ChangeHandle;

// Whether the calling thread took a write handle (of any repository) that is still held.
bool write_handle_held_on_this_thread();

// Marks the thread that took a write handle for as long as the handle (or the `ChangeHandle`
// made from it) lives. The mark stays with that thread when the handle moves: handles are taken
// and dropped within one blocking call. Movable; thread-safe to drop from any thread.
class WriteHandleMark {
 public:
  WriteHandleMark() = default;
  // Marks the calling thread.
  static WriteHandleMark mark_this_thread();
  WriteHandleMark(WriteHandleMark&&) noexcept = default;
  WriteHandleMark& operator=(WriteHandleMark&& other) noexcept;
  WriteHandleMark(const WriteHandleMark&) = delete;
  WriteHandleMark& operator=(const WriteHandleMark&) = delete;
  ~WriteHandleMark() { clear(); }

 private:
  void clear();
  // The marked thread's count of held handles; null when this mark holds none.
  std::shared_ptr<std::atomic<int>> count_;
};

class WriteHandle {
 public:
  // `guard` must hold `state.write->lock` in the upgradable mode (or be empty).
  WriteHandle(RepoState state, std::optional<util::UpgradableGuard> guard)
      : repo_(std::move(state)),
        guard_(std::move(guard)),
        mark_(guard_ ? WriteHandleMark::mark_this_thread() : WriteHandleMark()) {}
  WriteHandle(WriteHandle&&) noexcept = default;
  WriteHandle& operator=(WriteHandle&& other) noexcept {
    guard_.reset();  // before the cell it locks may go with `repo_`
    repo_ = std::move(other.repo_);
    guard_ = std::move(other.guard_);
    mark_ = std::move(other.mark_);
    return *this;
  }

  const std::shared_ptr<const client::VcsClient>& client() const { return repo_.client; }
  bool has_guard() const { return guard_ && guard_->owns_lock(); }

  // The write state as this handle sees it; the fault "guard missing" without a guard.
  std::expected<WriteState, DataError> state() const;
  // Runs `update` on the write state in the exclusive mode (waiting for the readers present to
  // leave), then returns to the upgradable mode. The fault "guard missing" without a guard.
  std::expected<void, DataError> update_exclusive(const std::function<void(WriteState&)>& update);

  // The active change, forked from the stored commit when there is none. On failure the handle
  // is dropped (its lock released) and the write state is unchanged.
  std::expected<ChangeHandle, DataError> ensure_change() &&;

 private:
  RepoState repo_;
  // Declared after `repo_`, so it is released before the cell it locks can go.
  std::optional<util::UpgradableGuard> guard_;
  WriteHandleMark mark_;
};

class ChangeHandle {
 public:
  ChangeHandle(ChangeHandle&&) noexcept = default;
  ChangeHandle& operator=(ChangeHandle&& other) noexcept {
    guard_.reset();  // before the cell it locks may go with `repo_`
    repo_ = std::move(other.repo_);
    guard_ = std::move(other.guard_);
    change_id_ = other.change_id_;
    commit_seq_ = other.commit_seq_;
    mark_ = std::move(other.mark_);
    return *this;
  }

  const std::shared_ptr<const client::VcsClient>& client() const { return repo_.client; }
  // The change every file operation of this handle addresses.
  const client::ChangeId& change_id() const { return change_id_; }
  bool has_guard() const { return guard_ && guard_->owns_lock(); }
  std::expected<WriteState, DataError> state() const;
  // The root tree of the stored commit (the one the view holds), read under the handle.
  std::expected<client::TreeId, DataError> stored_root() const;

  // Records the change as a commit, stores that commit and returns its root tree. The service
  // call runs under the upgradable mode; only the store is exclusive.
  // With `expected_last_op_id`, the snapshot expects that id instead of the client's: it records
  // the change as it stands after other writers' operations that the local view does not show
  // yet, without letting our next writes expect them.
  std::expected<client::TreeId, DataError> snapshot(
      std::optional<std::uint64_t> expected_last_op_id = std::nullopt);
  // The number the last snapshot's commit was stored with (see `WriteStateCell::seq`); 0 before.
  std::uint64_t commit_seq() const { return commit_seq_; }
  // Deletes `path` (never recursively) and snapshots.
  std::expected<client::TreeId, DataError> delete_path(std::string_view path);

 private:
  friend class WriteHandle;
  ChangeHandle(RepoState repo, std::optional<util::UpgradableGuard> guard,
               const client::ChangeId& change_id, WriteHandleMark mark)
      : repo_(std::move(repo)),
        guard_(std::move(guard)),
        change_id_(change_id),
        mark_(std::move(mark)) {}

  RepoState repo_;
  std::optional<util::UpgradableGuard> guard_;  // after `repo_`: released first
  client::ChangeId change_id_;
  std::uint64_t commit_seq_ = 0;
  WriteHandleMark mark_;
};

}  // namespace tulv::data
