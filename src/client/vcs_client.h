#pragma once

// `VcsClient`: the client of one repository on the version-control service. Every operation runs
// in its DEBUG span, retries transient failures on the delay schedule of client/retry.h, and
// builds a fresh context and request for every attempt; operations return `VcsError` bare (the
// layers above add an `SdkContext`).
//
// Thread-safety: all operations may run concurrently on one shared client. `last_op_id` is read
// and stored with relaxed ordering, without a lock; the own and unseen operations and the
// unanswered batches beside it have their own leaf locks.
// Lifetime: shared by the holders of the repository's state; streams and calls in flight hold
// their own `CallTarget` copy, so the client may go away while they run.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/call.h"
#include "client/ids.h"
#include "client/paged_stream.h"
#include "client/repo_target.h"
#include "client/unseen_ops.h"
#include "client/watch_stream.h"
#include "tulv/vcs.pb.h"

namespace tulv::client {

class ServiceClient;

template <class T>
using VcsResult = std::expected<T, VcsError>;

// A change with the conflicts the service lists for it, in the service's order.
struct ChangeWithConflicts {
  vcs::Change change;
  std::vector<vcs::ConflictInfo> conflicts;
};

// A revision resolved to the change to work on and its current commit.
struct ResolvedRev {
  ChangeId change_id;
  CommitId commit_id;
  friend bool operator==(const ResolvedRev&, const ResolvedRev&) = default;
};

// The git modes the file operations send.
inline constexpr std::uint32_t kModeFile = 100644;
inline constexpr std::uint32_t kModeExecutable = 100755;

using TreeEntryStream = PagedStream<vcs::ListTreeRequest, vcs::ListTreeResponse, vcs::TreeEntry>;
using ChangeStream = PagedStream<vcs::ListChangesRequest, vcs::ListChangesResponse, vcs::Change>;

// Bookmark names, page after page ("refs/heads/" cut from each ref name that begins with it).
class BookmarkStream {
 public:
  explicit BookmarkStream(
      PagedStream<vcs::ListRefsRequest, vcs::ListRefsResponse, vcs::RefInfo> refs)
      : refs_(std::move(refs)) {}
  std::optional<VcsResult<std::string>> next();

 private:
  PagedStream<vcs::ListRefsRequest, vcs::ListRefsResponse, vcs::RefInfo> refs_;
};

// How one call of a write tries: `Attempts::Retried`, on the client's delay schedule within the
// call; `Attempts::One`, once, for a caller that waits between tries itself without holding what
// it holds during the call. `ticket` (with `Attempts::One`) names the caller's write across its
// tries, 0 for none.
struct WriteTry {
  Attempts attempts = Attempts::Retried;
  std::uint64_t ticket = 0;

  WriteTry() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a bare `Attempts` is a write with no ticket.
  WriteTry(Attempts a) : attempts(a) {}
  WriteTry(Attempts a, std::uint64_t t) : attempts(a), ticket(t) {}
};

class VcsClient {
 public:
  // Never fails: a key that gRPC cannot carry in metadata gives an empty authorization value,
  // and the service's answers report the problem.
  static std::shared_ptr<VcsClient> create(const ServiceClient& service,
                                           const std::optional<std::string>& api_key,
                                           std::string repo_id, RetryConfig retry);
  // The same with the organisation client's own key and retry settings.
  static std::shared_ptr<VcsClient> create(const ServiceClient& service, std::string repo_id);

  const std::string& repo_id() const { return target_.repo_id; }
  const RetryConfig& retry() const { return target_.retry; }
  // The authorization value every request carries ("Bearer <key>" or empty).
  const std::string& authorization() const { return target_.authorization; }

  // A copy for one call or stream: shares the channel, not `last_op_id`.
  CallTarget clone() const { return target_; }

  // The last operation id of the repository's change that this client knows of.
  std::uint64_t last_op_id() const { return last_op_id_.load(std::memory_order_relaxed); }
  void set_last_op_id(std::uint64_t value) const {
    last_op_id_.store(value, std::memory_order_relaxed);
  }
  // Raises the value to `value` when that is larger (the change-operation watcher's update).
  void raise_last_op_id(std::uint64_t value) const;

  // Whether this client applied the operation `op_id` (an ApplyOps answered through it): the
  // realtime watchers leave our own operations out of what other writers changed. The answer
  // is forgotten once asked for, and the oldest ids go past `kOwnOpsKept`.
  bool take_own_op(std::uint64_t op_id) const;
  // The same question, leaving the answer for `take_own_op`.
  bool is_own_op(std::uint64_t op_id) const;

  // Other writers' operations the local view does not show yet; `apply_ops` refuses a write
  // that touches one of their paths as stale, before anything is sent.
  UnseenOps& unseen() const { return unseen_; }

