#include "data/write_handle.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "data/tulv_data.h"
#include "util/log.h"

namespace tulv::data {
namespace {

DataError internal(std::string message,
                   std::source_location where = std::source_location::current()) {
  return DataError::fault(util::Fault::internal(std::move(message), where));
}

// The answers passed the client's wire checks, so ids have their full length; a short one reads
// as absent.
std::optional<client::Oid> oid_of(const vcs::Oid& wire) {
  auto id = client::Oid::from_wire(wire);
  if (!id) return std::nullopt;
  return *id;
}

// This thread's count of held write handles, shared with the marks that count them so that a
// mark dropped on another thread (or after this one ended) updates the right counter.
std::shared_ptr<std::atomic<int>>& this_thread_count() {
  thread_local std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  return count;
}

}  // namespace

bool write_handle_held_on_this_thread() {
  return this_thread_count()->load(std::memory_order_relaxed) > 0;
}

WriteHandleMark WriteHandleMark::mark_this_thread() {
  WriteHandleMark mark;
  mark.count_ = this_thread_count();
  mark.count_->fetch_add(1, std::memory_order_relaxed);
  return mark;
}

WriteHandleMark& WriteHandleMark::operator=(WriteHandleMark&& other) noexcept {
  if (this != &other) {
    clear();
    count_ = std::move(other.count_);
  }
  return *this;
}

void WriteHandleMark::clear() {
  if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  count_.reset();
}

std::expected<WriteState, DataError> WriteHandle::state() const {
  if (!has_guard()) return std::unexpected(internal("guard missing"));
  return repo_.write->state;
}

std::expected<void, DataError> WriteHandle::update_exclusive(
    const std::function<void(WriteState&)>& update) {
  if (!has_guard()) return std::unexpected(internal("guard missing"));
  guard_->upgrade();
  update(repo_.write->state);
  ++repo_.write->seq;
  guard_->downgrade();
  return {};
}

std::expected<ChangeHandle, DataError> WriteHandle::ensure_change() && {
  // Taken over whole, so every failure below drops the handle and releases its lock.
  WriteHandle self = std::move(*this);
  if (!self.has_guard()) return std::unexpected(internal("guard missing"));

  const WriteState seen = self.repo_.write->state;
  if (seen.has_change) {
    return ChangeHandle(std::move(self.repo_), std::move(self.guard_), seen.change_id,
                        std::move(self.mark_));
  }

  // No other upgradable holder can exist, so `seen` still holds once the readers are gone.
  self.guard_->upgrade();
  const client::VcsClient& client = *self.repo_.client;
  auto created = client.create_from_commit(seen.commit_id, std::nullopt);
  if (!created) {
    return std::unexpected(
        DataError::sdk("create_from_commit", seen.commit_id.to_hex(), std::move(created.error())));
  }
  std::optional<client::ChangeId> change_id;
  if (created->has_id()) {
    if (auto id = client::ChangeId::from_wire(created->id())) change_id = *id;
  }
  if (!change_id) return std::unexpected(internal("forked change has no id"));

  std::optional<client::Oid> commit;
  if (created->has_current_commit() && created->current_commit().has_oid()) {
    commit = oid_of(created->current_commit().oid());
  } else if (created->has_current_commit_oid()) {
    commit = oid_of(created->current_commit_oid());
  }
  if (!commit) return std::unexpected(internal("missing field in server response"));
  // The answer's commit record names its root only when it is the commit taken above.
  if (created->has_current_commit() && created->current_commit().has_oid() &&
      created->current_commit().has_tree_oid() &&
      oid_of(created->current_commit().oid()) == commit) {
    if (auto root = oid_of(created->current_commit().tree_oid())) {
      self.repo_.write->roots.remember(client::CommitId(*commit), client::TreeId(*root));
    }
  }

  client.set_last_op_id(created->last_op_id());
  self.repo_.write->state = WriteState{
      .has_change = true, .change_id = *change_id, .commit_id = client::CommitId(*commit)};
  ++self.repo_.write->seq;
  self.guard_->downgrade();
  return ChangeHandle(std::move(self.repo_), std::move(self.guard_), *change_id,
                      std::move(self.mark_));
}

std::expected<WriteState, DataError> ChangeHandle::state() const {
  if (!has_guard()) return std::unexpected(internal("guard missing"));
  return repo_.write->state;
}

std::expected<client::TreeId, DataError> ChangeHandle::stored_root() const {
  if (!has_guard()) return std::unexpected(internal("guard missing"));
  const client::CommitId commit = repo_.write->state.commit_id;
  if (auto known = repo_.write->roots.find(commit)) return *known;
  auto got = repo_.client->get_commit(commit);
  if (!got)
    return std::unexpected(DataError::sdk("get_commit", commit.to_hex(), std::move(got.error())));
  auto tree = got->has_tree_oid() ? client::Oid::from_wire(got->tree_oid())
                                  : std::expected<client::Oid, std::string>(std::unexpected(""));
  if (!tree) return std::unexpected(internal("commit has no tree OID"));
  repo_.write->roots.remember(commit, client::TreeId(*tree));
  return client::TreeId(*tree);
}

std::expected<client::TreeId, DataError> ChangeHandle::snapshot(
    std::optional<std::uint64_t> expected_last_op_id) {
  auto snap = repo_.client->snapshot(change_id_, std::nullopt, expected_last_op_id);
  if (!snap) {
    return std::unexpected(
        DataError::sdk("snapshot", change_id_.to_string(), std::move(snap.error())));
  }
  std::optional<client::Oid> commit;
  if (snap->has_commit_oid()) commit = oid_of(snap->commit_oid());
  if (!commit) return std::unexpected(internal("snapshot returned no commit OID"));
  if (!has_guard()) return std::unexpected(internal("guard missing during snapshot"));

  std::optional<client::Oid> root;
  if (snap->has_root_tree_oid()) root = oid_of(snap->root_tree_oid());
  // Known before the commit is stored, so no reader of the new commit asks the service for it.
  if (root) repo_.write->roots.remember(client::CommitId(*commit), client::TreeId(*root));

  // Whatever change the answer names, the stored change stays ours.
  // The handle kept every advance out since the operation, so the snapshot is the newest
  // commit; its log entry tells the late event of it from a newer one.
  guard_->upgrade();
  WriteState& ws = repo_.write->state;
  ws.commit_id = client::CommitId(*commit);
  ws.commit_event_id = std::max(ws.commit_event_id, snap->evolog_id());
  ws.covered_op_id = snap->compacted_through_op_id();
  commit_seq_ = ++repo_.write->seq;
  guard_->downgrade();

  if (!root) return std::unexpected(internal("commit has no tree OID"));
  return client::TreeId(*root);
}

std::expected<client::TreeId, DataError> ChangeHandle::delete_path(std::string_view path) {
  auto deleted = repo_.client->delete_path(change_id_, path, /*recursive=*/false);
  if (!deleted) {
    return std::unexpected(
        DataError::sdk("delete_path", std::string(path), std::move(deleted.error())));
  }
  return snapshot();
}

std::expected<WriteHandle, DataError> TulvData::writeable(std::string_view org,
                                                          std::string_view repo) {
  const auto span = log::Span::create(log::Level::Debug, "TulvData::writeable", kDataTarget,
                                      {{"org", org}, {"repo", repo}});
  const auto entered = span.enter();
  if (is_read_only(org, repo)) return std::unexpected(DataError::read_only());
  auto state = repo_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  util::UpgradableGuard guard(state->write->lock);
  return WriteHandle(std::move(*state), std::move(guard));
}

}  // namespace tulv::data
