#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "client/op_paths.h"
#include "client/vcs_client.h"

namespace tulv::client {
namespace {

using Answer = std::expected<vcs::ApplyOpsResponse, grpc::Status>;

// How long a listing of the change's operations after a stale refusal may take.
constexpr auto kListOpsWait = std::chrono::seconds(10);

// How long one read of a settlement under the write handle may take, retries included, so that in
// an outage the handle is free again soon for foreground calls and the watchers' resets.
constexpr auto kSettleReadTime = std::chrono::seconds(3);

// One attempt: one request with every operation, then the one answer, within a time that grows
// with the request's bytes.
Answer apply_ops_attempt(const CallTarget& target, const vcs::ApplyOpsRequest& request) {
  auto context = target.new_context(attempt_time_limit(target.retry, request.ByteSizeLong()));
  // The headers go out with the one message and the half-close, in one batch and one write to
  // the socket: opened uncorked, the stream sends them alone first and waits on the call's queue
  // for that send: about 0.1 ms of a small write at 0 ms.
  context->set_initial_metadata_corked(true);
  Decoded<vcs::ApplyOpsResponse> answer;
  // Replaced when a message arrives; an OK end without one keeps it.
  answer.status = missing_response_status();
  auto writer = open_writer<vcs::ApplyOpsRequest>(*target.channel, target.methods->apply_ops,
                                                  *context, answer);
  // A failed write means the call is over; Finish gives the reason.
  writer->Write(request, grpc::WriteOptions().set_last_message());
  grpc::Status status = writer->Finish();
  if (!status.ok()) return std::unexpected(attempt_status(std::move(status)));
  if (!answer.status.ok()) return std::unexpected(std::move(answer.status));
  return std::move(answer.message);
}

// The paths a batch of operations changes, without edge slashes.
std::set<std::string, std::less<>> touched_paths(
    const google::protobuf::RepeatedPtrField<vcs::Op>& ops) {
  std::vector<std::string_view> paths;
  for (const vcs::Op& op : ops) append_op_paths(op, paths);
  std::set<std::string, std::less<>> out;
  for (std::string_view path : paths) out.emplace(trim_slashes(path));
  return out;
}

// Whether an operation event names what our batch changed: each of our paths, and nothing but
// them and the directories above them.
bool names_our_paths(const vcs::OpEvent& event, const std::set<std::string, std::less<>>& ours) {
  if (ours.empty()) return false;
  std::set<std::string, std::less<>> named;
  for (const vcs::FsInvalidation& inv : event.invalidations()) {
    std::string_view path = trim_slashes(inv.path());
    bool related = ours.contains(path) || std::ranges::any_of(ours, [&](const std::string& own) {
                     return is_below(own, path);
                   });
    if (!related) return false;
    named.emplace(path);
  }
  return std::ranges::all_of(ours, [&](const std::string& own) { return named.contains(own); });
}

// Whether an operation event touches any of our paths: one of them, a directory above one, or
// something below one.
bool touches_our_paths(const vcs::OpEvent& event, const std::set<std::string, std::less<>>& ours) {
  return std::ranges::any_of(event.invalidations(), [&](const vcs::FsInvalidation& inv) {
    std::string_view path = trim_slashes(inv.path());
    return std::ranges::any_of(ours, [&](const std::string& own) {
      return own == path || is_below(own, path) || is_below(path, own);
    });
  });
}

using Entry = std::optional<vcs::TreeEntry>;

// The entry at `path` below the tree `root`, or nothing when no entry is there.
VcsResult<Entry> entry_at(const VcsClient& client, TreeId root, std::string_view path) {
  path = trim_slashes(path);
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    Entry found;
    TreeEntryStream stream = client.list_tree(root);
    while (auto item = stream.next()) {
      if (!*item) return std::unexpected(std::move(item->error()));
      if ((*item)->name() == name) found = std::move(**item);
    }
    if (!found || slash == std::string_view::npos) return found;
    if (found->kind() != vcs::TREE_ENTRY_KIND_TREE) return Entry();
    auto oid = Oid::from_wire(found->target_oid());
    if (!oid) return std::unexpected(VcsError::grpc(grpc::StatusCode::INTERNAL, oid.error()));
    root = TreeId(*oid);
    path.remove_prefix(slash + 1);
  }
}

bool holds_blob(const Entry& entry, vcs::TreeEntryKind kind, std::string_view content) {
  if (!entry || entry->kind() != kind) return false;
  auto oid = Oid::from_wire(entry->target_oid());
  return oid && *oid == blob_oid(content);
}

// Whether the tree `root` holds what our batch leaves at its paths: the content, kind and mode
// each operation sets, or the path's absence. Only the last operation on a path is checked, as it
// decides what the path holds.
VcsResult<bool> holds_our_ops(const VcsClient& client, const TreeId& root,
                              const google::protobuf::RepeatedPtrField<vcs::Op>& ops) {
  std::set<std::string, std::less<>> decided;
  auto first_on_path = [&](const std::string& path) {
    return decided.emplace(trim_slashes(path)).second;
  };
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    const vcs::Op& op = *it;
    std::vector<std::pair<std::string, std::function<bool(const Entry&)>>> checks;
    switch (op.op_case()) {
      case vcs::Op::kCreateFile: {
        const auto& create = op.create_file();
        checks.emplace_back(create.path(), [&create](const Entry& entry) {
          return holds_blob(entry, vcs::TREE_ENTRY_KIND_FILE, create.data()) &&
                 (create.mode() == 0 || entry->mode() == create.mode());
        });
        break;
      }
      case vcs::Op::kModifyFile: {
        const auto& modify = op.modify_file();
        checks.emplace_back(modify.path(), [&modify](const Entry& entry) {
          return holds_blob(entry, vcs::TREE_ENTRY_KIND_FILE, modify.data());
        });
        break;
      }
      case vcs::Op::kDeletePath:
        checks.emplace_back(op.delete_path().path(),
                            [](const Entry& entry) { return !entry.has_value(); });
        break;
      case vcs::Op::kSetSymlink: {
        const auto& link = op.set_symlink();
        checks.emplace_back(link.path(), [&link](const Entry& entry) {
          return holds_blob(entry, vcs::TREE_ENTRY_KIND_SYMLINK, link.target());
        });
        break;
      }
      case vcs::Op::kSetMode: {
        const auto& mode = op.set_mode();
        checks.emplace_back(mode.path(), [&mode](const Entry& entry) {
          return entry.has_value() && entry->mode() == mode.mode();
        });
        break;
      }
      case vcs::Op::kMovePath: {
        const auto& move = op.move_path();
        checks.emplace_back(move.to_path(), [](const Entry& entry) { return entry.has_value(); });
        if (trim_slashes(move.from_path()) != trim_slashes(move.to_path())) {
          checks.emplace_back(move.from_path(),
                              [](const Entry& entry) { return !entry.has_value(); });
        }
        break;
      }
      case vcs::Op::OP_NOT_SET:
        break;
    }
    for (auto& [path, holds] : checks) {
      if (!first_on_path(path)) continue;
      auto entry = entry_at(client, root, path);
      if (!entry) return std::unexpected(std::move(entry.error()));
      if (!holds(*entry)) return false;
    }
  }
  return true;
}

