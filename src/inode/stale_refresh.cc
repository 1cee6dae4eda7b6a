// What a write rejected by the service as stale leaves behind: the local state is brought up to
// the change as the service now holds it, so that the caller's next attempt starts from there.
// The rejected write itself is not repeated.

#include <algorithm>

#include "data/covering_snapshot.h"
#include "data/tree_paths.h"
#include "inode/tulv_ll.h"
#include "util/log.h"

namespace tulv::inode {

std::optional<MarksSnapshot> TulvLL::snapshot_for_marks(const std::string& org,
                                                        const std::string& repo) {
  auto handle = data_->writeable(org, repo);
  if (!handle) return std::nullopt;
  auto change = std::move(*handle).ensure_change();
  if (!change) return std::nullopt;
  auto current = change->client()->get_change(change->change_id());
  if (!current) return std::nullopt;
  auto root = change->snapshot(current->change.last_op_id());
  if (!root) return std::nullopt;
  auto state = change->state();
  if (!state) return std::nullopt;
  return MarksSnapshot{state->covered_op_id, state->commit_id, *root};
}

std::expected<std::optional<data::TreeListingEntry>, data::DataError> TulvLL::entry_at(
    const std::string& org, const std::string& repo, client::TreeId root, std::string_view path) {
  return data::entry_at_path(*data_, org, repo, root.oid(), path);
}

bool TulvLL::path_has_unshown_ops(const std::string& org, const std::string& repo,
                                  const std::string& path) {
  auto target = data_->write_target(org, repo);
  if (!target || target->change_id == client::ChangeId{}) return false;
  return target->client->unseen().marks(target->change_id, path);
}

ShownAtPath ShownAtPath::listed(std::string path, const std::optional<data::TreeListingEntry>& at) {
  ShownAtPath shown{std::move(path), std::nullopt};
  if (at) shown.entry = Entry{at->kind, at->oid, at->mode};
  return shown;
}

bool ShownAtPath::holds(const std::optional<data::TreeListingEntry>& held) const {
  if (!entry || !held) return !entry && !held;
  return held->kind == entry->kind && (!entry->oid || held->oid == *entry->oid) &&
         (!entry->mode || held->mode == *entry->mode);
}

bool TulvLL::marks_left_paths_as_shown(const std::string& org, const std::string& repo,
                                       std::span<const ShownAtPath> shown) {
  auto target = data_->write_target(org, repo);
  if (!target || target->change_id == client::ChangeId{}) return false;
  if (!runtime_.realtime->follows(org, repo, target->change_id)) return false;
  // No tree tells whether the commit the view holds has the marked operations (one that changed
  // nothing visible leaves the trees as they were): a commit of ours that covers them does.
  auto made = snapshot_for_marks(org, repo);
  if (!made) return false;
  for (const ShownAtPath& at : shown) {
    auto held = entry_at(org, repo, made->root, at.path);
    if (!held || !at.holds(*held)) return false;
  }
  runtime_.realtime->await_caught_up(*this, org, repo, target->change_id, made->covered_op_id,
                                     made->commit);
  return std::ranges::none_of(shown, [&](const ShownAtPath& at) {
    return target->client->unseen().marks(target->change_id, at.path);
  });
}

bool is_stale_write_error(const data::DataError& error) { return error.is_stale_write(); }

FsError TulvLL::refresh_after_stale_write(const std::string& org, const std::string& repo,
                                          data::DataError write_error) {
  if (!is_stale_write_error(write_error)) return FsError(std::move(write_error));

  auto refreshed = [&]() -> std::expected<void, FsError> {
    auto target = data_->write_target(org, repo);
    if (!target) return std::unexpected(FsError(std::move(target.error())));
    // Nothing of ours is on the service to be out of date.
    if (target->change_id == client::ChangeId{}) return {};
    auto change = target->client->get_change(target->change_id);
    if (!change) {
      return std::unexpected(FsError(data::DataError::sdk(
          "get_change", target->change_id.to_string(), std::move(change.error()))));
    }
    data_->set_conflicts(org, repo, change->conflicts);
    auto commit = client::VcsClient::current_commit(change->change);
    if (!commit) return std::unexpected(FsError::internal("get_change returned no current commit"));
    // The realtime watchers store the new commit once they have invalidated what it changed, and
    // raise what our writes expect only past operations whose paths they have marked: done
    // here, the next write could expect an operation whose bytes the view does not show. The
    // refresh waits (a while) for them to get there, so that the next attempt starts from it.
    if (runtime_.realtime->follows(org, repo, target->change_id)) {
      runtime_.realtime->await_caught_up(*this, org, repo, target->change_id,
                                         change->change.last_op_id(), *commit);
      // (I2) A mark whose operation no commit the view holds is known to cover (one not in a
      // commit yet, or one whose commit changed nothing visible) would refuse the next attempt
      // too. A commit of ours covers it; the watchers clear it once the view holds that.
      if (!target->client->unseen().empty()) {
        if (auto made = snapshot_for_marks(org, repo)) {
          runtime_.realtime->await_caught_up(*this, org, repo, target->change_id,
                                             made->covered_op_id, made->commit);
        }
      }
      return {};
    }
    // Conservative mode: no watcher marks other writers' operations, so what our writes expect
    // rises only with a commit the view holds that covers it (I1). A snapshot makes one; the
    // view is reset to the commit stored then (ours, or a later one, which covers as much).
    auto made = data::snapshot_through_last_op(*target->client, target->change_id,
                                               change->change.last_op_id());
    if (!made) return std::unexpected(FsError(std::move(made.error())));
    auto advanced =
        data_->advance_commit(org, repo, target->change_id, made->commit,
                              data::CommitOrder{.event_id = made->event_id, .seen = std::nullopt});
    if (!advanced) return std::unexpected(FsError(std::move(advanced.error())));
    // A switch since the write: our writes go to another change, whose view and expected id
    // are its own; this change's snapshot says nothing of them.
    if (!*advanced) {
      auto current = data_->current_change(org, repo);
      if (current && current->change_id != target->change_id) return {};
    }
    if (auto reset = reset_repo_state(org, repo, ResetKind::SameChange); !reset) return reset;
    auto handle = data_->writeable(org, repo);
    if (!handle) return std::unexpected(FsError(std::move(handle.error())));
    if (auto state = handle->state(); !state || state->change_id != target->change_id) return {};
    target->client->raise_last_op_id(made->covered_op_id);
    // (I2) The view holds a commit with every operation up to it.
    target->client->unseen().clear_through(target->change_id, made->covered_op_id);
    return {};
  }();
  if (refreshed) return FsError::StaleWrite{};

  TULV_WARN(kLlTarget, "failed to refresh local state after stale write", {"org", org},
            {"repo", repo}, {"original_error", log::debug(write_error.debug_string())},
            {"refresh_error", log::debug(refreshed.error().debug_string())});
  return FsError(std::move(write_error));
}

}  // namespace tulv::inode