  // Other writers' operations of `change` whose paths are marked and that what our writes expect
  // was raised past, which no ledger of a watcher generation holds, oldest first: a resend of
  // ours stepped over them before a change-operation watcher received them, or the generation
  // that received them was replaced (by a switch onto the same change) before its view showed
  // them. A stream opened since starts past them and never brings them, so the evolution-log
  // watcher takes them into its ledger at its next drain and forgets them here, as does the
  // change-operation watcher once it receives one. Kept for one change: keeping those of
  // another change forgets the ones kept before.
  struct SteppedOver {
    std::vector<vcs::OpEvent> events;
    // Such operations up to `lost_through` may lack paths in `events`, and up to
    // `dropped_through` be missing from it: the replaced generation's ledger kept only a few paths
    // of each, or dropped them whole, past its cap, or this list dropped its oldest past its own.
    // The ledger that takes them in brings commits in whole until one covers them. 0: none.
    std::uint64_t lost_through = 0;
    std::uint64_t dropped_through = 0;
    bool empty() const { return events.empty() && lost_through == 0; }
  };
  SteppedOver stepped_over(const ChangeId& change) const;
  void keep_stepped_over(const ChangeId& change, std::vector<vcs::OpEvent> events) const;
  // Raises the bounds of what may be missing (`SteppedOver`); `lost_through` is raised to
  // `dropped_through` at least.
  void keep_stepped_loss(const ChangeId& change, std::uint64_t lost_through,
                         std::uint64_t dropped_through) const;
  void forget_stepped_over(const ChangeId& change, std::uint64_t op_id) const;
  // A ledger took in the bounds given: each is forgotten unless it was raised since.
  void forget_stepped_loss(const ChangeId& change, std::uint64_t lost_through,
                           std::uint64_t dropped_through) const;

  // Reads.
  VcsResult<ChangeWithConflicts> get_change(const ChangeId& change_id) const;
  VcsResult<vcs::Commit> get_commit(const CommitId& commit_id) const;
  VcsResult<vcs::RefInfo> resolve_ref(std::string_view ref_name) const;
  VcsResult<ResolvedRev> resolve_rev(const RepoTarget& rev) const;
  // The embedded commit's id, else `current_commit_oid`, else Internal.
  static VcsResult<CommitId> current_commit(const vcs::Change& change);

  // Change creation and snapshots. An absent message is left off the wire; an empty one is sent.
  VcsResult<vcs::Change> create_from_commit(const CommitId& base,
                                            const std::optional<std::string>& message) const;
  VcsResult<vcs::Change> create_from_ref(std::string_view ref_name,
                                         const std::optional<std::string>& message) const;
  VcsResult<vcs::Change> create_from_change(const ChangeId& change_id,
                                            const std::optional<std::string>& message) const;
  VcsResult<vcs::Change> create_from_rev(const RepoTarget& rev,
                                         const std::optional<std::string>& message) const;
  // `expected_last_op_id` in place of `last_op_id`, when given: a snapshot that records other
  // writers' operations already in the change without raising what our writes expect.
  VcsResult<vcs::SnapshotChangeResponse> snapshot(
      const ChangeId& change_id, const std::optional<std::string>& message,
      std::optional<std::uint64_t> expected_last_op_id = std::nullopt) const;

  // Bookmarks. The answer's bookmark is passed on as it comes, absent or not.
  VcsResult<std::optional<vcs::BookmarkInfo>> create_bookmark(std::string_view name,
                                                              const CommitId& commit) const;
  VcsResult<std::optional<vcs::BookmarkInfo>> move_bookmark(std::string_view name,
                                                            std::uint64_t expected_update_seq,
                                                            const CommitId& commit) const;
  BookmarkStream list_bookmarks() const;

