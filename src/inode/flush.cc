// The flush of a file's buffered content to the service, and the write sequence that every change
// sent to the service shares: write handle, change, one file operation, snapshot, release.

#include <fmt/format.h>

#include <algorithm>

#include "client/retried_write.h"
#include "inode/ll_log.h"
#include "inode/local_dirs.h"
#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {

// How often a snapshot turned stale by other writers is tried again with the change's newest
// operation id; each try loses only to another operation in the moment between.
constexpr int kStaleSnapshotAttempts = 5;

// How often an operation refused as stale is proven and sent again (see `apply_one_op`); each
// time loses only to yet another writer's operation on its paths.
constexpr int kProvenResends = 3;

// How many lost tries of one file's upload are remembered: each try carries the kept content as
// it stands, so any of them that landed is what the content went on from.
constexpr std::size_t kLostTriesKept = 8;

FsError record_missing(std::source_location where = std::source_location::current()) {
  return FsError::internal("itable lookup failed on active inode", where);
}

}  // namespace

// One call of `apply_one_op`: what its steps share. The write handle (held by `change`) lives
// only inside the call: whatever the caller does next (tree ids, a refresh of the local state)
// takes the repository's write-state lock itself.
struct TulvLL::OneOp {
  // How a step leaves the try: go on with it, or start the next try (after the wait).
  enum class Next { Go, TryAgain };

  TulvLL& ll;
  const std::string& org;
  const std::string& repo;
  const char* op;
  const std::string& path;
  // What the operation was built on at each path it changes; `shown_again` holds what the
  // caller's `again` gave once a stale refusal is to be proven, and `shown` then names it.
  std::span<const ShownAtPath> shown;
  std::vector<ShownAtPath> shown_again = {};
  bool* own_file_met = nullptr;
  std::optional<data::ChangeHandle> change = {};
  // A caller's call tries again in an outage, without the handle between tries.
  std::optional<client::RetriedWrite> tries = {};
  int resends = 0;

  std::unexpected<data::DataError> fail(client::VcsError error) const {
    return std::unexpected(data::DataError::sdk(op, path, std::move(error)));
  }

  void run_before_write_handle_hook() const {
    if (!ll.has_before_write_handle_.load(std::memory_order_acquire)) return;
    std::shared_ptr<const std::function<void(std::string_view)>> hook;
    {
      std::lock_guard lock(ll.before_write_handle_mu_);
      hook = ll.before_write_handle_;
    }
    if (hook) (*hook)(op);
  }

  std::expected<void, data::DataError> take_change() {
    auto handle = ll.data_->writeable(org, repo);
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto made = std::move(*handle).ensure_change();
    if (!made) return std::unexpected(std::move(made.error()));
    change.emplace(std::move(*made));
    return {};
  }

  // The handle for one try, and the client the write's tries go through.
  std::expected<void, data::DataError> take_change_for_try(client::Attempts attempts) {
    if (auto taken = take_change(); !taken) return taken;
    if (attempts == client::Attempts::Retried && !tries) tries.emplace(change->client());
    if (tries && tries->client() != change->client()) {
      // The write's earlier tries are known only to the client they went through.
      return fail(client::VcsError::grpc(grpc::StatusCode::UNAVAILABLE,
                                         "the write's outcome is unknown: the repository's client "
                                         "changed between its tries"));
    }
    return {};
  }

  // Lets the handle go and waits for the next try, when the failure may pass.
  bool try_again(const data::DataError& failed) {
    const grpc::Status* status = failed.grpc_status();
    if (!tries || status == nullptr) return false;
    change.reset();
    return tries->wait_after(*status);
  }

  // (I3) An earlier write of ours whose answer was lost (the write-back's last try, or this
  // call's own) may have landed: told first, its operation is ours, not another writer's marked
  // on the path.
  std::expected<Next, data::DataError> settle_unknown_outcomes() {
    auto settled = change->client()->settle_unanswered(change->change_id());
    // Noted as a write of ours that was answered would be: a later write meeting the file knows
    // it for ours. Those found landed before a batch that could not be read count too.
    for (const auto& left : settled.left) ll.own_entries_.note(org, repo, left.path, left.blob);
    if (settled.done) return Next::Go;
    auto failed = data::DataError::sdk(op, path, std::move(settled.done.error()));
    if (try_again(failed)) return Next::TryAgain;
    return std::unexpected(std::move(failed));
  }