// The answer an applied batch would have had.
vcs::ApplyOpsResponse answer_of(const ChangeId& change_id, std::uint64_t previous,
                                std::uint64_t op_id, int op_count) {
  vcs::ApplyOpsResponse answer;
  change_id.to_wire(answer.mutable_change_id());
  answer.set_previous_last_op_id(previous);
  answer.set_last_op_id(op_id);
  answer.set_applied_ops_count(static_cast<std::uint32_t>(op_count));
  return answer;
}

// Appends the file each path of `ops` holds after them, for the paths whose last operation
// wrote content.
void files_left(const google::protobuf::RepeatedPtrField<vcs::Op>& ops,
                std::vector<VcsClient::LeftFile>& out) {
  std::set<std::string, std::less<>> decided;
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    std::vector<std::string_view> paths;
    append_op_paths(*it, paths);
    const std::string* data = nullptr;
    if (it->has_create_file()) data = &it->create_file().data();
    if (it->has_modify_file()) data = &it->modify_file().data();
    for (std::string_view path : paths) {
      if (!decided.emplace(trim_slashes(path)).second || data == nullptr) continue;
      out.push_back(VcsClient::LeftFile{std::string(path), blob_oid(*data)});
    }
  }
}

OpPaths event_paths(const vcs::OpEvent& event) {
  OpPaths out;
  for (const vcs::FsInvalidation& inv : event.invalidations()) {
    out.emplace_back(inv.path(), inv.recursive());
  }
  return out;
}