  // File operations on a change, through ApplyOps. Every attempt sends all operations and the
  // current `last_op_id` as the expected last operation id; a success stores the answer's. With
  // `Attempts::One` a transient failure ends the call at once (a stale refusal is still settled
  // and, where allowed, sent again after taking in other writers' operations).
  //
  // A call whose attempts all ended without an answer after they were sent (its outcome is
  // unknown) leaves its batch to be settled: the next call on the change settles it first.
  //
  // A try of a write that its caller retries itself (`WriteTry::ticket`, see `RetriedWrite`)
  // goes by what the settlement told of the write's earlier try: landed, the try resolves with
  // the answer it would have had and sends nothing; not landed, it sends the earlier try's batch
  // again (the operations given now are not read: their content may have moved into that batch);
  // unknown for good, it fails unreachable.
  VcsResult<vcs::ApplyOpsResponse> apply_ops(const ChangeId& change_id, std::vector<vcs::Op> ops,
                                             WriteTry tries = {}) const;
  // Settles the batches that earlier calls on `change_id` sent without getting an answer, by
  // reading the change's operations and a snapshot of it: one that landed counts as ours (its
  // id never marked as another writer's, and what our writes expect raised to it); one that did
  // not is forgotten. Each read is one attempt with a short deadline, as the caller holds the
  // write handle. UNAVAILABLE, with the batches kept, while the service cannot tell. Batches
  // of other changes are forgotten: nothing of ours follows them. `apply_ops` runs it first; a
  // caller that checks the marks before sending runs it before that.
  // The files each batch found landed left at its paths (the last content operation on each),
  // so that the caller knows them for its own: also when a later batch could not be read, as
  // those that landed are settled for good and no later call hands their files out again.
  struct LeftFile {
    std::string path;
    Oid blob;
  };
  struct Settlement {
    std::vector<LeftFile> left;
    // UNAVAILABLE when a batch could not be read: it and the batches after it stay kept.
    VcsResult<void> done;
  };
  Settlement settle_unanswered(const ChangeId& change_id) const;
  // The content is moved into the one request every attempt sends: pass a file's content by
  // moving it in, and no copy of it is made here.
  VcsResult<vcs::ApplyOpsResponse> create_file(const ChangeId& change_id, std::string_view path,
                                               std::string content,
                                               std::optional<std::uint32_t> mode,
                                               WriteTry tries = {}) const;
  VcsResult<vcs::ApplyOpsResponse> modify_file(const ChangeId& change_id, std::string_view path,
                                               std::string content, WriteTry tries = {}) const;
  VcsResult<vcs::ApplyOpsResponse> delete_path(const ChangeId& change_id, std::string_view path,
                                               bool recursive, WriteTry tries = {}) const;
  VcsResult<vcs::ApplyOpsResponse> move_path(const ChangeId& change_id, std::string_view from_path,
                                             std::string_view to_path, WriteTry tries = {}) const;
  VcsResult<vcs::ApplyOpsResponse> set_symlink(const ChangeId& change_id, std::string_view path,
                                               std::string_view target, WriteTry tries = {}) const;
  VcsResult<vcs::ApplyOpsResponse> set_mode(const ChangeId& change_id, std::string_view path,
                                            std::uint32_t mode, WriteTry tries = {}) const;

  // The tickets of writes retried by their callers (`RetriedWrite`): opened for the write's
  // first try, closed when the write ends. While open, a settlement of the write's batch records
  // what it found for the write's next try.
  std::uint64_t open_write() const;
  void close_write(std::uint64_t ticket) const;
  // Whether a settlement found the write's earlier try landed: its next try sends nothing.
  bool write_landed(std::uint64_t ticket) const;
  // Whether the earlier try's outcome can never be told (a later operation changed its paths,
  // the write's change was left, or the service will not say): trying again cannot help.
  bool write_untold(std::uint64_t ticket) const;

  // Extended attributes.
  VcsResult<std::unordered_map<std::string, std::string>> get_xattrs(std::string_view path) const;
  VcsResult<std::vector<std::string>> set_xattrs(std::string_view path,
                                                 std::vector<vcs::XattrEntry> entries) const;
  VcsResult<bool> clear_xattrs(std::string_view path) const;

  // The content of a blob. Offset 0 and length 0 ask for the whole blob, which is then checked
  // against the blob id and never returned when it does not match: a stream that ended without
  // its end marker may have been cut short and is tried again (Internal, retried); content that
  // arrived whole under the wrong id fails the call (Internal) without another attempt. The
  // buffer is the caller's, to move into shared storage without copying its bytes. A stream that
  // carries more than `length` bytes (when not 0), else more than `size` (the blob's size, when
  // the caller knows it), else more than `kMaxBlobBytes`, fails with OutOfRange as soon as it
  // does, without another attempt.
  VcsResult<std::string> get_blob(const Oid& oid, std::uint64_t offset = 0,
                                  std::uint64_t length = 0,
                                  std::optional<std::uint64_t> size = std::nullopt) const;

  // Paged listings; nothing is sent before the first `next`.
  TreeEntryStream list_tree(const TreeId& tree) const;
  ChangeStream list_changes(const CommitId& from) const;

  // The change's operations with ids in (`after`, `through`], as the service lists them.
  VcsResult<std::vector<vcs::OpEvent>> ops_after(const ChangeId& change_id, std::uint64_t after,
                                                 std::uint64_t through) const;
  // The realtime streams, opened now and never retried.
  std::unique_ptr<WatchStream<vcs::OpEvent>> watch_change_ops(
      const std::optional<ChangeId>& change_id, std::uint64_t resume_op_id) const;
  std::unique_ptr<WatchStream<vcs::EvoLogEvent>> watch_evo_log(
      const std::optional<ChangeId>& change_id, std::uint64_t resume_event_id) const;