  // The client would refuse the operation unsent when a mark lies on one of its paths, for other
  // writers' operations that the view may hold already without showing it (they changed nothing
  // there). The proof waits for the watchers, which need the handle. Unproven, it is refused
  // here: the proof's commit may clear the marks before the view shows what the operations
  // changed.
  std::expected<void, data::DataError> prove_marked_paths() {
    auto marked = [&](const ShownAtPath& at) {
      return change->client()->unseen().marks(change->change_id(), at.path);
    };
    if (!std::ranges::any_of(shown, marked)) return {};
    change.reset();
    if (!ll.marks_left_paths_as_shown(org, repo, shown)) {
      return fail(client::VcsError::stale_write("another writer's operation changed the path"));
    }
    return take_change();
  }

  // Whether `there`, an entry of the stored commit at `at`, is a file an earlier content write
  // of ours left.
  bool is_own_file(const std::string& at, const data::TreeListingEntry& there) const {
    return there.kind == data::TreeEntryKind::Blob &&
           there.file_type == data::TreeFileType::Regular && there.adds.empty() &&
           ll.own_entries_.holds(org, repo, at, there.oid);
  }

  // Paths the view showed empty, or with a file older than ours, are checked against the stored
  // commit, which the handle keeps where it is until the send.
  std::expected<void, data::DataError> check_stored_commit() {
    for (const ShownAtPath& at : shown) {
      // Made while the view did not show the name: the view may have come to hold another
      // writer's entry there since (and our writes to expect it), which the operation would
      // replace unseen.
      const bool absent = !at.entry;
      // Built on a file older than the one our last write left: a reset of the view gave the
      // name a new record while that write waited for the handle.
      const bool behind_ours = own_file_met != nullptr && at.entry && at.entry->oid &&
                               ll.own_entries_.differs(org, repo, at.path, *at.entry->oid);
      if (!absent && !behind_ours) continue;
      auto root = change->stored_root();
      if (!root) return std::unexpected(std::move(root.error()));
      auto there = ll.entry_at(org, repo, *root, at.path);
      if (!there) return std::unexpected(std::move(there.error()));
      // A file an earlier try of this write left: what the write went on from, not another's.
      if (*there && (*there)->kind == data::TreeEntryKind::Blob &&
          std::ranges::find(at.lost_tries, (*there)->oid) != at.lost_tries.end()) {
        continue;
      }
      if (*there && own_file_met != nullptr && is_own_file(at.path, **there)) {
        // Our own file, which this call did not build on. Nobody else wrote: the call starts
        // over from the path and builds on what the view now shows.
        *own_file_met = true;
        return fail(client::VcsError::stale_write("an earlier write of ours changed the path"));
      }
      if (absent && *there) {
        return fail(client::VcsError::stale_write("another writer made the path meanwhile"));
      }
    }
    return {};
  }

  // Whether an operation refused as stale is sent again. Another writer's operation came after
  // the marks were looked for (a link or a move looks before it takes the handle; the service
  // may be ahead of the change-operation watcher), and its marks came with the refusal. Proven
  // to have left the call's paths as the call saw them, the call is sent again on top of it.
  bool prove_for_resend(const data::DataError& refused, const ShownAgain& again) {
    if (!again || resends == kProvenResends || !refused.is_stale_write()) return false;
    ++resends;
    change.reset();
    if (shown_again.empty()) {
      auto built = again();
      if (!built || built->empty()) return false;
      shown_again = std::move(*built);
      shown = shown_again;
    }
    return ll.marks_left_paths_as_shown(org, repo, shown);
  }

  // The snapshot of the change once the operation is in it.
  WrittenTree snapshot_after_op() {
    auto root = ll.snapshot_change(org, repo, *change);
    if (root) return WrittenTree{*root, change->commit_seq()};
    // The operation is in the change: the call has taken effect, and reporting it refused would
    // have its caller repeat it. The next snapshot takes it in; until then the local view is
    // owed the change's tree.
    TULV_WARN(kLlTarget, "snapshot failed after the operation took effect", {"org", org},
              {"repo", repo}, {"op", op}, {"path", path},
              {"error", log::debug(root.error().debug_string())});
    ll.owe_view_repair(org, repo, true);
    return WrittenTree{std::nullopt, 0};
  }
};

