// What a write rejected by the service as stale leaves behind: the local state is brought up to
// the change as the service now holds it, so that the caller's next attempt starts from there.
// The rejected write itself is not repeated.

#include "inode/tulv_ll.h"
#include "util/log.h"

namespace tulv::inode {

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
      return {};
    }
    // The same change's operations only add up: a write of ours that went through since the
    // answer was made must keep its own, later id.
    target->client->raise_last_op_id(change->change.last_op_id());
    // Whichever of two concurrent refreshes (or the realtime watcher) stores the commit first
    // resets; the others find it stored, or another commit stored since they asked, and leave
    // the local view alone.
    auto advanced = data_->advance_commit(
        org, repo, target->change_id, *commit,
        data::CommitOrder{.event_id = std::nullopt, .seen = target->commit_id});
    if (!advanced) return std::unexpected(FsError(std::move(advanced.error())));
    if (!*advanced) return {};
    return reset_repo_state(org, repo, ResetKind::SameChange);
  }();
  if (refreshed) return FsError::StaleWrite{};

  TULV_WARN(kLlTarget, "failed to refresh local state after stale write", {"org", org},
            {"repo", repo}, {"original_error", log::debug(write_error.debug_string())},
            {"refresh_error", log::debug(refreshed.error().debug_string())});
  return FsError(std::move(write_error));
}

}  // namespace tulv::inode
