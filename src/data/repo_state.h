#pragma once

// The per-repository state the data layer keeps once a repository is first used: the
// repository's own client, its write state behind the repository's write-state lock, and the root
// trees of the commits it met (`CommitRoots`, behind a lock of its own that is taken alone).
//
// Lock rules for the write-state lock (one `UpgradableLock` per repository):
// - shared: readers that copy the ids (current change, root tree, write target);
// - upgradable: the one `WriteHandle` of the repository, for a whole mutation sequence; it turns
//   exclusive only while it stores a fork or a snapshot's commit;
// - exclusive: switching the change (`TulvData::edit_change`) and advancing the commit.
// Nobody takes the lock in one mode while holding it in another: a handle holder reads the state
// through its own guard.
//
// Thread-safety: `RepoState` is a pair of shared handles, copied freely across threads; every
// copy reaches the same client and the same lock. Lifetime: the cell lives as long as any copy
// or guard holder, so a guard never outlives its lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "client/ids.h"
#include "client/vcs_client.h"
#include "data/commit_roots.h"
#include "util/upgradable_lock.h"

namespace tulv::data {

// Where a repository stands and whether writes go to a change of our own.
struct WriteState {
  // True when `change_id` is the active change that receives writes; false when the ids only
  // record where the repository stands, so the first write forks a change from `commit_id`.
  bool has_change = false;
  // All zero when the revision names no change (an empty repository).
  client::ChangeId change_id;
  client::CommitId commit_id;
  // The id of `commit_id`'s entry in the change's evolution log; 0 when not known. The events of
  // the log come late, and one no later than this must never bring an older commit back.
  std::uint64_t commit_event_id = 0;
  // The change's operations up to this id are all in `commit_id`: known for a commit of our own
  // snapshot, which the service answers with it; 0 when not known.
  std::uint64_t covered_op_id = 0;

  friend bool operator==(const WriteState&, const WriteState&) = default;
};

// The answer of the GetChange that loaded the state, kept for the first registration of the
// repository's watchers, which would otherwise ask the same question a moment later. Taken once;
// an answer older than `kFreshFor` is not handed out (the registration then asks itself).
class LoadedChange {
 public:
  static constexpr std::chrono::seconds kFreshFor{2};
  using Answer = client::VcsResult<client::ChangeWithConflicts>;

  void keep(const client::ChangeId& change, Answer answer) {
    std::lock_guard lock(mu_);
    kept_.emplace(Kept{change, std::chrono::steady_clock::now(), std::move(answer)});
  }
  // The kept answer when it read `change` and is fresh; whatever was kept is gone afterwards.
  std::optional<Answer> take(const client::ChangeId& change) {
    std::optional<Kept> kept;
    {
      std::lock_guard lock(mu_);
      if (!kept_) return std::nullopt;
      kept.swap(kept_);
    }
    if (kept->change != change || std::chrono::steady_clock::now() - kept->at >= kFreshFor) {
      return std::nullopt;
    }
    return std::move(kept->answer);
  }

 private:
  struct Kept {
    client::ChangeId change;
    std::chrono::steady_clock::time_point at;
    Answer answer;
  };
  std::mutex mu_;
  std::optional<Kept> kept_;  // guarded by mu_
};

// The write state and the lock that guards it, and the root trees of the commits met.
struct WriteStateCell {
  explicit WriteStateCell(WriteState initial) : state(initial) {}

  util::UpgradableLock lock;
  WriteState state;  // guarded by lock
  // Rises whenever `state` is written, so that the root trees read from it can be ordered: a
  // tree read with a higher number is never older than one read with a lower. Guarded by lock.
  std::uint64_t seq = 0;
  // Filled from GetCommit's answers and from snapshots; guarded by its own mutex, so it is read
  // and filled in any mode of `lock`, or with none.
  CommitRoots roots;
  // Guarded by its own mutex, like `roots`.
  LoadedChange loaded_change;
};

struct RepoState {
  std::shared_ptr<const client::VcsClient> client;
  std::shared_ptr<WriteStateCell> write;

  // The ids as stored, copied under the shared mode.
  WriteState read_write_state() const {
    util::SharedGuard guard(write->lock);
    return write->state;
  }
  // The ids as stored and their number (see `WriteStateCell::seq`), copied together.
  std::pair<WriteState, std::uint64_t> read_numbered_state() const {
    util::SharedGuard guard(write->lock);
    return {write->state, write->seq};
  }
};

}  // namespace tulv::data