std::expected<WrittenTree, data::DataError> TulvLL::apply_one_op(
    const std::string& org, const std::string& repo, const char* op, const std::string& path,
    const FileOp& send, std::span<const ShownAtPath> shown, const ShownAgain& again,
    bool* own_file_met, client::Attempts attempts) {
  OneOp call{*this, org, repo, op, path, shown};
  call.own_file_met = own_file_met;
  call.run_before_write_handle_hook();
  for (;;) {
    if (auto taken = call.take_change_for_try(attempts); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    auto settled = call.settle_unknown_outcomes();
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled == OneOp::Next::TryAgain) continue;
    // This call's earlier try landed: what it was built on was checked before that try, and the
    // try's answer is all that is left to take.
    if (!(call.tries && call.tries->landed())) {
      if (auto proven = call.prove_marked_paths(); !proven) {
        return std::unexpected(std::move(proven.error()));
      }
      if (auto checked = call.check_stored_commit(); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
    auto sent = send(*call.change->client(), call.change->change_id(),
                     call.tries ? call.tries->this_try() : client::WriteTry(attempts));
    if (sent) break;
    auto refused = data::DataError::sdk(op, path, std::move(sent.error()));
    if (call.try_again(refused)) continue;
    if (!call.prove_for_resend(refused, again)) return std::unexpected(std::move(refused));
  }
  return call.snapshot_after_op();
}

void TulvLL::set_before_write_handle_hook(std::function<void(std::string_view op)> hook) {
  std::lock_guard lock(before_write_handle_mu_);
  before_write_handle_ =
      hook ? std::make_shared<const std::function<void(std::string_view)>>(std::move(hook))
           : nullptr;
  has_before_write_handle_.store(before_write_handle_ != nullptr, std::memory_order_release);
}

std::expected<client::TreeId, data::DataError> TulvLL::snapshot_change(const std::string& /*org*/,
                                                                       const std::string& /*repo*/,
                                                                       data::ChangeHandle& change) {
  auto root = change.snapshot();
  // Another writer's operation came between ours and the snapshot. Ours is in the change by
  // then: the change is recorded as it now is instead.
  for (int attempt = 0;
       !root && attempt < kStaleSnapshotAttempts && is_stale_write_error(root.error()); ++attempt) {
    auto current = change.client()->get_change(change.change_id());
    if (!current) break;
    // (I1) Our next writes keep expecting our own operation: the other writer's is in this
    // commit but not in the view until the watchers (or, without them, the refresh after the
    // stale write that follows) bring it in.
    root = change.snapshot(current->change.last_op_id());
  }
  return root;
}

void TulvLL::owe_view_repair(const std::string& org, const std::string& repo, bool snapshot) {
  std::lock_guard lock(owed_mu_);
  OwedRepair& owed = owed_[{org, repo}];
  owed.snapshot = owed.snapshot || snapshot;
  owed.mark = next_owed_mark_++;
  owed_count_.store(owed_.size(), std::memory_order_release);
}

std::expected<void, FsError> TulvLL::repair_owed_view(const std::string& org,
                                                      const std::string& repo) {
  if (owed_count_.load(std::memory_order_acquire) == 0) return {};
  OwedRepair owed;
  {
    std::lock_guard lock(owed_mu_);
    auto it = owed_.find({org, repo});
    if (it == owed_.end()) return {};
    owed = it->second;
  }
  std::optional<WrittenTree> written;
  if (owed.snapshot) {
    auto taken = [&]() -> std::expected<WrittenTree, data::DataError> {
      auto handle = data_->writeable(org, repo);
      if (!handle) return std::unexpected(std::move(handle.error()));
      auto change = std::move(*handle).ensure_change();
      if (!change) return std::unexpected(std::move(change.error()));
      auto root = snapshot_change(org, repo, *change);
      if (!root) return std::unexpected(std::move(root.error()));
      return WrittenTree{*root, change->commit_seq()};
    }();
    if (!taken) return std::unexpected(FsError(std::move(taken.error())));
    written = std::move(*taken);
  }
  auto reset = written ? reset_repo_state_to_tree(org, repo, *written->root, ResetKind::SameChange,
                                                  written->seq)
                       : reset_repo_state(org, repo, ResetKind::SameChange);
  if (!reset) return reset;
  std::lock_guard lock(owed_mu_);
  // A mark made while the repair ran stays for the next call.
  if (auto it = owed_.find({org, repo}); it != owed_.end() && it->second.mark == owed.mark) {
    owed_.erase(it);
  }
  owed_count_.store(owed_.size(), std::memory_order_release);
  return {};
}

bool keeps_unsent_content(const FsError& error) {
  const auto* data = error.get_if<data::DataError>();
  const grpc::Status* status = data == nullptr ? nullptr : data->grpc_status();
  if (status == nullptr) return false;
  return status->error_code() == grpc::StatusCode::UNAVAILABLE ||
         status->error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
}

void TulvLL::drop_refused_content(Ino ino) {
  struct Place {
    std::optional<Ino> parent;
    std::string name;
    bool new_file = false;
    bool detached = false;
  };
  auto place = table_->itable().with(ino, [](const InodeRecord& r) {
    return Place{r.attr.parent, r.name, r.backing.is_local() && r.attr.itype == InodeKind::File,
                 r.detached};
  });
  if (storage::WriteWal* wal = file_wal()) wal->remove(ino);
  table_->pending_content().take(ino);
  if (!place || place->detached || !place->parent) return;
  const Ino parent = *place->parent;
  // Only while the name still leads to this file: a later file of the name keeps its place.
  if (table_->known_child(parent, place->name) != ino) return;
  if (place->new_file) {
    if (auto dir = resolve_repo_location(parent)) {
      if (auto node = ephemeral_->lookup_path(dir->org, dir->repo, dir->path)) {
        node->remove_child(place->name);
      }
      prune_local_parents(*this, dir->org, dir->repo, dir->path, std::nullopt);
    }
  }
  // The next lookup of the name makes its record from the service's listing.
  forget_child(parent, place->name);
  if (const auto& hook = runtime_.invalidator) hook->invalidate_entry(parent, place->name);
}

std::expected<void, FsError> TulvLL::flush_file(Ino ino) {
  auto span = enter_debug_span([&] {
    return log::Span::create(log::Level::Debug, "flush_file", kLlTarget, {{"ino", ino}});
  });
  auto flushed = [&]() -> std::expected<void, FsError> {
    if (auto done = file_wal()->flush(ino); !done) {
      FsError failed = wal_failure(ino, done.error());
      // A refused call never lands later: what it left buffered goes, unless the service
      // could not be reached and the sweeper is to send it once it can.
      if (!keeps_unsent_content(failed)) drop_refused_content(ino);
      return std::unexpected(std::move(failed));
    }
    // Nothing was left to send because the entry went with writes no upload carried.
    const auto dropped =
        table_->itable().with(ino, [](const InodeRecord& r) { return r.content_dropped; });
    if (dropped.value_or(false)) return std::unexpected(FsError::Stale{ino});
    return {};
  }();
  return logged(std::move(flushed));
}

// One call of `flush_stored_content`: the file, where it stands, what its content was built on
// and the blob it makes.
struct TulvLL::Upload {
  TulvLL& ll;
  Ino ino;
  RepoLocation location = {};
  bool is_new = false;
  std::uint32_t git_mode = 0;
  std::vector<ShownAtPath> shown = {};
  client::Oid blob = {};
  std::uint64_t size = 0;
  // Set when the call went unsent on a file of ours it did not build on.
  bool own_file_met = false;
  // Whether a try went out: one that failed before (its settlement could not read the service)
  // carried nothing, and counted as a lost try it would push out one that landed.
  bool sent_try = false;

  // A refusal before anything reached the service: the content goes, never to land later.
  std::unexpected<FsError> refuse(FsError error) const {
    if (!keeps_unsent_content(error)) ll.drop_refused_content(ino);
    return std::unexpected(std::move(error));
  }

  // Where the file stands and what its content was built on: nothing for a new file, else its
  // blob; and what its lost tries left, when they landed.
  std::expected<void, FsError> read_record() {
    // Removed from its name (unlinked, replaced, or reset away): nothing goes out for it.
    const bool detached = ll.table_->itable()
                              .with(ino, [](const InodeRecord& r) { return r.detached; })
                              .value_or(false);
    if (detached) return refuse(FsError::Stale{ino});
    auto located = ll.resolve_repo_location(ino);
    if (!located) return refuse(std::move(located.error()));
    location = std::move(*located);
    std::uint16_t perm = 0;
    const bool found =
        ll.table_->itable()
            .with(ino,
                  [&](const InodeRecord& r) {
                    is_new = r.backing.is_local();
                    perm = r.attr.perm;
                    const VcsEntry* entry = r.backing.vcs_entry();
                    if (is_new) {
                      shown.push_back(ShownAtPath{location.path, std::nullopt, r.lost_tries});
                    } else if (const VcsEntry::Blob* stored =
                                   entry != nullptr ? entry->blob() : nullptr) {
                      shown.push_back(ShownAtPath{
                          location.path,
                          ShownAtPath::Entry{data::TreeEntryKind::Blob, stored->oid, std::nullopt},
                          r.lost_tries});
                    }
                    return true;
                  })
            .value_or(false);
    if (!found) return std::unexpected(record_missing());
    git_mode = (perm & 0111) != 0 ? 100755 : 100644;
    return {};
  }

  // The one create or modify, through the write sequence.
  std::expected<WrittenTree, data::DataError> send(std::string content, client::Attempts attempts) {
    return ll.apply_one_op(
        location.org, location.repo, is_new ? "create_file" : "modify_file", location.path,
        [&](const client::VcsClient& client, const client::ChangeId& change,
            client::WriteTry tries) {
          sent_try = true;
          // A later try of the call sends its first try's batch, which holds the content.
          auto answer =
              is_new
                  ? client.create_file(change, location.path, std::move(content), git_mode, tries)
                  : client.modify_file(change, location.path, std::move(content), tries);
          // Noted before the handle goes, so that a create waiting behind this one knows the
          // file for ours.
          if (answer) ll.own_entries_.note(location.org, location.repo, location.path, blob);
          return answer;
        },
        shown, {}, &own_file_met, attempts);
  }

  // What a failed send leaves: the content dropped unless the service could not be reached.
  std::unexpected<FsError> fail(data::DataError error, client::Attempts attempts) {
    // Left unsent on a file of ours it did not build on: the caller starts over from the path,
    // as for a file that left its name. The write-back has no caller to start over: a later
    // write of ours replaced what it kept.
    if (own_file_met) {
      if (attempts == client::Attempts::One) {
        TULV_WARN(kLlTarget, "dropping kept content: a later write of ours replaced the file",
                  {"org", location.org}, {"repo", location.repo}, {"path", location.path});
      }
      return refuse(FsError::Stale{ino});
    }
    // An unknown outcome: the try may have reached the service with its answer lost. Should it
    // have landed, the kept content goes on from the file it left.
    if (sent_try && keeps_unsent_content(FsError(error))) {
      ll.table_->itable().update(ino, [&](InodeRecord& r) {
        if (std::ranges::find(r.lost_tries, blob) != r.lost_tries.end()) return;
        if (r.lost_tries.size() == kLostTriesKept) r.lost_tries.erase(r.lost_tries.begin());
        r.lost_tries.push_back(blob);
      });
    }
    // The write handle ended inside `apply_one_op`: the refresh takes the write-state lock.
    return refuse(ll.refresh_after_stale_write(location.org, location.repo, std::move(error)));
  }

  // The service holds the file from here on: the backing changes at once, so that no later
  // failure makes the next flush create the path a second time. The record's parent and name,
  // when it is still loaded.
  std::optional<std::pair<std::optional<Ino>, std::string>> take_in_landed(
      std::shared_ptr<const std::string> sent) {
    if (sent) ll.data_->remember_sent_blob(blob, std::move(sent));
    std::optional<InodeBacking> replaced;
    auto placed = ll.table_->itable().update(ino, [&](InodeRecord& r) {
      replaced = std::exchange(
          r.backing, InodeBacking{InodeBacking::Vcs{VcsEntry{VcsEntry::Blob{blob, size}}}});
      r.lost_tries.clear();
      return std::pair(r.attr.parent, r.name);
    });
    // A conflicted path written here holds our content now; were it still listed as conflicted,
    // a later lookup would show the conflict's text in place of what was written.
    ll.data_->forget_conflict(location.org, location.repo, location.path);
    return placed;
  }

  // The tree ids of the file's directories, and a new file's placeholder gone, once the
  // operation is applied at the service.
  std::expected<void, FsError> update_local_state(
      const std::optional<std::pair<std::optional<Ino>, std::string>>& placed,
      const WrittenTree& written) {
    // Where the file stood when it was sent; a reset meanwhile may have taken its record's
    // parents away, and then the path is all there is to go by.
    const auto [sent_path, sent_name] = split_child_path(location.path);
    RepoLocation sent_dir{location.org, location.repo, std::string(sent_path)};
    std::string name(sent_name);
    Ino parent = 0;
    if (placed) {
      if (!placed->first) {
        return std::unexpected(FsError::internal("flush: repo-interior file has parent=None"));
      }
      parent = *placed->first;
      if (auto moved_to = ll.repo_path(parent)) {
        sent_dir.path = std::move(*moved_to);
        name = placed->second;
      }
    }
    if (ll.before_tree_ids_) ll.before_tree_ids_(ino);
    const data::TreeEdit edit{name, data::TreeListingEntry{.name = name,
                                                           .kind = data::TreeEntryKind::Blob,
                                                           .oid = blob,
                                                           .size = size,
                                                           .mode = git_mode,
                                                           .file_type = data::TreeFileType::Regular,
                                                           .adds = {},
                                                           .removes = {}}};
    auto trees = ll.update_path_tree_oids(sent_dir, parent, written.root, false, written.seq,
                                          std::span(&edit, 1));
    if (is_new) {
      // The placeholder and pending content go whatever became of the tree ids: left behind,
      // they would read as an empty file (or the content written before) wherever the listing
      // lacks the name; a failure has the view repaired at the next call.
      if (auto dir = ll.ephemeral_->lookup_path(location.org, location.repo, sent_dir.path)) {
        dir->remove_child(name);
      }
      ll.table_->pending_content().take(ino);
      // The directories above now hold a file at the service; with the ids they show it.
      if (trees) {
        prune_local_parents(ll, location.org, location.repo, sent_dir.path, written.seq);
      }
    }
    return trees;
  }
};

std::expected<client::Oid, FsError> TulvLL::flush_stored_content(Ino ino, std::string content,
                                                                 client::Attempts attempts) {
  auto stored = [&]() -> std::expected<client::Oid, FsError> {
    Upload upload{*this, ino};
    if (auto read = upload.read_record(); !read) return std::unexpected(std::move(read.error()));
    // Worked out before the content moves into the request.
    upload.blob = client::blob_oid(content);
    upload.size = content.size();
    // Kept so that reading back what was just written costs no fetch.
    auto sent = data_->keeps_sent_blob(content.size())
                    ? std::make_shared<const std::string>(content)
                    : nullptr;
    auto written = upload.send(std::move(content), attempts);
    if (!written) return upload.fail(std::move(written.error()), attempts);
    const auto placed = upload.take_in_landed(std::move(sent));
    // What remains only brings local state up to date. The write is applied at the service, so
    // a failure is reported and the flush succeeds: a retry would apply it a second time.
    if (auto settled = upload.update_local_state(placed, *written); !settled) {
      TULV_WARN(kLlTarget, "failed to update local state after flush", {"ino", ino},
                {"org", upload.location.org}, {"repo", upload.location.repo},
                {"error", log::debug(settled.error().debug_string())});
    }
    TULV_DEBUG(kLlTarget, "updated inode backing after flush_stored_content", {"addr", ino});
    return upload.blob;
  }();
  return logged(std::move(stored));
}

}  // namespace tulv::inode