// The change's operations in order, read from one WatchChangeOps stream that stays open while
// the reader lives: a write refused again and again by other writers lists only what came since
// its last try, not the whole history since it first expected, on a new stream each time.
class OpsReader {
 public:
  OpsReader(const CallTarget& target, ChangeId change_id)
      : target_(target), change_id_(std::move(change_id)) {}

  // The operations with ids in (`after`, `through`].
  VcsResult<std::vector<vcs::OpEvent>> read(std::uint64_t after, std::uint64_t through) {
    if (!stream_ || after < read_through_) open(after);
    std::vector<vcs::OpEvent> out;
    while (read_through_ < through) {
      auto item = stream_->next();
      if (!item) break;
      if (!*item) {
        stream_.reset();
        return std::unexpected(std::move(item->error()));
      }
      vcs::OpEvent& event = **item;
      if (!event.has_change_id() || ChangeId::from_wire(event.change_id()) != change_id_) continue;
      // A stream may send an operation again; the change's own come in order.
      if (event.op_id() <= read_through_) continue;
      read_through_ = event.op_id();
      if (read_through_ > after) out.push_back(std::move(event));
    }
    if (read_through_ >= through) return out;
    stream_.reset();
    return std::unexpected(VcsError::grpc(grpc::StatusCode::UNAVAILABLE,
                                          "the change's operations could not be listed"));
  }

 private:
  void open(std::uint64_t after) {
    vcs::WatchChangeOpsRequest watch;
    watch.set_repo_id(target_.repo_id);
    change_id_.to_wire(watch.mutable_change_id());
    watch.set_resume_op_id(after);
    stream_.reset();
    stream_ = std::make_unique<WatchStream<vcs::OpEvent>>(
        target_, target_.methods->watch_change_ops, watch,
        std::chrono::system_clock::now() +
            std::min<Nanos>(kListOpsWait, target_.retry.attempt_time_limit));
    stream_->cancel_on(target_.stop);
    read_through_ = after;
  }

  const CallTarget& target_;
  const ChangeId change_id_;
  std::unique_ptr<WatchStream<vcs::OpEvent>> stream_;
  std::uint64_t read_through_ = 0;
};

// The batch's request, built once: the operations (a whole file's content, perhaps) are moved
// in, not copied per attempt; only the expected last operation id changes between attempts.
vcs::ApplyOpsRequest batch_request(const CallTarget& target, const ChangeId& change_id,
                                   std::vector<vcs::Op> ops) {
  vcs::ApplyOpsRequest request;
  request.set_repo_id(target.repo_id);
  change_id.to_wire(request.mutable_change_id());
  request.mutable_ops()->Reserve(static_cast<int>(ops.size()));
  for (auto& op : ops) request.mutable_ops()->Add(std::move(op));
  return request;
}

}  // namespace

VcsResult<std::vector<vcs::OpEvent>> VcsClient::ops_after(const ChangeId& change_id,
                                                          std::uint64_t after,
                                                          std::uint64_t through) const {
  OpsReader reader(target_, change_id);
  return reader.read(after, through);
}

