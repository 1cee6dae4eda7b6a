#pragma once

// `CommitRoots`: the root trees of the commits one repository has met, so that resolving the
// root of the stored commit asks the service only for a commit not seen before. A commit id names
// an immutable commit, whose root tree never changes: an entry is never wrong, only perhaps no
// longer needed, and nothing ever has to be forgotten for correctness (not on a reset, nor when
// another writer moves the change). The stored commit is nearly always the one added last (a
// snapshot's, or the one another writer's change brought), so a few entries suffice and the
// newest is looked at first.
//
// Thread-safety: every member may be called from any thread; one mutex guards the entries and
// is held for no call out (a leaf in the lock order). Lifetime: held by the repository's
// `WriteStateCell`.

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

#include "client/ids.h"

namespace tulv::data {

class CommitRoots {
 public:
  // How many commits are kept; adding one more forgets the one added first.
  static constexpr std::size_t kCapacity = 16;

  std::optional<client::TreeId> find(const client::CommitId& commit) const;
  // Keeps `tree` as the root of `commit`; a commit already kept is not added twice.
  void remember(const client::CommitId& commit, const client::TreeId& tree);
  std::size_t size() const;

 private:
  struct Entry {
    client::CommitId commit;
    client::TreeId tree;
  };

  mutable std::mutex mu_;
  // A ring: `newest_` is the slot written last, `size_` slots from it backwards are in use.
  std::array<Entry, kCapacity> entries_{};  // guarded by mu_
  std::size_t newest_ = 0;                  // guarded by mu_
  std::size_t size_ = 0;                    // guarded by mu_
};

}  // namespace tulv::data
