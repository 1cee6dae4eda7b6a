/*
 * Sends one repository's version-control requests and keeps the operation records that its writes
 * and watchers share. `create` builds the `CallTarget`; unary operations copy it, give
 * `unary_call` a lambda that builds the request, and report a failed call through the span.
 * Revisions become commits through `resolve_ref` or `get_change`, and the ways to create a change
 * end in `create_from_commit`. Listings and watches hand a filled-in request to a stream object
 * instead. The shared records change inside const methods, so they are mutable and guarded by
 * their own mutexes or held in an atomic.
 */
#include "client/vcs_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "client/header_value.h"
#include "client/service_client.h"

namespace tulv::client {
namespace {

// Put before a bookmark's name to look it up and cut off again in `BookmarkStream::next`; both
// must use the same text, or a listed name would not resolve.
constexpr std::string_view kHeadsPrefix = "refs/heads/";

// For calls that succeeded but whose answer lacks or garbles something needed here. Callers see
// the same kind of error as for an INTERNAL status from the service.
VcsError internal(std::string message) {
  return VcsError::grpc(grpc::StatusCode::INTERNAL, std::move(message));
}

// The xattr requests all name the repository and one path.
template <class Request>
Request path_request(const CallTarget& target, const std::string& path) {
  Request request;
  request.set_repo_id(target.repo_id);
  request.set_path(path);
  return request;
}

log::DebugText change_debug(const ChangeId& id) { return log::debug(id.debug_string()); }
log::DebugText message_debug(const std::optional<std::string>& message) {
  return log::debug(optional_debug(message));
}

}  // namespace

std::shared_ptr<VcsClient> VcsClient::create(const ServiceClient& service,
                                             const std::optional<std::string>& api_key,
                                             std::string repo_id, RetryConfig retry) {
  // An absent key and a rejected one both end as an empty value, so a client comes back either
  // way. The checks run on the whole `Bearer` value, as that is what goes into the metadata.
  std::string authorization;
  if (api_key) {
    authorization = "Bearer " + *api_key;
    // gRPC aborts the process on metadata bytes it does not allow; a key that holds one is sent
    // as an empty value instead, like any key that is not a valid header value.
    if (!is_valid_header_value(authorization) || !is_valid_grpc_metadata_value(authorization)) {
      authorization.clear();
    }
  }
  // Key, repository and retry settings belong to this client; channel, methods, retry environment
  // and stop token are taken from the service, so clients made from one service have these in
  // common.
  CallTarget target{
      .channel = service.channel(),
      .methods = service.methods(),
      .authorization = std::move(authorization),
      .repo_id = std::move(repo_id),
      .retry = retry,
      .retry_env = service.retry_env(),
      .stop = service.stop_token(),
  };
  // The constructor is private, which `std::make_shared` could not call.
  return std::shared_ptr<VcsClient>(new VcsClient(std::move(target)));
}

std::shared_ptr<VcsClient> VcsClient::create(const ServiceClient& service, std::string repo_id) {
  return create(service, service.api_key(), std::move(repo_id), service.retry());
}

bool VcsClient::take_own_op(std::uint64_t op_id) const {
  std::lock_guard lock(own_ops_mu_);
  // `erase` tells how many ids it removed, so asking and forgetting are one step under the lock:
  // of two callers that ask about the same id, only the first gets true.
  return own_ops_.erase(op_id) > 0;
}

bool VcsClient::is_own_op(std::uint64_t op_id) const {
  std::lock_guard lock(own_ops_mu_);
  return own_ops_.contains(op_id);
}

// Resets the list and both bounds together, as the bounds are operation ids of the change they
// were kept for and mean nothing for another. Only the `keep_` methods call this; reading or
// forgetting with another change's id leaves the kept records alone.
void VcsClient::follow_stepped_locked(const ChangeId& change) const {
  if (change == stepped_change_) return;
  stepped_change_ = change;
  stepped_.clear();
  stepped_lost_through_ = 0;
  stepped_dropped_through_ = 0;
}

void VcsClient::keep_stepped_over(const ChangeId& change, std::vector<vcs::OpEvent> events) const {
  std::lock_guard lock(stepped_mu_);
  // Runs even when `events` is empty, so such a call for a new change still drops what was kept
  // for the old one.
  follow_stepped_locked(change);
  for (vcs::OpEvent& event : events) {
    // Read before the event is moved: within one call the order in which arguments are evaluated
    // is not fixed, and a moved-from event may have lost its id.
    const std::uint64_t op_id = event.op_id();
    stepped_.insert_or_assign(op_id, std::move(event));
  }
  // The map is ordered by operation id, so its first entry is the oldest. With ids 1 to 4098 kept
  // and a cap of 4096, operations 1 and 2 go and both bounds end at 2 or higher.
  while (stepped_.size() > kOwnOpsKept) {
    // Its marks stay: the ledger that would have brought its paths in must know it lacks them.
    const std::uint64_t dropped = stepped_.begin()->first;
    stepped_dropped_through_ = std::max(stepped_dropped_through_, dropped);
    stepped_lost_through_ = std::max(stepped_lost_through_, dropped);
    stepped_.erase(stepped_.begin());
  }
}

void VcsClient::keep_stepped_loss(const ChangeId& change, std::uint64_t lost_through,
                                  std::uint64_t dropped_through) const {
  // Two zeros report no loss. Returning before the change is followed keeps them from wiping the
  // list of another change.
  if (lost_through == 0 && dropped_through == 0) return;
  std::lock_guard lock(stepped_mu_);
  follow_stepped_locked(change);
  stepped_dropped_through_ = std::max(stepped_dropped_through_, dropped_through);
  // An operation missing whole lacks its paths too, so this bound never falls below the dropped
  // one here. `SteppedOver::empty` relies on that, as it tests only `lost_through`.
  stepped_lost_through_ = std::max({stepped_lost_through_, lost_through, dropped_through});
}

VcsClient::SteppedOver VcsClient::stepped_over(const ChangeId& change) const {
  std::lock_guard lock(stepped_mu_);
  SteppedOver out;
  // Another change gives an empty result with zero bounds, the same as nothing kept.
  if (change != stepped_change_) return out;
  out.events.reserve(stepped_.size());
  // Copied and not moved: entries stay in the map until `forget_stepped_over` names them, so a
  // second reader gets them as well. Map order makes the list oldest first.
  for (const auto& [op_id, event] : stepped_) out.events.push_back(event);
  out.lost_through = stepped_lost_through_;
  out.dropped_through = stepped_dropped_through_;
  return out;
}

void VcsClient::forget_stepped_over(const ChangeId& change, std::uint64_t op_id) const {
  std::lock_guard lock(stepped_mu_);
  if (change == stepped_change_) stepped_.erase(op_id);
}

void VcsClient::forget_stepped_loss(const ChangeId& change, std::uint64_t lost_through,
                                    std::uint64_t dropped_through) const {
  std::lock_guard lock(stepped_mu_);
  if (change != stepped_change_) return;
  // Compared and not simply reset: if the caller took in 10 and the bound has since risen to 12,
  // the 12 stays for the next reader.
  if (stepped_lost_through_ <= lost_through) stepped_lost_through_ = 0;
  if (stepped_dropped_through_ <= dropped_through) stepped_dropped_through_ = 0;
}

void VcsClient::raise_last_op_id(std::uint64_t value) const {
  std::uint64_t current = last_op_id_.load(std::memory_order_relaxed);
  // A failed exchange loads the present value into `current`, so the test is made afresh each
  // round. Raising 5 to 9 while another thread stores 12 ends the loop with 12 kept. The weak form
  // may also fail for no reason, which the loop absorbs.
  while (current < value &&
         !last_op_id_.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

VcsResult<ChangeWithConflicts> VcsClient::get_change(const ChangeId& change_id) const {
  TULV_OP_SPAN(span, "get_change", {"change_id", change_debug(change_id)},
               {"repo_id", target_.repo_id});
  CallTarget target = clone();
  // The lambda may run once per attempt, so it only reads what it captures; moving something out
  // of it would leave the next attempt with an emptied request.
  auto answer = unary_call<vcs::GetChangeResponse>(target, target.methods->get_change, [&] {
    vcs::GetChangeRequest request;
    request.set_repo_id(target.repo_id);
    change_id.to_wire(request.mutable_change_id());
    // `ChangeWithConflicts` has no place for files, so they are not asked for.
    request.set_include_files(false);
    return request;
  });
  if (!answer) return span.finish<ChangeWithConflicts>(std::unexpected(std::move(answer.error())));
  // An unset protobuf message reads as one with default fields, so without this check an empty
  // answer would pass for a change with no ids.
  if (!answer->has_change()) {
    return span.finish<ChangeWithConflicts>(
        std::unexpected(internal("server returned empty change")));
  }
  ChangeWithConflicts out;
  out.change = std::move(*answer->mutable_change());
  out.conflicts.reserve(answer->conflicts_size());
  for (auto& conflict : *answer->mutable_conflicts()) out.conflicts.push_back(std::move(conflict));
  return out;
}

VcsResult<vcs::Commit> VcsClient::get_commit(const CommitId& commit_id) const {
  TULV_OP_SPAN(span, "get_commit", {"repo_id", target_.repo_id});
  CallTarget target = clone();
  auto answer = unary_call<vcs::GetCommitResponse>(target, target.methods->get_commit, [&] {
    vcs::GetCommitRequest request;
    request.set_repo_id(target.repo_id);
    commit_id.oid().to_wire(request.mutable_commit_oid());
    return request;
  });
  if (!answer) return span.finish<vcs::Commit>(std::unexpected(std::move(answer.error())));
  if (!answer->has_commit()) {
    return span.finish<vcs::Commit>(std::unexpected(internal("server returned empty commit")));
  }
  return std::move(*answer->mutable_commit());
}

// Sends the name just as given. Callers that hold a bookmark's name put `refs/heads/` before it
// themselves.
VcsResult<vcs::RefInfo> VcsClient::resolve_ref(std::string_view ref_name) const {
  // The span declares `ref_name` without ever giving it a value.
  TULV_OP_SPAN(span, "resolve_ref", {"repo_id", target_.repo_id});
  CallTarget target = clone();
  // One owned copy serves all attempts, whose requests each copy from it.
  std::string name(ref_name);
  auto answer = unary_call<vcs::ResolveRefResponse>(target, target.methods->resolve_ref, [&] {
    vcs::ResolveRefRequest request;
    request.set_repo_id(target.repo_id);
    request.set_ref_name(name);
    return request;
  });
  if (!answer) return span.finish<vcs::RefInfo>(std::unexpected(std::move(answer.error())));
  if (!answer->has_ref()) {
    return span.finish<vcs::RefInfo>(std::unexpected(internal("server returned empty ref")));
  }
  return std::move(*answer->mutable_ref());
}

VcsResult<CommitId> VcsClient::current_commit(const vcs::Change& change) {
  if (change.has_current_commit() && change.current_commit().has_oid()) {
    // An id that does not parse is not yet an error: the lookup goes on to `current_commit_oid`,
    // and INTERNAL is returned only when neither field yields a usable id.
    if (auto oid = Oid::from_wire(change.current_commit().oid())) return CommitId(*oid);
  }
  if (change.has_current_commit_oid()) {
    if (auto oid = Oid::from_wire(change.current_commit_oid())) return CommitId(*oid);
  }
  return std::unexpected(internal("change has no current commit (unexpected server state)"));
}

// Costs one call for a bookmark or a change and none for the remaining kind of target. A
// bookmark's ref already carries both ids, so its change is not read.
VcsResult<ResolvedRev> VcsClient::resolve_rev(const RepoTarget& rev) const {
  TULV_OP_SPAN(span, "resolve_rev", {"rev", log::debug(rev.debug_string())},
               {"repo_id", target_.repo_id});
  if (const auto* bookmark = std::get_if<RepoTarget::Bookmark>(&rev.value)) {
    // The bookmark `main` is looked up as `refs/heads/main`.
    auto ref = resolve_ref(fmt::format("{}{}", kHeadsPrefix, bookmark->name));
    if (!ref) return span.finish<ResolvedRev>(std::unexpected(std::move(ref.error())));
    // The caller needs a change to work on, so a ref with only a commit is refused here, although
    // `create_from_ref` would accept it as a base.
    if (!ref->has_change_id()) {
      return span.finish<ResolvedRev>(std::unexpected(internal(fmt::format(
          "bookmark '{}' has no active change (unexpected server state)", bookmark->name))));
    }
    if (!ref->has_target_oid()) {
      return span.finish<ResolvedRev>(std::unexpected(internal(fmt::format(
          "bookmark '{}' has no target commit (unexpected server state)", bookmark->name))));
    }
    auto change = ChangeId::from_wire(ref->change_id());
    auto commit = Oid::from_wire(ref->target_oid());
    // Covers either id: a field can be present on the wire and still not parse.
    if (!change || !commit) {
      return span.finish<ResolvedRev>(std::unexpected(internal("malformed id in ref")));
    }
    return ResolvedRev{*change, CommitId(*commit)};
  }
  if (const auto* change = std::get_if<RepoTarget::Change>(&rev.value)) {
    auto read = get_change(change->id);
    if (!read) return span.finish<ResolvedRev>(std::unexpected(std::move(read.error())));
    auto commit = current_commit(read->change);
    if (!commit) return span.finish<ResolvedRev>(std::unexpected(std::move(commit.error())));
    // The change id is the caller's own; only the commit comes from the answer.
    return ResolvedRev{change->id, *commit};
  }
  // Neither a bookmark nor a change: succeeds with both ids at their defaults, without asking the
  // service. `create_from_rev` treats the same case alike and passes a default commit id as the
  // base.
  return ResolvedRev{ChangeId(), CommitId()};
}

// The one place that sends the creation request; the other `create_from_` methods first find a
// base commit and then come here, so their spans enclose this one.
VcsResult<vcs::Change> VcsClient::create_from_commit(
    const CommitId& base, const std::optional<std::string>& message) const {
  TULV_OP_SPAN(span, "create_from_commit", {"message", message_debug(message)},
               {"repo_id", target_.repo_id});
  CallTarget target = clone();
  auto answer = unary_call<vcs::CreateChangeResponse>(target, target.methods->create_change, [&] {
    vcs::CreateChangeRequest request;
    request.set_repo_id(target.repo_id);
    // Appends to a repeated field, which gives exactly one parent only because each attempt starts
    // from a new request. A default `CommitId` is sent as a parent too, not left out.
    base.oid().to_wire(request.add_parent_oids());
    if (message) request.set_message(*message);
    return request;
  });
  if (!answer) return span.finish<vcs::Change>(std::unexpected(std::move(answer.error())));
  if (!answer->has_change()) {
    return span.finish<vcs::Change>(std::unexpected(internal("server returned empty change")));
  }
  return std::move(*answer->mutable_change());
}

// Takes two calls, and the base is fixed by the first: if the ref moves before the second, the new
// change still starts from the commit read earlier.
VcsResult<vcs::Change> VcsClient::create_from_ref(std::string_view ref_name,
                                                  const std::optional<std::string>& message) const {
  TULV_OP_SPAN(span, "create_from_ref", {"base_ref_name", ref_name},
               {"message", message_debug(message)}, {"repo_id", target_.repo_id});
  auto ref = resolve_ref(ref_name);
  if (!ref) return span.finish<vcs::Change>(std::unexpected(std::move(ref.error())));
  // Gives NOT_FOUND where `resolve_rev` gives INTERNAL for a bookmark without a target, so code
  // that branches on the status must know which of the two it called.
  if (!ref->has_target_oid()) {
    return span.finish<vcs::Change>(
        std::unexpected(VcsError::grpc(grpc::StatusCode::NOT_FOUND, "ref has no target OID")));
  }
  auto oid = Oid::from_wire(ref->target_oid());
  if (!oid) return span.finish<vcs::Change>(std::unexpected(internal("malformed id in ref")));
  // The result may be an error as well as a change, so it passes through `finish` whole.
  return span.finish(create_from_commit(CommitId(*oid), message));
}

VcsResult<vcs::Change> VcsClient::create_from_change(
    const ChangeId& change_id, const std::optional<std::string>& message) const {
  TULV_OP_SPAN(span, "create_from_change", {"change_id", change_debug(change_id)},
               {"message", message_debug(message)}, {"repo_id", target_.repo_id});
  auto read = get_change(change_id);
  if (!read) return span.finish<vcs::Change>(std::unexpected(std::move(read.error())));
  // The base is the commit the change had when it was read; commits it gains afterwards are not
  // followed.
  auto commit = current_commit(read->change);
  if (!commit) return span.finish<vcs::Change>(std::unexpected(std::move(commit.error())));
  return span.finish(create_from_commit(*commit, message));
}

VcsResult<vcs::Change> VcsClient::create_from_rev(const RepoTarget& rev,
                                                  const std::optional<std::string>& message) const {
  TULV_OP_SPAN(span, "create_from_rev", {"rev", log::debug(rev.debug_string())},
               {"message", message_debug(message)}, {"repo_id", target_.repo_id});
  // Goes by the ref and not through `resolve_rev`, so a bookmark with a target commit but no
  // change id can still serve as a base.
  if (const auto* bookmark = std::get_if<RepoTarget::Bookmark>(&rev.value)) {
    return span.finish(create_from_ref(fmt::format("{}{}", kHeadsPrefix, bookmark->name), message));
  }
  if (const auto* change = std::get_if<RepoTarget::Change>(&rev.value)) {
    return span.finish(create_from_change(change->id, message));
  }
  return span.finish(create_from_commit(CommitId(), message));
}

VcsResult<vcs::SnapshotChangeResponse> VcsClient::snapshot(
    const ChangeId& change_id, const std::optional<std::string>& message,
    std::optional<std::uint64_t> expected_last_op_id) const {
  // An `expected_last_op_id` that is given stays the same on every attempt, 0 included, as
  // `value_or` tests presence and not the number. Nothing in the answer is stored in `last_op_id_`
  // here; that is left to the caller.
  TULV_OP_SPAN(span, "snapshot", {"change_id", change_debug(change_id)},
               {"message", message_debug(message)}, {"repo_id", target_.repo_id});
  CallTarget target = clone();
  auto answer =
      unary_call<vcs::SnapshotChangeResponse>(target, target.methods->snapshot_change, [&] {
        vcs::SnapshotChangeRequest request;
        request.set_repo_id(target.repo_id);
        change_id.to_wire(request.mutable_change_id());
        // Read for every attempt, so a retry carries a value raised in the meantime.
        request.set_expected_last_op_id(expected_last_op_id.value_or(last_op_id()));
        if (message) request.set_message(*message);
        return request;
      });
  // The error is built anew from its status by `VcsError::write_failure`, while the bookmark and
  // attribute calls below pass theirs on as it came.
  if (!answer) {
    return span.finish<vcs::SnapshotChangeResponse>(
        std::unexpected(VcsError::write_failure(answer.error().status())));
  }
  return answer;
}

VcsResult<std::optional<vcs::BookmarkInfo>> VcsClient::create_bookmark(
    std::string_view name, const CommitId& commit) const {
  using Result = std::optional<vcs::BookmarkInfo>;
  TULV_OP_SPAN(span, "create_bookmark", {"repo_id", target_.repo_id}, {"bookmark_name", name});
  CallTarget target = clone();
  std::string owned_name(name);
  auto answer =
      unary_call<vcs::CreateBookmarkResponse>(target, target.methods->create_bookmark, [&] {
        vcs::CreateBookmarkRequest request;
        request.set_repo_id(target.repo_id);
        request.set_bookmark_name(owned_name);
        commit.oid().to_wire(request.mutable_commit_oid());
        return request;
      });
  if (!answer) return span.finish<Result>(std::unexpected(std::move(answer.error())));
  // A missing bookmark is a success that holds an empty optional, not the INTERNAL error that
  // `get_change` gives for a missing change. Callers have to test both layers.
  if (!answer->has_bookmark()) return Result();
  return Result(std::move(*answer->mutable_bookmark()));
}

VcsResult<std::optional<vcs::BookmarkInfo>> VcsClient::move_bookmark(
    std::string_view name, std::uint64_t expected_update_seq, const CommitId& commit) const {
  using Result = std::optional<vcs::BookmarkInfo>;
  TULV_OP_SPAN(span, "move_bookmark", {"expected_update_seq", expected_update_seq},
               {"repo_id", target_.repo_id}, {"bookmark_name", name});
  CallTarget target = clone();
  std::string owned_name(name);
  auto answer = unary_call<vcs::MoveBookmarkResponse>(target, target.methods->move_bookmark, [&] {
    vcs::MoveBookmarkRequest request;
    request.set_repo_id(target.repo_id);
    request.set_bookmark_name(owned_name);
    // The caller's number goes out unchanged on every attempt, unlike the default expected id in
    // `snapshot`, which is read again each time.
    request.set_expected_update_seq(expected_update_seq);
    commit.oid().to_wire(request.mutable_commit_oid());
    return request;
  });
  if (!answer) return span.finish<Result>(std::unexpected(std::move(answer.error())));
  if (!answer->has_bookmark()) return Result();
  return Result(std::move(*answer->mutable_bookmark()));
}

std::optional<VcsResult<std::string>> BookmarkStream::next() {
  auto ref = refs_.next();
  // Two layers are unwrapped in turn: no value at all means the listing is over, while a value
  // that holds an error is a failed read and is handed on as such.
  if (!ref) return std::nullopt;
  if (!*ref) return std::unexpected(std::move(ref->error()));
  std::string name = std::move(*(*ref)->mutable_ref_name());
  // Only the leading prefix goes: `refs/heads/feature/x` becomes `feature/x`, and a name without
  // the prefix is returned whole.
  if (std::string_view(name).starts_with(kHeadsPrefix)) name.erase(0, kHeadsPrefix.size());
  return name;
}

// The prototype holds the fields that are the same for each page. The two lambdas tell the generic
// stream where this message pair keeps its page field and its items; they capture nothing, so they
// do not tie the stream to this client.
BookmarkStream VcsClient::list_bookmarks() const {
  vcs::ListRefsRequest prototype;
  prototype.set_repo_id(target_.repo_id);
  prototype.set_prefix(std::string(kHeadsPrefix));
  return BookmarkStream(PagedStream<vcs::ListRefsRequest, vcs::ListRefsResponse, vcs::RefInfo>(
      clone(), target_.methods->list_refs, std::move(prototype),
      [](vcs::ListRefsRequest& r) { return r.mutable_page(); },
      [](vcs::ListRefsResponse& r) { return r.mutable_refs(); }));
}

// Built like `list_bookmarks`, but the entries are handed out as the service's own messages, with
// no conversion step.
TreeEntryStream VcsClient::list_tree(const TreeId& tree) const {
  vcs::ListTreeRequest prototype;
  prototype.set_repo_id(target_.repo_id);
  tree.oid().to_wire(prototype.mutable_tree_oid());
  prototype.set_include_sizes(true);
  return TreeEntryStream(
      clone(), target_.methods->list_tree, std::move(prototype),
      [](vcs::ListTreeRequest& r) { return r.mutable_page(); },
      [](vcs::ListTreeResponse& r) { return r.mutable_entries(); });
}

// The prototype names only the starting commit and sets no limit, so a caller that wants just a
// few changes stops calling `next`.
ChangeStream VcsClient::list_changes(const CommitId& from) const {
  vcs::ListChangesRequest prototype;
  prototype.set_repo_id(target_.repo_id);
  from.oid().to_wire(prototype.mutable_from_commit_oid());
  return ChangeStream(
      clone(), target_.methods->list_changes, std::move(prototype),
      [](vcs::ListChangesRequest& r) { return r.mutable_page(); },
      [](vcs::ListChangesResponse& r) { return r.mutable_changes(); });
}

VcsResult<std::unordered_map<std::string, std::string>> VcsClient::get_xattrs(
    std::string_view path) const {
  using Result = std::unordered_map<std::string, std::string>;
  TULV_OP_SPAN(span, "get_xattrs", {"repo_id", target_.repo_id}, {"path", path});
  CallTarget target = clone();
  std::string owned_path(path);
  auto answer = unary_call<vcs::GetXattrsResponse>(target, target.methods->get_xattrs, [&] {
    return path_request<vcs::GetXattrsRequest>(target, owned_path);
  });
  if (!answer) return span.finish<Result>(std::unexpected(std::move(answer.error())));
  Result out;
  out.reserve(answer->xattrs_size());
  for (auto& [name, value] : *answer->mutable_xattrs()) {
    // One bad value fails the whole call, and attributes already collected in `out` are dropped
    // with it. The check lives in protobuf's internal namespace, which promises no stable
    // interface, so an upgrade of the library may require a change here.
    if (!google::protobuf::internal::IsStructurallyValidUTF8(value)) {
      return span.finish<Result>(
          std::unexpected(internal("non-UTF-8 xattr value (server contract violated)")));
    }
    // The key of a protobuf map entry is const, so the name is copied and only the value can be
    // moved.
    out.emplace(name, std::move(value));
  }
  return out;
}

VcsResult<std::vector<std::string>> VcsClient::set_xattrs(
    std::string_view path, std::vector<vcs::XattrEntry> entries) const {
  using Result = std::vector<std::string>;
  TULV_OP_SPAN(span, "set_xattrs", {"repo_id", target_.repo_id}, {"path", path},
               {"n_entries", entries.size()});
  CallTarget target = clone();
  std::string owned_path(path);
  auto answer = unary_call<vcs::SetXattrsResponse>(target, target.methods->set_xattrs, [&] {
    auto request = path_request<vcs::SetXattrsRequest>(target, owned_path);
    request.mutable_entries()->Reserve(static_cast<int>(entries.size()));
    // Copied for each attempt although the method owns `entries`: moving them would make a retry
    // send empty ones.
    for (const auto& entry : entries) *request.add_entries() = entry;
    return request;
  });
  if (!answer) return span.finish<Result>(std::unexpected(std::move(answer.error())));
  // Returns the names the service lists as removed, in its order; an empty list is still a
  // success.
  Result removed;
  removed.reserve(answer->removed_size());
  for (auto& name : *answer->mutable_removed()) removed.push_back(std::move(name));
  return removed;
}

VcsResult<bool> VcsClient::clear_xattrs(std::string_view path) const {
  TULV_OP_SPAN(span, "clear_xattrs", {"repo_id", target_.repo_id}, {"path", path});
  CallTarget target = clone();
  std::string owned_path(path);
  auto answer = unary_call<vcs::ClearXattrsResponse>(target, target.methods->clear_xattrs, [&] {
    return path_request<vcs::ClearXattrsRequest>(target, owned_path);
  });
  if (!answer) return span.finish<bool>(std::unexpected(std::move(answer.error())));
  // False is an answer from the service and not a failure; failures come back as the error above.
  return answer->cleared();
}

std::unique_ptr<WatchStream<vcs::OpEvent>> VcsClient::watch_change_ops(
    const std::optional<ChangeId>& change_id, std::uint64_t resume_op_id) const {
  vcs::WatchChangeOpsRequest request;
  request.set_repo_id(target_.repo_id);
  // Without a change the field stays unset on the wire, which the service can tell from an id that
  // was sent with default content.
  if (change_id) change_id->to_wire(request.mutable_change_id());
  request.set_resume_op_id(resume_op_id);
  return std::make_unique<WatchStream<vcs::OpEvent>>(target_, target_.methods->watch_change_ops,
                                                     request);
}

// Mirrors `watch_change_ops`, but the resume position is an event id of the evolution log and not
// an operation id, so a position from one stream must not be given to the other.
std::unique_ptr<WatchStream<vcs::EvoLogEvent>> VcsClient::watch_evo_log(
    const std::optional<ChangeId>& change_id, std::uint64_t resume_event_id) const {
  vcs::WatchEvoLogRequest request;
  request.set_repo_id(target_.repo_id);
  if (change_id) change_id->to_wire(request.mutable_change_id());
  request.set_resume_event_id(resume_event_id);
  return std::make_unique<WatchStream<vcs::EvoLogEvent>>(target_, target_.methods->watch_evo_log,
                                                         request);
}

}  // namespace tulv::client