VcsResult<VcsClient::Landing> VcsClient::find_landing(
    const VcsClient& reader, const ChangeId& change_id, const vcs::ApplyOpsRequest& request,
    const std::set<std::uint64_t>& unanswered, std::uint64_t last,
    const std::vector<vcs::OpEvent>& listed) const {
  // The listing names only paths, and another writer's operation may name ours: the change's
  // state at our paths tells whether it holds what we sent, when no later operation touched
  // them; else nobody can tell.
  const auto ours = touched_paths(request.ops());
  std::uint64_t previous = unanswered.empty() ? 0 : *unanswered.begin();
  for (auto event = listed.begin(); event != listed.end(); ++event) {
    if (unanswered.contains(previous) && names_our_paths(*event, ours)) {
      if (std::any_of(std::next(event), listed.end(),
                      [&](const vcs::OpEvent& later) { return touches_our_paths(later, ours); })) {
        return Landing{Landing::Kind::Untold, {}};
      }
      // The change's operations are in its tree once snapshotted; the snapshot expects the
      // last id listed, so the tree holds exactly the operations read.
      //
      // Counted as ours while it is told, so the change-operation watcher does not mark it as
      // another writer's in the meantime; forgotten again when it is not ours.
      remember_own_op(event->op_id());
      auto held = [&]() -> VcsResult<bool> {
        auto snapshotted = reader.snapshot(change_id, std::nullopt, last);
        if (!snapshotted) return std::unexpected(snapshotted.error());
        auto root = Oid::from_wire(snapshotted->root_tree_oid());
        if (!root) {
          return std::unexpected(VcsError::grpc(grpc::StatusCode::INTERNAL, root.error()));
        }
        return holds_our_ops(reader, TreeId(*root), request.ops());
      }();
      if (!held || !*held) {
        std::lock_guard lock(own_ops_mu_);
        own_ops_.erase(event->op_id());
      }
      if (!held) return std::unexpected(held.error());
      if (*held) {
        // (I3) The watcher may have taken it for another writer's before it was told: what it
        // marked for it goes.
        unseen_.clear(change_id, event->op_id(), event_paths(*event));
        return Landing{Landing::Kind::Ours,
                       answer_of(change_id, previous, event->op_id(), request.ops_size())};
      }
    }
    previous = event->op_id();
  }
  return Landing{};
}

// One call of `apply_ops`: the batch, built once, the write it is a try of, and the steps they
// share.
struct VcsClient::Write {
  using Result = VcsResult<vcs::ApplyOpsResponse>;
  // Why a round was refused as stale: ours (with the answer it would have had), refused, taken
  // in and to be sent again, or untold.
  enum class Next { Ours, Refused, SendAgain, Untold };

  const VcsClient& client;
  const ChangeId& change_id;
  const WriteTry tries;
  CallTarget target;
  vcs::ApplyOpsRequest request = {};
  // The expected ids of the round's attempts that ended without an answer after they were sent:
  // the service may have applied any one of them.
  std::set<std::uint64_t> unanswered = {};

  // A retried write keeps what it built for its next try, whatever ends this one.
  Result failed(VcsError error) {
    if (tries.ticket != 0)
      client.record_try(tries.ticket, OpenWrite::State::Unsent, std::move(request));
    return std::unexpected(std::move(error));
  }

  // The outcome is unknown: the next call on the change settles it.
  Result unknown(VcsError reported) {
    if (tries.ticket != 0) client.record_try(tries.ticket, OpenWrite::State::Unanswered);
    client.keep_unanswered(
        Unanswered{change_id, std::move(request), std::move(unanswered), tries.ticket});
    return std::unexpected(std::move(reported));
  }

  // A retried write's next try goes by what became of its earlier one: none when this try is
  // to be sent.
  std::optional<Result> go_by_earlier_try() {
    OpenWrite earlier;
    if (tries.ticket != 0) {
      std::lock_guard lock(client.unanswered_mu_);
      if (auto it = client.open_writes_.find(tries.ticket); it != client.open_writes_.end()) {
        earlier = std::exchange(it->second, OpenWrite{});
      }
    }
    switch (earlier.state) {
      case OpenWrite::State::Landed:
        TULV_DEBUG(kVcsTarget, "the write's earlier try was applied: nothing is sent again",
                   {"op_id", earlier.answer.last_op_id()});
        return Result(std::move(earlier.answer));
      case OpenWrite::State::Untold:
      case OpenWrite::State::Unanswered:
        client.record_try(tries.ticket, OpenWrite::State::Untold);
        return Result(std::unexpected(VcsError::grpc(grpc::StatusCode::UNAVAILABLE,
                                                     "the write's outcome is unknown: its earlier "
                                                     "try may have landed, and nobody can tell")));
      case OpenWrite::State::Unsent:
        if (ChangeId::from_wire(earlier.request.change_id()) != change_id) {
          // The repository switched changes while the write waited between its tries: it was a
          // write to the change left, which nothing of ours follows any more.
          client.record_try(tries.ticket, OpenWrite::State::Untold);
          return Result(std::unexpected(VcsError::grpc(
              grpc::StatusCode::UNAVAILABLE, "the write's change was left between its tries")));
        }
        // It holds the content, which the operations given now may no longer.
        request = std::move(earlier.request);
        break;
      case OpenWrite::State::Fresh:
        break;
    }
    return std::nullopt;
  }

