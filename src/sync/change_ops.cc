/*
 * Switches a repository from one change to another and reports which change and commit it stands
 * on. Both switches follow the same path: readiness, new write target, reset of the local view,
 * restart of the watchers. `new_change` builds the target itself inside an exclusive update, while
 * `edit_change` leaves that to the data layer and gets back the root tree to reset to. The readers
 * answer from the state the data layer holds, and `list_changes` uses one of them,
 * `current_commit_oid`, to find the commit it starts from.
 */
#include "sync/change_ops.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "inode/ll_log.h"
#include "sync/realtime.h"
#include "sync/repo_ready.h"
#include "util/log.h"

namespace tulv::sync {

namespace {

using storage::FsError;

// The default argument is evaluated where the helper is called, so the fault carries the location
// of the failing check in `new_change`. Taking the location inside the body would name this helper
// for each fault.
FsError internal_data_fault(std::string message,
                            std::source_location where = std::source_location::current()) {
  return FsError(data::DataError::fault(util::Fault::internal(std::move(message), where)));
}

// Keeps a missing message apart from an empty one in the log: no value gives `None`, an empty
// string gives `Some("")`, and `fix` gives `Some("fix")`. The debug format also escapes quotes and
// line breaks, so a message of several lines stays on one.
log::DebugText message_debug(const std::optional<std::string>& message) {
  if (!message) return log::debug("None");
  return log::debug(fmt::format("Some({:?})", *message));
}

log::Span info_span(std::string_view name, const std::string& org, const std::string& repo) {
  return log::Span::create(log::Level::Info, name, inode::kLlTarget,
                           {{"org", org}, {"repo", repo}});
}

}  // namespace

std::expected<client::ChangeId, FsError> new_change(inode::TulvLL& ll, SyncState& sync,
                                                    const std::string& org, const std::string& repo,
                                                    const data::RevSelector& rev,
                                                    const std::optional<std::string>& message) {
  const auto span = log::Span::create(log::Level::Info, "TulvLL::new_change", inode::kLlTarget,
                                      {{"rev", log::debug(rev.debug_string())},
                                       {"message", message_debug(message)},
                                       {"org", org},
                                       {"repo", repo}});
  const auto entered = span.enter();
  if (auto ready = ensure_repo_ready(ll, sync, org, repo); !ready) {
    return std::unexpected(std::move(ready.error()));
  }

  // Declared outside the block because it is set under the write handle but returned after the
  // handle is gone. The block's closing brace releases the handle, and the reset and the restart
  // run only after that.
  client::ChangeId created_id;
  {
    // Waiting for the handle lets a flush in progress finish first.
    auto handle = ll.data()->writeable(org, repo);
    if (!handle) return std::unexpected(FsError(std::move(handle.error())));
    const client::VcsClient& client = *handle->client();

    // The callback returns nothing, so an error met inside it is carried out through this
    // variable. Each early return comes before `target` is assigned, which leaves the previous
    // write target in place.
    std::optional<FsError> failed;
    auto updated = handle->update_exclusive([&](data::WriteState& target) {
      auto change = client.create_from_rev(rev, message);
      if (!change) {
        failed = FsError(
            data::DataError::sdk("create_from_rev", rev.debug_string(), std::move(change.error())));
        return;
      }
      std::optional<client::ChangeId> id;
      // An id that is absent and one that `from_wire` rejects both leave `id` empty, so the single
      // check below covers the two cases with the same fault.
      if (change->has_id()) {
        if (auto parsed = client::ChangeId::from_wire(change->id())) id = *parsed;
      }
      if (!id) {
        failed = internal_data_fault("change has no id");
        return;
      }
      auto commit = client::VcsClient::current_commit(*change);
      if (!commit) {
        failed = internal_data_fault("missing field in server response");
        return;
      }
      // The change switches, so the new change's id replaces the old one's outright.
      client.set_last_op_id(change->last_op_id());
      // Reached only when both ids are known. The whole value is replaced: a field not named here
      // takes its default, so nothing of the previous target carries over into the new one.
      target = data::WriteState{.has_change = true, .change_id = *id, .commit_id = *commit};
      // The conflicts described the change left behind: a file of the new change at a formerly
      // conflicted path must not read as that conflict.
      ll.data()->set_conflicts(org, repo, {});
      created_id = *id;
    });
    // Both checks are needed: `updated` tells whether the update itself went through, `failed`
    // whether the callback stopped early. If either were skipped, `created_id` could be returned
    // while still holding its default value.
    if (!updated) return std::unexpected(FsError(std::move(updated.error())));
    if (failed) return std::unexpected(std::move(*failed));
  }

  // Only the ids were taken from the service's answer, so there is no root tree to hand over here,
  // unlike in `edit_change`. If this step or the restart below fails, the caller receives the
  // error in place of the new change's id.
  if (auto reset = reset_after_switch(ll, sync, org, repo, std::nullopt); !reset) {
    return std::unexpected(std::move(reset.error()));
  }
  if (auto restarted = restart_realtime_watcher(ll, org, repo); !restarted) {
    return std::unexpected(std::move(restarted.error()));
  }
  return created_id;
}

std::expected<client::ChangeId, FsError> edit_change(inode::TulvLL& ll, SyncState& sync,
                                                     const std::string& org,
                                                     const std::string& repo,
                                                     const data::RevSelector& rev) {
  const auto span =
      log::Span::create(log::Level::Info, "TulvLL::edit_change", inode::kLlTarget,
                        {{"org", org}, {"repo", repo}, {"rev", log::debug(rev.debug_string())}});
  const auto entered = span.enter();
  // Wrapping the steps in a lambda called on the spot gives its early returns one common exit, so
  // that a failure at any step is logged in a single place below.
  auto result = [&]() -> std::expected<client::ChangeId, FsError> {
    if (auto ready = ensure_repo_ready(ll, sync, org, repo); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
    auto edited = ll.data()->edit_change(org, repo, rev);
    if (!edited) return std::unexpected(FsError(std::move(edited.error())));
    // The root tree comes from the same answer as the change id returned below, so the view is
    // reset to the tree of the change that was just switched to.
    if (auto reset = reset_after_switch(ll, sync, org, repo, edited->root_tree); !reset) {
      return std::unexpected(std::move(reset.error()));
    }
    if (auto restarted = restart_realtime_watcher(ll, org, repo); !restarted) {
      return std::unexpected(std::move(restarted.error()));
    }
    return edited->change_id;
  }();
  // Runs while the span is still entered. Logging does not replace the result: the caller gets the
  // same error.
  if (!result) inode::log_failure(result.error());
  return result;
}

std::expected<data::RevSelector, FsError> current_rev(inode::TulvLL& ll, SyncState& sync,
                                                      const std::string& org,
                                                      const std::string& repo) {
  const auto span = info_span("TulvLL::current_rev", org, repo);
  const auto entered = span.enter();
  if (auto ready = ensure_repo_ready(ll, sync, org, repo); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  auto state = ll.data()->repo_state(org, repo);
  if (!state) return std::unexpected(FsError(std::move(state.error())));
  const client::ChangeId change = state->read_write_state().change_id;
  // A default-constructed id means that no change is being written into, so it is turned into the
  // empty root instead of a selector naming a zero id. The result has the type `new_change` and
  // `edit_change` take as their revision.
  if (change == client::ChangeId()) return data::RevSelector::empty_root();
  return data::RevSelector::change(change);
}

std::expected<data::ChangeAndCommit, FsError> current_change(inode::TulvLL& ll, SyncState& sync,
                                                             const std::string& org,
                                                             const std::string& repo) {
  const auto span = info_span("TulvLL::current_change", org, repo);
  const auto entered = span.enter();
  if (auto ready = ensure_repo_ready(ll, sync, org, repo); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  // Asks for both ids in one call. Reading them through `current_rev` and `current_commit_oid`
  // would be two calls, and a switch could fall between them and pair one change with another's
  // commit.
  auto current = ll.data()->current_change(org, repo);
  if (!current) return std::unexpected(FsError(std::move(current.error())));
  return *current;
}

std::expected<client::CommitId, FsError> current_commit_oid(inode::TulvLL& ll, SyncState& sync,
                                                            const std::string& org,
                                                            const std::string& repo) {
  const auto span = info_span("TulvLL::current_commit_oid", org, repo);
  const auto entered = span.enter();
  if (auto ready = ensure_repo_ready(ll, sync, org, repo); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  auto state = ll.data()->repo_state(org, repo);
  if (!state) return std::unexpected(FsError(std::move(state.error())));
  // Passed on as stored, with no special case for a zero id, so `list_changes` starts from
  // whatever is held here.
  return state->read_write_state().commit_id;
}

std::expected<std::vector<client::ChangeSummary>, FsError> list_changes(inode::TulvLL& ll,
                                                                        SyncState& sync,
                                                                        const std::string& org,
                                                                        const std::string& repo,
                                                                        std::uint64_t limit) {
  const auto span = log::Span::create(log::Level::Info, "TulvLL::list_changes", inode::kLlTarget,
                                      {{"org", org}, {"repo", repo}, {"limit", limit}});
  const auto entered = span.enter();
  if (auto ready = ensure_repo_ready(ll, sync, org, repo); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  // This is a complete operation of its own, with a second readiness check and a span nested in
  // this one. The commit it returns is the fixed starting point: a switch after this line does not
  // alter which commit is listed from.
  auto head = current_commit_oid(ll, sync, org, repo);
  if (!head) return std::unexpected(std::move(head.error()));
  // Zero stands for no limit here, but passed on unchanged it would read as a wish for no changes.
  // So 0 becomes the largest 64-bit value, while 20 stays 20.
  const std::uint64_t take = limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit;
  auto listed = ll.data()->list_changes(org, repo, *head, take);
  if (!listed) return std::unexpected(FsError(std::move(listed.error())));
  return std::move(*listed);
}

}  // namespace tulv::sync
