#pragma once

// `OpLedger`: where each operation of the followed change stands between its arrival and the
// moment the local view shows it, for one realtime generation. An operation goes through these
// steps, each once and in this order:
//
//   1. Received. The change-operation watcher takes it from the stream under the repository's
//      write handle: it is told ours (the client's own-operation set) or theirs; theirs has its
//      paths marked unseen (`client::UnseenOps`) before the expected last op id is raised past
//      it; then it is recorded here (`record`). When a commit comes before the stream brought
//      the operations the change counts, the evolution-log watcher lists them itself and takes
//      each through the same step (`catch_up`); the stream's copy is then not recorded again.
//      Those a resend of our write stepped over (its paths marked, what our writes expect raised
//      past them), and those a replaced generation of the same change received and left unshown,
//      are handed over by the client at the next drain the same way (`stepped_over`), as a
//      stream opened since never brings them; with them, what the replaced ledger dropped past
//      its cap (`take_in_lost`), which this one then counts as its own.
//   2. Drained. The evolution-log watcher takes the recorded operations at each commit event it
//      acts on (`drain`); ours go there, since the view holds what we wrote.
//   3. Covered. A commit the view is brought to holds it: known when its id is at most what the
//      change's answer said before that commit (`next_commit_covers`, then `view_covers`), or
//      shown by the commit's trees (what one of its paths names changed, and no earlier
//      operation on that path can have made the change; `CommitWindow`). An operation not known
//      to be covered, or whose trees could not be listed, goes back (`requeue`) for the next
//      commit.
//   4. Invalidated. The view is invalidated at its paths (selectively, or by a reset) while or
//      after it is brought to a commit that covers it.
//   5. Published. Its paths go out as watch events and its unseen marks are cleared: only after
//      step 4, so that a reader woken by the event, and a write of ours to the path, build on
//      the view that shows it.
//
// An operation whose paths arrive after the commit that covers it was processed (its event
// overtook the stream of operations) is checked on arrival (`late_candidate`) and goes through
// 3 to 5 at once when that commit holds it (`take`). It stays recorded while it is checked: a
// drain meanwhile takes it up with the next commit, which then invalidates its paths.
//
// Invariants:
// - `received_op_id`, `next_commit_covers` and `view_covers` never go down.
// - Each recorded operation is in `ops` at most once, until it is drained or taken; one that is
//   put back is recorded again as it was. An operation is received once: by the stream, or by a
//   catch-up (which takes only operations past `received_op_id`, and after which the stream's
//   copy of each of those, and only of those, is dropped: `caught_up`). A catch-up records no
//   operation the view holds already (`held_in_view`).
// - `hints` holds the paths of every operation in `ops`, merged; past its cap it holds none and
//   says so, each operation in `ops` keeps only a few of its paths and the mark that the others
//   are not known (or `ops` is emptied, past `kMaxKeptOps`: `dropped_through`), and
//   `lost_through` names the newest operation whose paths went: every commit is brought in whole
//   until one covers it. An operation with paths not known may have changed anything: no later
//   one is shown by a commit's trees (which still show it by the paths it kept).
// - A mark is cleared by op id once the view holds a commit that covers the operation (I2 in
//   docs/ARCHITECTURE.md), whether or not the operation is still in `ops`; nothing clears the
//   mark of an operation that no commit the view holds is known to cover.
//
// A plain value: the realtime map guards each generation's ledger with its entry's lock, and
// every member here is one synchronous step with no I/O.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/ids.h"
#include "sync/realtime_hints.h"
#include "tulv/vcs.pb.h"

namespace tulv::sync {

// One operation's invalidations: each path with its recursive flag.
using OpInvalidations = std::vector<std::pair<std::string, bool>>;

// Past the cap an operation keeps this many of its paths (enough for its commit's trees to show
// it), followed by the repository itself, recursively, for the rest (`unknown_paths`).
inline constexpr std::size_t kWitnessPaths = 8;
// Past the cap the ledger keeps at most this many operations; beyond, they are dropped.
inline constexpr std::size_t kMaxKeptOps = 4096;

// Whether some of the operation's paths were not kept: it may have changed anything.
bool unknown_paths(const OpInvalidations& paths);

// What a drain hands over: the operations recorded since the last one, and what the ledger knows
// of the commits that hold them.
struct DrainedOps {
  std::map<std::uint64_t, OpInvalidations> ops;
  // Operations were dropped (up to `lost_through`): the view is brought to the commit in whole.
  bool overflowed = false;
  std::uint64_t lost_through = 0;
  // Operations were dropped whole (up to this id), not only some of their paths: no commit's
  // trees can show which of the others it holds.
  std::uint64_t dropped_through = 0;
  std::uint64_t received_op_id = 0;
  std::uint64_t next_commit_covers = 0;
};

// The last commit the evolution-log watcher brought the view to, when the change's answer then
// named it: operations up to `last_op_id` may be in it. One whose paths come only later is in
// it when what a path names differs between the trees before and after, unless an earlier
// operation on that path (`first_ops`: the first operation met on each path while the commit was
// brought in) can have made the difference.
struct CommitWindow {
  std::uint64_t last_op_id = 0;
  client::Oid before;
  client::Oid after;
  std::map<std::string, std::uint64_t, std::less<>> first_ops;
  // The first operation met whose paths were not all kept (0: none): it may have made any
  // difference, so no later operation is shown by the trees.
  std::uint64_t first_unknown = 0;
};

// An operation whose paths came after the commit the view holds, which contains it or may
// (`check`).
struct LateOp {
  OpInvalidations paths;
  std::optional<CommitWindow> check;
};

struct OpLedger {
  explicit OpLedger(std::size_t cap = kDefaultHintCap) : hints(cap) {}