  // One round: a single attempt, or attempts on the retry schedule.
  Answer send_round() {
    unanswered.clear();
    auto attempt = [&]() -> Answer {
      // Read for every attempt: a retry carries a value raised in the meantime.
      request.set_expected_last_op_id(client.last_op_id());
      auto answered = apply_ops_attempt(target, request);
      if (!answered && is_transient_grpc(answered.error().error_code())) {
        unanswered.insert(request.expected_last_op_id());
      }
      return answered;
    };
    return tries.attempts == Attempts::One
               ? attempt()
               : retry_grpc(target.retry, *target.retry_env, target.stop, attempt);
  }

  // Why the round was refused as stale: what came after the id it expected is our own operation
  // of an attempt whose answer was lost (its answer into `settled`), or other writers'
  // operations, which are taken in (`can_take_in`) when they leave our paths alone.
  std::expected<Next, VcsError> why_stale(OpsReader& taken_in, bool can_take_in,
                                          vcs::ApplyOpsResponse& settled) {
    const std::uint64_t expected = request.expected_last_op_id();
    const std::uint64_t since = unanswered.empty() ? expected : *unanswered.begin();
    auto change = client.get_change(change_id);
    if (!change) return std::unexpected(change.error());
    const std::uint64_t last = change->change.last_op_id();
    if (last <= since) return Next::Refused;
    auto listed = taken_in.read(since, last);
    if (!listed) return std::unexpected(listed.error());
    if (!unanswered.empty()) {
      auto landing = client.find_landing(client, change_id, request, unanswered, last, *listed);
      if (!landing) return std::unexpected(landing.error());
      if (landing->kind == Landing::Kind::Untold) return Next::Untold;
      if (landing->kind == Landing::Kind::Ours) {
        settled = std::move(landing->answer);
        return Next::Ours;
      }
    }
    if (!can_take_in) return Next::Refused;
    // Not ours: other writers' operations since the id we expected. Their paths are marked
    // before the id passes them; when none touches ours, sending again cannot replace bytes of
    // theirs that this instance has not shown.
    std::vector<vcs::OpEvent> marked;
    for (const vcs::OpEvent& event : *listed) {
      if (event.op_id() <= expected) continue;
      if (client.unseen_.classify(change_id, event.op_id(), client.is_own_op(event.op_id()),
                                  event_paths(event))) {
        marked.push_back(event);
      }
    }
    if (client.unseen_.refusal(change_id, request.ops())) return Next::Refused;
    // Stepped over: a watcher stream opened from here on never brings them.
    client.keep_stepped_over(change_id, std::move(marked));
    client.raise_last_op_id(last);
    return Next::SendAgain;
  }

