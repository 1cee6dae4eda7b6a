#pragma once

// `UnseenOps`: the paths that other writers' operations on the followed change touched and that
// the local view does not show yet. The change-operation watcher marks an operation's paths as it
// arrives, before it raises the expected last operation id past it; the evolution-log watcher
// clears them once the view holds a commit with the operation. Until then a write of ours that
// touches such a path (the path itself, a directory above a path changed recursively, or a
// directory below which one was changed) is refused as stale before it is sent: raising the id
// makes the service accept our writes again, and this keeps those writes off bytes we never
// showed.
//
// Thread-safety: every member may be called from any thread; one mutex, a leaf lock held for no
// I/O. Marks and writes of the change happen under the repository's write handle, so a write
// either sees an operation's marks or was sent before the id was raised past it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/ids.h"
#include "tulv/vcs.pb.h"

namespace tulv::client {

// One operation's invalidated paths, as the service sent them, with their recursive flags.
using OpPaths = std::vector<std::pair<std::string, bool>>;

class UnseenOps {
 public:
  // Starts following `change`: the marks of any other change go. Marks of the same change stay,
  // as the view may not have caught up with them.
  void follow(const ChangeId& change);

  // The operation `op_id` of `change` arrived. Another writer's (not one of `own`, newer than
  // every operation already classified, as a stream that resumes sends some again) has its paths
  // marked, unless the view holds a commit known to cover it already: the change-operation
  // stream, or the listing of a refused write, may bring an operation only after the
  // evolution-log watcher brought the view past it, and a mark made then would never clear.
  // Whether it marked.
  bool classify(const ChangeId& change, std::uint64_t op_id, bool own, const OpPaths& paths);

  // The view shows the operation `op_id` of `change`: its marks go (a later operation's marks on
  // the same paths stay). A watcher left behind by a switch names the change it followed: the
  // marks of the change followed now are not its to clear, as op ids of two changes do not
  // compare.
  void clear(const ChangeId& change, std::uint64_t op_id, const OpPaths& paths);

  // The view holds a commit of `change` with every operation up to `op_id`: the marks of those
  // operations go, whichever paths they name (I2), and none of them is marked again. Nothing goes
  // when `change` is not followed.
  void clear_through(const ChangeId& change, std::uint64_t op_id);

  // Why a write of `ops` to `change` must wait for the view, when it must.
  std::optional<std::string> refusal(const ChangeId& change,
                                     const google::protobuf::RepeatedPtrField<vcs::Op>& ops) const;

  // Whether a path of the operation `op_id` of `change` is still marked (by it or a later one):
  // what it changed there is not shown yet.
  bool marked(const ChangeId& change, std::uint64_t op_id, const OpPaths& paths) const;
  // Whether a path is still marked by an operation of `change` up to `op_id` (a later
  // operation's mark on the same path stands for both).
  bool marked_through(const ChangeId& change, std::uint64_t op_id) const;

  // Whether a write to `path` of `change` must wait for the view (see `refusal`).
  bool marks(const ChangeId& change, std::string_view path) const;

  // Whether the marks are those of `change`: its realtime watchers keep them.
  bool follows(const ChangeId& change) const;
  bool empty() const;
  // The newest operation of the followed change classified so far.
  std::uint64_t classified_through() const;

 private:
  struct Mark {
    std::uint64_t op_id = 0;
    bool recursive = false;
  };

  // `follow` with mu_ held.
  void follow_locked(const ChangeId& change);
  // The mark that keeps a write to `path` waiting, with mu_ held; null when none does.
  const std::pair<const std::string, Mark>* mark_for_locked(std::string_view path) const;

  mutable std::mutex mu_;
  ChangeId change_;                                 // guarded by mu_
  std::uint64_t classified_through_ = 0;            // guarded by mu_
  std::uint64_t shown_through_ = 0;                 // guarded by mu_; a commit the view held
  std::map<std::string, Mark, std::less<>> marks_;  // guarded by mu_; keys without edge slashes
};

}  // namespace tulv::client