  // Step 1: the operation `op_id` with its invalidations, as the change-operation stream brought
  // it; false (nothing recorded) when a catch-up took it in already.
  bool record(std::uint64_t op_id,
              const google::protobuf::RepeatedPtrField<vcs::FsInvalidation>& invalidations);
  // Step 1 for an operation the evolution-log watcher read itself because the stream had not
  // brought it when its commit came; false when the stream recorded it meanwhile.
  bool catch_up(std::uint64_t op_id,
                const google::protobuf::RepeatedPtrField<vcs::FsInvalidation>& invalidations);
  // Step 1 for another writer's operation a resend of our write stepped over before the stream
  // brought it (`client::VcsClient::stepped_over`): taken in as a catch-up takes one, unless this
  // ledger has it already. A stream opened after the resend starts past it.
  bool stepped_over(std::uint64_t op_id,
                    const google::protobuf::RepeatedPtrField<vcs::FsInvalidation>& invalidations);
  // Operations up to `lost` whose paths this ledger has not all (up to `dropped`: not at all),
  // as the generation this one replaced dropped them past its cap: counted as dropped here, so
  // that commits are brought in whole until one covers them (I5).
  void take_in_lost(std::uint64_t lost, std::uint64_t dropped) {
    lost_through = std::max({lost_through, lost, dropped});
    dropped_through = std::max(dropped_through, dropped);
  }
  // A catch-up met `op_id` and found the view holds it already (an operation from before this
  // generation's stream, shown or ours): it counts as received, and nothing is recorded.
  void held_in_view(std::uint64_t op_id) { received_op_id = std::max(received_op_id, op_id); }
  // Takes every recorded operation's paths, merged, and forgets the operations.
  InvalidationHints drain_hints();
  // Step 2: takes the recorded operations one by one.
  DrainedOps drain();
  // Puts operations back for the next commit: none known to hold them has been applied yet.
  void requeue(const std::map<std::uint64_t, OpInvalidations>& ops);
  // The view holds a commit that covers the operations up to `op_id`: those dropped past the
  // cap are in it when they are no later.
  void settle_lost(std::uint64_t op_id) {
    if (lost_through <= op_id) lost_through = 0;
    if (dropped_through <= op_id) dropped_through = 0;
  }
  // Every commit after the one the view holds now covers the operations up to `op_id`.
  void cover_next_commit(std::uint64_t op_id);
  // The commit the view holds now contains the operations up to `op_id`.
  void cover_view_commit(std::uint64_t op_id);
  // The view was brought to the commit of `processed`.
  void set_window(CommitWindow processed) { window = std::move(processed); }
  // The recorded operation `op_id`, when the commit the view holds contains it already or may
  // contain it (then with the window to check it against). It stays recorded while it is
  // checked, so that a drain meanwhile takes it up with the commit it processes; `take` claims
  // it once the check is done.
  std::optional<LateOp> late_candidate(std::uint64_t op_id);
  // The same for every recorded operation: those recorded while a commit was being processed.
  std::map<std::uint64_t, LateOp> late_candidates();
  // Takes the recorded operation `op_id`; false when it is no longer recorded (drained).
  bool take(std::uint64_t op_id) { return ops.erase(op_id) > 0; }

  InvalidationHints hints;
  // The same operations one by one, so that ours can be told from other writers' and an
  // operation that no processed commit contained yet can wait for the one that does.
  std::map<std::uint64_t, OpInvalidations> ops;
  // The highest operation id the change-operation watcher (or a catch-up) handed over.
  std::uint64_t received_op_id = 0;
  // The operations a catch-up took in that the stream has not brought again yet.
  std::set<std::uint64_t> caught_up;
  // The newest operation whose paths were dropped past the cap, until a commit the view holds
  // covers it; 0 when none was. Past the cap each operation keeps a few of its paths
  // (`kWitnessPaths`) and is kept itself, up to `kMaxKeptOps` operations; those dropped beyond
  // are named by `dropped_through`.
  std::uint64_t lost_through = 0;
  std::uint64_t dropped_through = 0;
  // Operations up to this id are in every commit after the one the view held when the change
  // was last asked for: the change's last op id then, when its commit was that one.
  std::uint64_t next_commit_covers = 0;
  // Operations up to this id are in the commit the view holds and were applied with it: one
  // whose paths arrive only now is applied on arrival.
  std::uint64_t view_covers = 0;
  std::optional<CommitWindow> window;
  // Past the cap of `hints`, the operations kept before they are dropped whole.
  std::size_t max_kept_ops = kMaxKeptOps;

 private:
  // Past the cap: the operations (or only the one `only` names) keep a few of their paths each,
  // or all are dropped when too many.
  void keep_witnesses(std::optional<std::uint64_t> only = std::nullopt);
  // Step 1 itself, once the operation is known not to be received already.
  void add(std::uint64_t op_id,
           const google::protobuf::RepeatedPtrField<vcs::FsInvalidation>& invalidations);
  // Whether the commit the view holds contains `op_id` (`known`) or may (`possible`).
  bool known(std::uint64_t op_id) const { return op_id <= view_covers; }
  bool possible(std::uint64_t op_id) const { return window && op_id <= window->last_op_id; }
  LateOp late(std::uint64_t op_id, OpInvalidations paths);
};

}  // namespace tulv::sync