  Result run() {
    // An earlier batch of ours may have landed after the id this one would expect: told first,
    // it is neither met as a stale refusal nor marked as another writer's.
    if (auto settled = client.settle_unanswered(change_id); !settled.done) {
      if (tries.ticket != 0) client.keep_first_try(tries.ticket, std::move(request));
      return std::unexpected(std::move(settled.done.error()));
    }
    if (auto decided = go_by_earlier_try()) return std::move(*decided);
    if (auto refused = client.unseen_.refusal(change_id, request.ops())) {
      return failed(VcsError::stale_write(*refused));
    }
    OpsReader taken_in(target, change_id);
    for (int round = 0;; ++round) {
      auto answer = send_round();
      if (answer) {
        client.record_own_answer(*answer);
        return std::move(*answer);
      }
      VcsError error = VcsError::write_failure(std::move(answer.error()));
      if (!error.is_stale_write()) {
        if (!unanswered.empty()) return unknown(std::move(error));
        return failed(std::move(error));
      }
      const bool can_take_in = round < kStaleResends && client.unseen_.follows(change_id);
      if (unanswered.empty() && !can_take_in) return failed(std::move(error));
      vcs::ApplyOpsResponse settled;
      auto next = why_stale(taken_in, can_take_in, settled);
      if (!next || *next == Next::Untold) {
        // An attempt may have landed and the service cannot tell us now: neither done nor
        // refused.
        if (!unanswered.empty()) {
          const std::string why =
              next ? "a later operation changed the write's paths before it could be told apart"
                   : next.error().to_string();
          return unknown(VcsError::grpc(grpc::StatusCode::UNAVAILABLE,
                                        "the write's outcome is unknown: " + why));
        }
        return failed(std::move(error));
      }
      if (*next == Next::Ours) {
        TULV_DEBUG(kVcsTarget, "lost ApplyOps answer settled: the operation was applied",
                   {"op_id", settled.last_op_id()});
        client.record_own_answer(settled);
        return settled;
      }
      if (*next == Next::Refused) return failed(std::move(error));
      // Taken in: sent again, expecting the change's newest operation.
    }
  }
};

VcsResult<vcs::ApplyOpsResponse> VcsClient::apply_ops(const ChangeId& change_id,
                                                      std::vector<vcs::Op> ops,
                                                      WriteTry tries) const {
  TULV_OP_SPAN(span, "apply_ops", {"change_id", log::debug(change_id.debug_string())},
               {"repo_id", target_.repo_id}, {"op_count", ops.size()});
  Write write{*this, change_id, tries, clone()};
  write.request = batch_request(write.target, change_id, std::move(ops));
  return span.finish(write.run());
}

VcsClient::Settlement VcsClient::settle_unanswered(const ChangeId& change_id) const {
  Settlement out;
  std::vector<LeftFile>& left = out.left;
  std::vector<Unanswered> pending;
  {
    std::lock_guard lock(unanswered_mu_);
    if (unanswered_.empty()) return out;
    for (Unanswered& batch : unanswered_) {
      if (batch.change == change_id) {
        pending.push_back(std::move(batch));
      } else if (auto it = open_writes_.find(batch.ticket); it != open_writes_.end()) {
        // Left with its change: nothing of ours will read that change again.
        it->second = OpenWrite{OpenWrite::State::Untold, {}, {}};
      }
    }
    unanswered_.clear();
  }
  // The caller holds the repository's write handle: each read is retried only within a short
  // bound, so a brief failure is ridden out and an outage leaves the handle at once; unreadable
  // now, the batches wait for the next call.
  CallTarget once = clone();
  once.retry.max_elapsed_time = kSettleReadTime;
  once.retry.attempt_time_limit = std::min<Nanos>(once.retry.attempt_time_limit, kSettleReadTime);
  const VcsClient reader(std::move(once));
  for (auto batch = pending.begin(); batch != pending.end(); ++batch) {
    auto settled = settle_one(reader, change_id, *batch);
    if (settled) {
      if (settled->kind == Landing::Kind::Ours) files_left(batch->request.ops(), left);
      if (batch->ticket == 0) continue;
      switch (settled->kind) {
        case Landing::Kind::Ours:
          record_try(batch->ticket, OpenWrite::State::Landed, {}, std::move(settled->answer));
          break;
        case Landing::Kind::None:
          record_try(batch->ticket, OpenWrite::State::Unsent, std::move(batch->request));
          break;
        case Landing::Kind::Untold:
          record_try(batch->ticket, OpenWrite::State::Untold);
          break;
      }
      continue;
    }
    // Kept, before any batch sent since, for the next call to settle.
    {
      std::lock_guard lock(unanswered_mu_);
      unanswered_.insert(unanswered_.begin(), std::make_move_iterator(batch),
                         std::make_move_iterator(pending.end()));
    }
    // The batches found landed before it stay settled: their files go out with the failure.
    out.done = std::unexpected(
        VcsError::grpc(grpc::StatusCode::UNAVAILABLE,
                       "an earlier write's outcome is unknown: " + settled.error().to_string()));
    return out;
  }
  return out;
}

