// The flush of a file's buffered content to the service, and the write sequence that every change
// sent to the service shares: write handle, change, one file operation, snapshot, release.

#include <fmt/format.h>

#include "inode/ll_log.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

// How often a snapshot turned stale by other writers is tried again with the change's newest
// operation id; each try loses only to another operation in the moment between.
constexpr int kStaleSnapshotAttempts = 5;

FsError record_missing(std::source_location where = std::source_location::current()) {
  return FsError::internal("itable lookup failed on active inode", where);
}

}  // namespace

std::expected<WrittenTree, data::DataError> TulvLL::apply_one_op(const std::string& org,
                                                                 const std::string& repo,
                                                                 const char* op,
                                                                 const std::string& path,
                                                                 const FileOp& send) {
  // The handle lives only inside this call: whatever the caller does next (tree ids, a refresh
  // of the local state) takes the repository's write-state lock itself.
  auto handle = data_->writeable(org, repo);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto change = std::move(*handle).ensure_change();
  if (!change) return std::unexpected(std::move(change.error()));
  auto sent = send(*change->client(), change->change_id());
  if (!sent) return std::unexpected(data::DataError::sdk(op, path, std::move(sent.error())));
  auto root = change->snapshot();
  // Another writer's operation came between ours and the snapshot. Ours is in the change by
  // then: answering a stale write would report it refused although it took effect, and leave
  // the local view behind the service. The change is recorded as it now is instead.
  for (int attempt = 0;
       !root && attempt < kStaleSnapshotAttempts && is_stale_write_error(root.error()); ++attempt) {
    auto current = change->client()->get_change(change->change_id());
    if (!current) break;
    // While realtime watchers follow the change, our next writes keep expecting our own
    // operation until they have marked the other writer's paths: raised now, a write could
    // replace their bytes unseen. Without them nothing would ever raise it.
    if (!runtime_.realtime->follows(org, repo, change->change_id())) {
      change->client()->raise_last_op_id(current->change.last_op_id());
    }
    root = change->snapshot(current->change.last_op_id());
  }
  if (!root) return std::unexpected(std::move(root.error()));
  return WrittenTree{*root, change->commit_seq()};
}

std::expected<void, FsError> TulvLL::flush_file(Ino ino) {
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "flush_file", kLlTarget, {{"ino", ino}});
  });
  auto flushed = [&]() -> std::expected<void, FsError> {
    if (auto done = file_wal()->flush(ino); !done) {
      return std::unexpected(done.error().into_fs_error());
    }
    // Nothing was left to send because a reset dropped it, not because it went.
    const auto dropped =
        table_->itable().with(ino, [](const InodeRecord& r) { return r.content_dropped; });
    if (dropped.value_or(false)) return std::unexpected(FsError::Stale{ino});
    return {};
  }();
  return logged(std::move(flushed));
}

std::expected<client::Oid, FsError> TulvLL::flush_stored_content(Ino ino, std::string content) {
  auto stored = [&]() -> std::expected<client::Oid, FsError> {
    const bool detached =
        table_->itable().with(ino, [](const InodeRecord& r) { return r.detached; }).value_or(false);
    if (detached) return std::unexpected(FsError::Stale{ino});
    auto location = resolve_repo_location(ino);
    if (!location) return std::unexpected(std::move(location.error()));
    auto record = table_->itable().with(
        ino, [](const InodeRecord& r) { return std::pair(r.backing.is_local(), r.attr.perm); });
    if (!record) return std::unexpected(record_missing());
    const auto [is_new, perm] = *record;
    const std::uint32_t git_mode = (perm & 0111) != 0 ? 100755 : 100644;

    // Worked out before the content moves into the request.
    const client::Oid blob = client::blob_oid(content);
    // Kept so that reading back what was just written costs no fetch.
    auto sent = data_->keeps_sent_blob(content.size())
                    ? std::make_shared<const std::string>(content)
                    : nullptr;
    auto written = apply_one_op(
        location->org, location->repo, is_new ? "create_file" : "modify_file", location->path,
        [&](const client::VcsClient& client, const client::ChangeId& change) {
          return is_new ? client.create_file(change, location->path, std::move(content), git_mode)
                        : client.modify_file(change, location->path, std::move(content));
        });
    // The write handle ended inside `apply_one_op`: the refresh takes the write-state lock.
    if (!written) {
      return std::unexpected(
          refresh_after_stale_write(location->org, location->repo, std::move(written.error())));
    }

    if (sent) data_->remember_sent_blob(blob, std::move(sent));
    // The service holds the file from here on: the backing changes at once, so that no later
    // failure makes the next flush create the path a second time.
    std::optional<InodeBacking> replaced;
    auto placed = table_->itable().update(ino, [&](InodeRecord& r) {
      replaced =
          std::exchange(r.backing, InodeBacking{InodeBacking::Vcs{VcsEntry{VcsEntry::Blob{blob}}}});
      return std::pair(r.attr.parent, r.name);
    });
    // A conflicted path written here holds our content now; were it still listed as conflicted,
    // a later lookup would show the conflict's text in place of what was written.
    data_->forget_conflict(location->org, location->repo, location->path);

    // What remains only brings local state up to date. The write is applied at the service, so
    // a failure is reported and the flush succeeds: a retry would apply it a second time.
    auto settled = [&]() -> std::expected<void, FsError> {
      // Where the file stood when it was sent; a reset meanwhile may have taken its record's
      // parents away, and then the path is all there is to go by.
      const auto [sent_path, sent_name] = split_child_path(location->path);
      RepoLocation sent_dir{location->org, location->repo, std::string(sent_path)};
      std::string name(sent_name);
      Ino parent = 0;
      if (placed) {
        if (!placed->first) {
          return std::unexpected(FsError::internal("flush: repo-interior file has parent=None"));
        }
        parent = *placed->first;
        if (auto moved_to = repo_path(parent)) {
          sent_dir.path = std::move(*moved_to);
          name = placed->second;
        }
      }
      if (before_tree_ids_) before_tree_ids_(ino);
      if (auto trees = update_path_tree_oids(sent_dir, parent, written->root, false, written->seq);
          !trees) {
        return trees;
      }
      if (!is_new) return {};
      // The placeholder goes whatever became of the record: left behind, it would read as an
      // empty file wherever the service's listing lacks the name.
      if (auto dir = ephemeral_->lookup_path(location->org, location->repo, sent_dir.path)) {
        dir->remove_child(name);
      }
      table_->pending_content().take(ino);
      return {};
    }();
    if (!settled) {
      TULV_WARN(kLlTarget, "failed to update local state after flush", {"ino", ino},
                {"org", location->org}, {"repo", location->repo},
                {"error", log::debug(settled.error().debug_string())});
    }
    TULV_DEBUG(kLlTarget, "updated inode backing after flush_stored_content", {"addr", ino});
    return blob;
  }();
  return logged(std::move(stored));
}

}  // namespace tulv::inode
