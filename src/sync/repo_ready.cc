#include "sync/repo_ready.h"

#include "data/tulv_data.h"

namespace tulv::sync {

namespace {

using storage::FsError;

const data::OrgConfig* find_org(const data::CoreOptions& options, const std::string& org) {
  for (const data::OrgConfig& config : options.orgs) {
    if (config.name == org) return &config;
  }
  return nullptr;
}

// The reset to the write target as it stands. A write target without a commit (the root of an
// empty repository) has no commit to read a tree from: its tree is the empty one.
std::expected<void, FsError> reset_to_write_target(inode::TulvLL& ll, const std::string& org,
                                                   const std::string& repo) {
  auto current = ll.data()->current_change(org, repo);
  if (!current) return std::unexpected(FsError(std::move(current.error())));
  if (current->commit_id == client::CommitId()) {
    return ll.reset_repo_state_to_tree(org, repo, client::TreeId(data::empty_tree_oid()));
  }
  return ll.reset_repo_state(org, repo);
}

bool stale_refusal(const FsError& error) {
  const auto* data = error.get_if<data::DataError>();
  return data != nullptr && inode::is_stale_write_error(*data);
}

}  // namespace

std::expected<void, FsError> run_pending_reset(inode::TulvLL& ll, SyncState& sync,
                                               const std::string& org, const std::string& repo) {
  // An operation that took effect but could not bring the view along left it owed a repair.
  // A repair that fails fails this call and stays owed for the next one: no call answers from
  // the view it was to replace. Its snapshot refused because other writers keep changing the
  // change is told as such.
  if (auto repaired = ll.repair_owed_view(org, repo); !repaired) {
    if (stale_refusal(repaired.error())) return std::unexpected(FsError::StaleWrite{});
    return repaired;
  }
  if (!sync.reset_pending(org, repo)) return {};
  const std::uint64_t before = sync.next_mark();
  if (auto reset = reset_to_write_target(ll, org, repo); !reset) return reset;
  sync.clear_reset_pending(org, repo, before);
  return {};
}

std::expected<void, FsError> ensure_repo_ready(inode::TulvLL& ll, SyncState& sync,
                                               const std::string& org, const std::string& repo) {
  // A change or bookmark call reaches a repository as a path does, or not at all.
  if (!ll.is_repo_mounted(org, repo)) return std::unexpected(FsError::NotMounted{org, repo});
  const std::shared_ptr<data::TulvData>& data = ll.data();
  if (data->has_repo_state(org, repo)) {
    if (auto reset = run_pending_reset(ll, sync, org, repo); !reset) return reset;
    if (auto current = data->current_change(org, repo)) {
      // An empty repository has nothing to watch.
      if (current->change_id == client::ChangeId()) return {};
      const auto record = ll.realtime_record(org, repo);
      if (record && record->change == current->change_id &&
          (record->generation > 0 || record->starting)) {
        return {};
      }
    }
    return ll.start_realtime_watcher(org, repo);
  }

  const data::RepoSpec* spec = inode::find_repo_spec(find_org(ll.options(), org), repo);
  data::RevSelector rev;
  if (spec && spec->rev) {
    rev = *spec->rev;
  } else {
    auto record = data->get_repo(org, repo);
    if (!record) return std::unexpected(FsError(std::move(record.error())));
    rev = data::RevSelector::bookmark(record->default_bookmark);
  }
  if (auto ensured = data->ensure_repo_state(org, repo, rev); !ensured) {
    return std::unexpected(FsError(std::move(ensured.error())));
  }
  return ll.start_realtime_watcher(org, repo);
}

std::expected<void, FsError> reset_after_switch(inode::TulvLL& ll, SyncState& sync,
                                                const std::string& org, const std::string& repo,
                                                const std::optional<client::TreeId>& root) {
  const std::uint64_t before = sync.next_mark();
  auto reset =
      root ? ll.reset_repo_state_to_tree(org, repo, *root) : ll.reset_repo_state(org, repo);
  if (!reset) {
    sync.mark_reset_pending(org, repo);
    return reset;
  }
  // This reset also covers any earlier switch whose own reset failed.
  sync.clear_reset_pending(org, repo, before);
  return {};
}

}  // namespace tulv::sync