VcsResult<VcsClient::Landing> VcsClient::settle_one(const VcsClient& reader,
                                                    const ChangeId& change_id,
                                                    const Unanswered& batch) const {
  // A failure that may pass leaves the batch for the next call; any other means the service
  // will not tell, and waiting for it would hold every later write back.
  auto untold = [&](VcsError error) -> VcsResult<Landing> {
    if (is_transient_grpc(error.code()) || error.is_stale_write()) {
      return std::unexpected(std::move(error));
    }
    TULV_WARN(kVcsTarget, "an unanswered write's outcome could not be read; it is left untold",
              {"error", log::debug(error.debug_string())});
    return Landing{Landing::Kind::Untold, {}};
  };
  const std::uint64_t since = *batch.expected.begin();
  auto change = reader.get_change(change_id);
  if (!change) return untold(change.error());
  const std::uint64_t last = change->change.last_op_id();
  if (last <= since) return Landing{};
  auto listed = reader.ops_after(change_id, since, last);
  if (!listed) return untold(listed.error());
  auto landing = find_landing(reader, change_id, batch.request, batch.expected, last, *listed);
  if (!landing) return untold(landing.error());
  switch (landing->kind) {
    case Landing::Kind::Ours:
      TULV_DEBUG(kVcsTarget, "an unanswered ApplyOps was applied: the operation is ours",
                 {"op_id", landing->answer.last_op_id()});
      raise_last_op_id(landing->answer.last_op_id());
      break;
    case Landing::Kind::Untold:
      // Another writer's operation on the same paths came after it: whatever ours did, the
      // service holds theirs, and the marks keep our writes off it until the view shows it.
      TULV_WARN(kVcsTarget,
                "an unanswered write may have landed, but a later operation changed its paths");
      break;
    case Landing::Kind::None:
      break;
  }
  return landing;
}

std::uint64_t VcsClient::open_write() const {
  std::lock_guard lock(unanswered_mu_);
  const std::uint64_t ticket = next_ticket_++;
  open_writes_.emplace(ticket, OpenWrite{});
  return ticket;
}

void VcsClient::close_write(std::uint64_t ticket) const {
  std::lock_guard lock(unanswered_mu_);
  open_writes_.erase(ticket);
}

bool VcsClient::write_landed(std::uint64_t ticket) const {
  std::lock_guard lock(unanswered_mu_);
  auto it = open_writes_.find(ticket);
  return it != open_writes_.end() && it->second.state == OpenWrite::State::Landed;
}

bool VcsClient::write_untold(std::uint64_t ticket) const {
  std::lock_guard lock(unanswered_mu_);
  auto it = open_writes_.find(ticket);
  return it != open_writes_.end() && it->second.state == OpenWrite::State::Untold;
}

void VcsClient::keep_first_try(std::uint64_t ticket, vcs::ApplyOpsRequest request) const {
  std::lock_guard lock(unanswered_mu_);
  auto it = open_writes_.find(ticket);
  if (it == open_writes_.end() || it->second.state != OpenWrite::State::Fresh) return;
  it->second = OpenWrite{OpenWrite::State::Unsent, std::move(request), {}};
}

void VcsClient::record_try(std::uint64_t ticket, OpenWrite::State state,
                           vcs::ApplyOpsRequest request, vcs::ApplyOpsResponse answer) const {
  std::lock_guard lock(unanswered_mu_);
  // A closed write's caller is gone: nothing waits for what became of its try.
  auto it = open_writes_.find(ticket);
  if (it == open_writes_.end()) return;
  it->second = OpenWrite{state, std::move(request), std::move(answer)};
}

void VcsClient::keep_unanswered(Unanswered batch) const {
  std::lock_guard lock(unanswered_mu_);
  unanswered_.push_back(std::move(batch));
}

void VcsClient::remember_own_op(std::uint64_t op_id) const {
  std::lock_guard lock(own_ops_mu_);
  own_ops_.insert(op_id);
  if (own_ops_.size() > kOwnOpsKept) own_ops_.erase(own_ops_.begin());
}

