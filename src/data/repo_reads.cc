// Reads of a repository's state and of the service on its behalf, the change switch, the
// conflict metadata and the write target.

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "data/covering_snapshot.h"
#include "data/tulv_data.h"
#include "util/log.h"

namespace tulv::data {
namespace {

std::string in_repo(std::string_view what, std::string_view org, std::string_view repo) {
  return fmt::format("{} in {}/{}", what, org, repo);
}

}  // namespace

std::expected<client::TreeId, DataError> TulvData::resolve_root_tree(std::string_view org,
                                                                     std::string_view repo) const {
  auto root = resolve_numbered_root(org, repo);
  if (!root) return std::unexpected(std::move(root.error()));
  return root->tree;
}

std::expected<NumberedRoot, DataError> TulvData::resolve_numbered_root(
    std::string_view org, std::string_view repo) const {
  const auto span = log::Span::create(log::Level::Debug, "TulvData::resolve_root_tree", kDataTarget,
                                      {{"org", org}, {"repo", repo}});
  const auto entered = span.enter();
  auto state = repo_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  const auto [stored, seq] = state->read_numbered_state();
  const client::CommitId commit = stored.commit_id;
  // A commit met before needs no call: its root tree never changes.
  if (auto known = state->write->roots.find(commit)) return NumberedRoot{*known, seq};

  auto got = state->client->get_commit(commit);
  if (!got) {
    return std::unexpected(
        DataError::sdk("get_commit", in_repo(commit.to_hex(), org, repo), std::move(got.error())));
  }
  if (!got->has_tree_oid()) {
    return std::unexpected(DataError::fault(util::Fault::internal("commit has no tree OID")));
  }
  auto tree = client::Oid::from_wire(got->tree_oid());
  if (!tree) {
    return std::unexpected(DataError::fault(util::Fault::internal("commit has no tree OID")));
  }
  state->write->roots.remember(commit, client::TreeId(*tree));
  return NumberedRoot{client::TreeId(*tree), seq};
}

std::optional<client::TreeId> TulvData::known_root(std::string_view org, std::string_view repo,
                                                   const client::CommitId& commit) const {
  auto state = repo_state(org, repo);
  if (!state) return std::nullopt;
  return state->write->roots.find(commit);
}

void TulvData::remember_root(std::string_view org, std::string_view repo,
                             const client::CommitId& commit, const client::TreeId& tree) const {
  if (auto state = repo_state(org, repo)) state->write->roots.remember(commit, tree);
}

std::optional<client::VcsResult<client::ChangeWithConflicts>> TulvData::take_loaded_change(
    std::string_view org, std::string_view repo, const client::ChangeId& change) const {
  auto state = repo_state(org, repo);
  if (!state) return std::nullopt;
  return state->write->loaded_change.take(change);
}

std::expected<ChangeAndCommit, DataError> TulvData::current_change(std::string_view org,
                                                                   std::string_view repo) const {
  auto state = repo_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  const WriteState ws = state->read_write_state();
  return ChangeAndCommit{ws.change_id, ws.commit_id};
}

std::expected<EditedChange, DataError> TulvData::edit_change(std::string_view org,
                                                             std::string_view repo,
                                                             const RevSelector& rev) {
  const auto span =
      log::Span::create(log::Level::Info, "TulvData::edit_change", kDataTarget,
                        {{"org", org}, {"repo", repo}, {"rev", log::debug(rev.debug_string())}});
  const auto entered = span.enter();
  auto state = repo_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));

  // Held across the service calls: readers and the write handle wait until the switch is done,
  // and a handle never sees its change replaced under it.
  util::ExclusiveGuard guard(state->write->lock);
  const client::VcsClient& client = *state->client;

  auto resolved = client.resolve_rev(rev);
  if (!resolved) {
    return std::unexpected(DataError::sdk("resolve_rev", in_repo(rev.debug_string(), org, repo),
                                          std::move(resolved.error())));
  }
  if (resolved->change_id == client::ChangeId{}) {
    state->write->state = WriteState{
        .has_change = false, .change_id = client::ChangeId{}, .commit_id = resolved->commit_id};
    ++state->write->seq;
    // The previous change's conflicts no longer describe anything here: a new file at a formerly
    // conflicted path must not read as that conflict.
    set_conflicts(org, repo, {});
    // Nor do the previous change's operations: the next change starts its own count.
    client.set_last_op_id(0);
    return EditedChange{client::TreeId(empty_tree_oid()), client::ChangeId{}};
  }

  auto change = client.get_change(resolved->change_id);
  if (!change) {
    return std::unexpected(DataError::sdk("get_change",
                                          in_repo(resolved->change_id.to_string(), org, repo),
                                          std::move(change.error())));
  }
  set_conflicts(org, repo, change->conflicts);
  const bool writable = !is_read_only(org, repo);
  const WriteState before = state->write->state;
  WriteState next{
      .has_change = writable, .change_id = resolved->change_id, .commit_id = resolved->commit_id};
  std::optional<client::TreeId> root;
  if (change->change.has_current_commit() && change->change.current_commit().has_tree_oid()) {
    if (auto tree = client::Oid::from_wire(change->change.current_commit().tree_oid())) {
      root = client::TreeId(*tree);
    }
  }
  // (I1) What our writes expect is the id the view's commit covers. The change's answer does
  // not say which of its operations its commit holds (one applied and not yet snapshotted counts
  // in its last id and is in no commit), so unless that is known already, a snapshot makes a
  // commit that holds them all and the view starts there; the change-operation watcher marks
  // what comes after it.
  const std::uint64_t last = change->change.last_op_id();
  const bool covered =
      last == 0 || (before.change_id == resolved->change_id &&
                    before.commit_id == resolved->commit_id && before.covered_op_id >= last);
  std::uint64_t expected = covered ? last : 0;
  if (writable && !covered) {
    auto made = snapshot_through_last_op(client, resolved->change_id, last);
    if (made) {
      next.commit_id = made->commit;
      next.commit_event_id = made->event_id;
      next.covered_op_id = made->covered_op_id;
      expected = made->covered_op_id;
      root = made->root;
      if (made->root) state->write->roots.remember(made->commit, *made->root);
    } else {
      // Nothing is claimed: the service refuses our writes as stale until the watcher has
      // marked the change's operations or a commit that holds them is shown.
      TULV_WARN(kDataTarget, "could not make a commit of the change's operations", {"org", org},
                {"repo", repo}, {"err", log::debug(made.error().debug_string())});
    }
  } else if (before.change_id == next.change_id && before.commit_id == next.commit_id) {
    next.commit_event_id = before.commit_event_id;
    next.covered_op_id = before.covered_op_id;
  }
  if (before.change_id == resolved->change_id) {
    client.raise_last_op_id(expected);
    // Every operation up to it is in the commit the view now holds.
    client.unseen().clear_through(resolved->change_id, expected);
  } else {
    client.set_last_op_id(expected);
  }
  state->write->state = next;
  ++state->write->seq;
  return EditedChange{root, resolved->change_id};
}