 private:
  explicit VcsClient(CallTarget target) : target_(std::move(target)) {}

  // How often a write refused as stale is sent again after taking in other writers' operations
  // that touch none of its paths.
  static constexpr int kStaleResends = 12;

  // Stores what an answer of ours says: the id to expect next, and that the operation is ours.
  void record_own_answer(const vcs::ApplyOpsResponse& answer) const;
  void remember_own_op(std::uint64_t op_id) const;
  // Starts the stepped-over list over for `change` when it kept another's; stepped_mu_ held.
  void follow_stepped_locked(const ChangeId& change) const;

  // What reading the service told of a batch sent without an answer.
  struct Landing {
    enum class Kind {
      // No attempt of it landed.
      None,
      // One landed: `answer` is the one it would have had.
      Ours,
      // Our operation may be among them, but a later one changed its paths: nobody can tell.
      Untold,
    };
    Kind kind = Kind::None;
    vcs::ApplyOpsResponse answer;
  };
  // Which attempt of `request` landed, if any: `unanswered` holds the ids its attempts expected
  // (the service applies a batch only right after the id it expected), `listed` the change's
  // operations after the smallest of them through `last`. An operation found ours is counted as
  // ours from then on and its marks go. `reader` reads the service (this client, or one of the
  // same target that tries once).
  VcsResult<Landing> find_landing(const VcsClient& reader, const ChangeId& change_id,
                                  const vcs::ApplyOpsRequest& request,
                                  const std::set<std::uint64_t>& unanswered, std::uint64_t last,
                                  const std::vector<vcs::OpEvent>& listed) const;

  // A batch of an earlier call whose attempts all went without an answer after they were sent.
  struct Unanswered {
    ChangeId change;
    vcs::ApplyOpsRequest request;
    // The ids its attempts expected.
    std::set<std::uint64_t> expected;
    // The write it is a try of, when its caller retries it (0: none).
    std::uint64_t ticket = 0;
  };
  void keep_unanswered(Unanswered batch) const;
  // Settles one such batch of `change_id`, reading the service through `reader`: ours (with the
  // answer it would have had), not landed, untold, or an error while nobody can tell yet.
  VcsResult<Landing> settle_one(const VcsClient& reader, const ChangeId& change_id,
                                const Unanswered& batch) const;

  // What a retried write's next try goes by (see `apply_ops`).
  struct OpenWrite {
    enum class State {
      // Nothing tried yet, or nothing kept of the last try.
      Fresh,
      // The last try's outcome is unknown: its batch waits in `unanswered_`.
      Unanswered,
      // The last try did not land (or was not sent): `request` goes out again.
      Unsent,
      // The last try landed: `answer` is the one it would have had.
      Landed,
      // Nobody can tell whether the last try landed.
      Untold,
    };
    State state = State::Fresh;
    vcs::ApplyOpsRequest request;
    vcs::ApplyOpsResponse answer;
  };
  // Records, while the write is open, what became of a try: `request` when it goes out again.
  void record_try(std::uint64_t ticket, OpenWrite::State state, vcs::ApplyOpsRequest request = {},
                  vcs::ApplyOpsResponse answer = {}) const;
  // Keeps `request` as the write's batch when nothing of an earlier try is kept: it was built
  // from operations the caller moved in, and the next try sends it.
  void keep_first_try(std::uint64_t ticket, vcs::ApplyOpsRequest request) const;
  // One call of `apply_ops` and its steps (apply_ops.cc).
  struct Write;

  static constexpr std::size_t kOwnOpsKept = 4096;

  CallTarget target_;
  mutable std::atomic<std::uint64_t> last_op_id_{0};
  mutable std::mutex own_ops_mu_;
  mutable std::set<std::uint64_t> own_ops_;  // guarded by own_ops_mu_
  mutable UnseenOps unseen_;
  mutable std::mutex stepped_mu_;
  mutable ChangeId stepped_change_;                        // guarded by stepped_mu_
  mutable std::map<std::uint64_t, vcs::OpEvent> stepped_;  // guarded by stepped_mu_
  mutable std::uint64_t stepped_lost_through_ = 0;         // guarded by stepped_mu_
  mutable std::uint64_t stepped_dropped_through_ = 0;      // guarded by stepped_mu_
  mutable std::mutex unanswered_mu_;
  mutable std::vector<Unanswered> unanswered_;  // guarded by unanswered_mu_, oldest first
  mutable std::map<std::uint64_t, OpenWrite> open_writes_;  // guarded by unanswered_mu_
  mutable std::uint64_t next_ticket_ = 1;                   // guarded by unanswered_mu_
};

}  // namespace tulv::client