void VcsClient::record_own_answer(const vcs::ApplyOpsResponse& answer) const {
  set_last_op_id(answer.last_op_id());
  remember_own_op(answer.last_op_id());
}

VcsResult<vcs::ApplyOpsResponse> VcsClient::create_file(const ChangeId& change_id,
                                                        std::string_view path, std::string content,
                                                        std::optional<std::uint32_t> mode,
                                                        WriteTry tries) const {
  TULV_OP_SPAN(span, "create_file", {"change_id", log::debug(change_id.debug_string())},
               {"mode", log::debug(optional_debug(mode))}, {"repo_id", target_.repo_id},
               {"path", path});
  std::vector<vcs::Op> ops(1);
  auto* op = ops[0].mutable_create_file();
  op->set_path(std::string(path));
  // Setting the content member makes it present on the wire even when empty.
  op->set_data(std::move(content));
  op->set_mode(mode.value_or(kModeFile));
  return span.finish(apply_ops(change_id, std::move(ops), tries));
}

VcsResult<vcs::ApplyOpsResponse> VcsClient::modify_file(const ChangeId& change_id,
                                                        std::string_view path, std::string content,
                                                        WriteTry tries) const {
  TULV_OP_SPAN(span, "modify_file", {"change_id", log::debug(change_id.debug_string())},
               {"repo_id", target_.repo_id}, {"path", path});
  std::vector<vcs::Op> ops(1);
  auto* op = ops[0].mutable_modify_file();
  op->set_path(std::string(path));
  op->set_data(std::move(content));
  return span.finish(apply_ops(change_id, std::move(ops), tries));
}

VcsResult<vcs::ApplyOpsResponse> VcsClient::delete_path(const ChangeId& change_id,
                                                        std::string_view path, bool recursive,
                                                        WriteTry tries) const {
  TULV_OP_SPAN(span, "delete_path", {"change_id", log::debug(change_id.debug_string())},
               {"recursive", recursive}, {"repo_id", target_.repo_id}, {"path", path});
  std::vector<vcs::Op> ops(1);
  auto* op = ops[0].mutable_delete_path();
  op->set_path(std::string(path));
  op->set_recursive(recursive);
  return span.finish(apply_ops(change_id, std::move(ops), tries));
}

VcsResult<vcs::ApplyOpsResponse> VcsClient::move_path(const ChangeId& change_id,
                                                      std::string_view from_path,
                                                      std::string_view to_path,
                                                      WriteTry tries) const {
  TULV_OP_SPAN(span, "move_path", {"change_id", log::debug(change_id.debug_string())},
               {"repo_id", target_.repo_id}, {"from_path", from_path}, {"to_path", to_path});
  std::vector<vcs::Op> ops(1);
  auto* op = ops[0].mutable_move_path();
  op->set_from_path(std::string(from_path));
  op->set_to_path(std::string(to_path));
  return span.finish(apply_ops(change_id, std::move(ops), tries));
}

VcsResult<vcs::ApplyOpsResponse> VcsClient::set_symlink(const ChangeId& change_id,
                                                        std::string_view path,
                                                        std::string_view target,
                                                        WriteTry tries) const {
  TULV_OP_SPAN(span, "set_symlink", {"change_id", log::debug(change_id.debug_string())},
               {"repo_id", target_.repo_id}, {"path", path}, {"target", target});
  std::vector<vcs::Op> ops(1);
  auto* op = ops[0].mutable_set_symlink();
  op->set_path(std::string(path));
  op->set_target(std::string(target));
  return span.finish(apply_ops(change_id, std::move(ops), tries));
}

VcsResult<vcs::ApplyOpsResponse> VcsClient::set_mode(const ChangeId& change_id,
                                                     std::string_view path, std::uint32_t mode,
                                                     WriteTry tries) const {
  TULV_OP_SPAN(span, "set_mode", {"change_id", log::debug(change_id.debug_string())},
               {"repo_id", target_.repo_id}, {"path", path}, {"mode", mode});
  std::vector<vcs::Op> ops(1);
  auto* op = ops[0].mutable_set_mode();
  op->set_path(std::string(path));
  op->set_mode(mode);
  return span.finish(apply_ops(change_id, std::move(ops), tries));
}

}  // namespace tulv::client