std::expected<std::vector<client::ChangeSummary>, DataError> TulvData::list_changes(
    std::string_view org, std::string_view repo, const client::CommitId& from,
    std::uint64_t take) const {
  const auto span = log::Span::create(log::Level::Debug, "TulvData::list_changes", kDataTarget,
                                      {{"org", org}, {"repo", repo}, {"take", take}});
  const auto entered = span.enter();
  auto state = repo_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));

  client::ChangeSummaryStream stream(*state->client, org, repo, from, take);
  std::vector<client::ChangeSummary> out;
  while (auto item = stream.next()) {
    if (!*item) {
      return std::unexpected(std::visit(
          [](auto&& e) -> DataError {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, client::ErrorWithContext>) {
              return DataError::sdk(std::move(e));
            } else {
              return DataError::fault(std::move(e));
            }
          },
          std::move(item->error())));
    }
    out.push_back(std::move(**item));
  }
  return out;
}

std::expected<std::vector<std::string>, DataError> TulvData::list_bookmarks(
    std::string_view org, std::string_view repo) const {
  const auto span = log::Span::create(log::Level::Debug, "TulvData::list_bookmarks", kDataTarget,
                                      {{"org", org}, {"repo", repo}});
  const auto entered = span.enter();
  auto state = repo_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));

  client::BookmarkStream stream = state->client->list_bookmarks();
  std::vector<std::string> names;
  while (auto item = stream.next()) {
    if (!*item) {
      return std::unexpected(DataError::sdk("list_bookmarks", fmt::format("{}/{}", org, repo),
                                            std::move(item->error())));
    }
    names.push_back(std::move(**item));
  }
  return names;
}

std::expected<client::VcsResult<std::unordered_map<std::string, std::string>>, DataError>
TulvData::get_xattrs(std::string_view org, std::string_view repo, std::string_view path) const {
  const auto span = log::Span::create(log::Level::Debug, "TulvData::get_xattrs", kDataTarget,
                                      {{"org", org}, {"repo", repo}, {"path", path}});
  const auto entered = span.enter();
  auto state = repo_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  return state->client->get_xattrs(path);
}

void TulvData::set_conflicts(std::string_view org, std::string_view repo,
                             const std::vector<vcs::ConflictInfo>& conflicts) {
  // The replaced map is released here, after the map's lock.
  auto replaced = conflicts_.publish(org, repo, conflict_map_from(conflicts));
}

void TulvData::forget_conflict(std::string_view org, std::string_view repo, std::string_view path) {
  // The replaced map is released here, after the map's lock.
  auto replaced = conflicts_.forget(org, repo, path);
}

std::optional<ConflictEntry> TulvData::conflict_for_path(std::string_view org,
                                                         std::string_view repo,
                                                         std::string_view path) const {
  return conflicts_.find(org, repo, path);
}

std::expected<WriteTarget, DataError> TulvData::write_target(std::string_view org,
                                                             std::string_view repo) const {
  auto state = repo_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  const WriteState ws = state->read_write_state();
  return WriteTarget{state->client, ws.change_id, ws.commit_id};
}

std::expected<bool, DataError> TulvData::advance_commit(std::string_view org, std::string_view repo,
                                                        const client::ChangeId& change,
                                                        const client::CommitId& commit,
                                                        const CommitOrder& order) {
  auto state = repo_state(org, repo);
  if (!state) return std::unexpected(std::move(state.error()));
  util::ExclusiveGuard guard(state->write->lock);
  WriteState& ws = state->write->state;
  if (ws.change_id != change) return false;
  if (order.seen && ws.commit_id != *order.seen) return false;
  if (order.event_id) {
    if (*order.event_id <= ws.commit_event_id) return false;
    ws.commit_event_id = *order.event_id;
  }
  if (ws.commit_id == commit) return false;
  // Without an event id the stored one stays: the new commit's entry comes after it.
  ws.commit_id = commit;
  ws.covered_op_id = 0;
  ++state->write->seq;
  return true;
}

}  // namespace tulv::data
