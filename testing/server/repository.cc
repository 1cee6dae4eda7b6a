/*
 * Holds one repository's state behind `mu_`: its object store, changes, refs and two append-only
 * event logs. Operations edit a change's working tree and append to the operation log; a snapshot
 * turns that tree into a commit and appends to the evolution log. Each append wakes the watchers,
 * which first replay a log and then follow it from the cursor the replay gave them. Public methods
 * take the lock, while the helpers for finding, viewing, committing and logging expect it to be
 * held already. Failed calls return a `ModelError` and leave the changes as they were.
 */
#include "testing/server/repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace tulv::test_server {

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr ObjectId kZeroObjectId{};

std::string change_not_found(const ChangeKey& id) {
  return fmt::format("change not found: {}", to_text(id));
}

std::string commit_not_found(const ObjectId& id) {
  return fmt::format("commit not found: {}", to_hex(id));
}

}  // namespace

Repository::Repository(std::string id, std::string org, std::string name,
                       std::string default_bookmark)
    : id_(std::move(id)),
      org_(std::move(org)),
      name_(std::move(name)),
      default_bookmark_(std::move(default_bookmark)),
      created_at_(now_seconds()),
      random_state_(std::random_device{}()) {}

// Each byte is the low 8 bits of one generator draw. The draw after the 16th becomes the seed for
// the next key, so consecutive keys differ without keeping the generator itself. The caller holds
// `mu_`.
ChangeKey Repository::new_change_key() {
  std::mt19937_64 gen(random_state_);
  ChangeKey key;
  for (auto& b : key) b = static_cast<std::uint8_t>(gen());
  random_state_ = gen();
  return key;
}

// Builds the first change from the seed files and points the default bookmark at its commit.
// `Model` calls this before publishing the repository, so a lookup does not find one without a
// change. A second call would add another root change and move the bookmark to it.
ChangeKey Repository::init(const std::map<std::string, SeedFile>& files) {
  std::lock_guard lock(mu_);
  Change change;
  change.info.id = new_change_key();
  for (const auto& [path, file] : files) {
    change.tree.put(path, FileEntry{file.mode, store_.put_blob(file.content)});
  }
  // Trees are written after the blobs, and the commit after the trees, because each id is needed
  // to build the next object.
  ObjectId tree = change.tree.write_trees(store_);
  change.info.commit = make_commit(tree, {}, "", change.info.id);
  change.info.created_at = change.info.updated_at = now_seconds();
  // The key is copied first because `change` is moved into the map on the next line.
  ChangeKey key = change.info.id;
  changes_.emplace(key, std::move(change));
  change_order_.push_back(key);
  log_evo_event(key, changes_.at(key).info.commit);
  refs_["refs/heads/" + default_bookmark_] = Ref{changes_.at(key).info.commit, 1, now_seconds()};
  return key;
}

RepoRecord Repository::record() const {
  std::lock_guard lock(mu_);
  RepoRecord r;
  r.id = id_;
  r.org = org_;
  r.name = name_;
  r.default_bookmark = default_bookmark_;
  // The head is found through the bookmark's commit and the change recorded with it. The field
  // stays empty when the bookmark is missing or its commit has no change.
  if (auto it = refs_.find("refs/heads/" + default_bookmark_); it != refs_.end()) {
    if (const CommitRecord* c = store_.commit(it->second.target); c && c->change) {
      r.head_change_id = to_text(*c->change);
    }
  }
  std::time_t t = static_cast<std::time_t>(created_at_);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // `tm_year` counts from 1900 and `tm_mon` from 0, hence the additions: a time of 0 seconds gives
  // "1970-01-01T00:00:00Z".
  r.created_at = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return r;
}

Repository::Change* Repository::find_change(const ChangeKey& id) {
  auto it = changes_.find(id);
  return it == changes_.end() ? nullptr : &it->second;
}

const Repository::Change* Repository::find_change(const ChangeKey& id) const {
  auto it = changes_.find(id);
  return it == changes_.end() ? nullptr : &it->second;
}

// Builds the copy that callers receive. Parent changes are worked out from the parent commits on
// each call, and a commit without a change is skipped, so that list can be shorter than `parents`.
// File paths are added only on request.
ChangeRecord Repository::view(const Change& change, bool include_files) const {
  ChangeRecord out = change.info;
  out.parent_changes.clear();
  for (const ObjectId& p : change.info.parents) {
    if (const CommitRecord* c = store_.commit(p); c && c->change) {
      out.parent_changes.push_back(*c->change);
    }
  }
  if (include_files) {
    for (const auto& [path, entry] : change.tree.files()) out.files.push_back(path);
  }
  return out;
}

// With a last commit time of 100 and a clock at 100, or set back to 90, the new commit gets 101. A
// fast run of commits can therefore carry times ahead of the clock. The caller holds `mu_`.
ObjectId Repository::make_commit(const ObjectId& tree, const std::vector<ObjectId>& parents,
                                 const std::string& message, const ChangeKey& change) {
  // Commit times strictly grow within a repository, so two commits of the same tree and parents
  // (two changes made from one commit, say) never share an id.
  last_commit_time_ = std::max(now_seconds(), last_commit_time_ + 1);
  CommitRecord record;
  record.object.tree = tree;
  record.object.parents = parents;
  record.object.author_name = record.object.committer_name = "tulv dev server";
  record.object.author_email = record.object.committer_email = "dev-server@tulv.invalid";
  record.object.author_time = record.object.committer_time = last_commit_time_;
  record.object.message = message;
  // The id covers `object` only. It must be computed after the last field of `object` is set,
  // while `change` and `has_conflicts` can differ without affecting it.
  record.id = git_commit_id(record.object);
  record.change = change;
  return store_.put_commit(std::move(record)).id;
}

// Must be called under `mu_`, so that ids rise in log order and a watcher's cursor matches the
// log's length. One condition variable serves both logs; each waiter checks its own log after
// waking.
std::uint64_t Repository::log_evo_event(const ChangeKey& change, const ObjectId& commit) {
  std::uint64_t id = next_evo_id_++;
  evo_log_.push_back(EvoEventRecord{id, change, commit, now_seconds()});
  events_cv_.notify_all();
  return id;
}

ModelResult<ChangeRecord> Repository::get_change(const ChangeKey& id, bool include_files) const {
  std::lock_guard lock(mu_);
  const Change* change = find_change(id);
  if (change == nullptr) return model_error(ModelCode::NotFound, change_not_found(id));
  return view(*change, include_files);
}

ModelResult<CommitRecord> Repository::get_commit(const ObjectId& id) const {
  std::lock_guard lock(mu_);
  const CommitRecord* c = store_.commit(id);
  if (c == nullptr) return model_error(ModelCode::NotFound, commit_not_found(id));
  return *c;
}

ModelResult<BlobData> Repository::blob(const ObjectId& id) const {
  std::lock_guard lock(mu_);
  BlobData data = store_.blob(id);
  if (!data) return model_error(ModelCode::NotFound, fmt::format("blob not found: {}", to_hex(id)));
  return data;
}

ModelResult<ObjectId> Repository::commit_tree(const ObjectId& commit) const {
  std::lock_guard lock(mu_);
  const CommitRecord* c = store_.commit(commit);
  if (c == nullptr) return model_error(ModelCode::NotFound, commit_not_found(commit));
  return c->object.tree;
}

// Reads the working tree, so operations applied since the last snapshot are included;
// `commit_files` shows only what was committed.
ModelResult<std::map<std::string, std::string>> Repository::working_files(
    const ChangeKey& id) const {
  std::lock_guard lock(mu_);
  const Change* change = find_change(id);
  if (change == nullptr) return model_error(ModelCode::NotFound, change_not_found(id));
  std::map<std::string, std::string> out;
  for (const auto& [path, entry] : change->tree.files()) out[path] = *store_.blob(entry.blob);
  return out;
}

ModelResult<std::map<std::string, std::string>> Repository::commit_files(
    const ObjectId& commit) const {
  std::lock_guard lock(mu_);
  const CommitRecord* c = store_.commit(commit);
  if (c == nullptr) return model_error(ModelCode::NotFound, commit_not_found(commit));
  // Rebuilds the flat path map from the stored trees; an error from that is passed to the caller.
  auto tree = WorkingTree::from_tree(store_, c->object.tree);
  if (!tree) return std::unexpected(tree.error());
  std::map<std::string, std::string> out;
  for (const auto& [path, entry] : tree->files()) out[path] = *store_.blob(entry.blob);
  return out;
}

ModelResult<std::map<std::string, std::uint32_t>> Repository::working_modes(
    const ChangeKey& id) const {
  std::lock_guard lock(mu_);
  const Change* change = find_change(id);
  if (change == nullptr) return model_error(ModelCode::NotFound, change_not_found(id));
  std::map<std::string, std::uint32_t> out;
  for (const auto& [path, entry] : change->tree.files()) out[path] = entry.mode;
  return out;
}

// Starts a change from the first parent's files. Further parents are recorded but do not
// contribute files. The change is stored only after every parent is found and the tree is read, so
// a failed call adds neither a change nor an event.
ModelResult<ChangeRecord> Repository::create_change(const std::vector<ObjectId>& parents,
                                                    const std::optional<std::string>& message) {
  std::lock_guard lock(mu_);
  // The zero id stands for the root of an empty repository: no parent at all.
  std::vector<ObjectId> real_parents;
  for (const ObjectId& p : parents) {
    if (p == kZeroObjectId) continue;
    if (store_.commit(p) == nullptr) return model_error(ModelCode::NotFound, commit_not_found(p));
    real_parents.push_back(p);
  }
  Change change;
  change.info.id = new_change_key();
  change.description = message.value_or("");
  // Used when no real parent remains; `change.tree` is then left empty to match.
  ObjectId tree = ObjectStore::empty_tree_id();
  if (!real_parents.empty()) {
    tree = store_.commit(real_parents.front())->object.tree;
    auto files = WorkingTree::from_tree(store_, tree);
    if (!files) return std::unexpected(files.error());
    change.tree = std::move(*files);
  }
  change.info.parents = real_parents;
  // The new change gets a commit of its own at once, with the same tree as its first parent, so it
  // has a current commit before any snapshot.
  change.info.commit = make_commit(tree, real_parents, change.description, change.info.id);
  change.info.created_at = change.info.updated_at = now_seconds();
  ChangeKey key = change.info.id;
  auto& stored = changes_.emplace(key, std::move(change)).first->second;
  change_order_.push_back(key);
  log_evo_event(key, stored.info.commit);
  return view(stored, false);
}

// Applies a batch as a whole. The batch gets one op id and one event however many operations it
// holds: three operations give `applied_ops` 3 and a single new id. An empty batch also takes an
// id. The change's commit stays the same until `snapshot`.
ModelResult<ApplyResult> Repository::apply_ops(const ChangeKey& id,
                                               std::optional<std::uint64_t> expected_last_op_id,
                                               const std::vector<FileOp>& ops) {
  std::lock_guard lock(mu_);
  Change* change = find_change(id);
  if (change == nullptr) return model_error(ModelCode::NotFound, change_not_found(id));
  // Optimistic concurrency: a writer that last saw op 7 is turned away once another batch has made
  // it 8. Without an expected id the write goes through unchecked.
  if (expected_last_op_id && *expected_last_op_id != change->info.last_op_id) {
    return model_error(ModelCode::Aborted, kStaleWriteMessage);
  }
  // Operations run on a copy, so when the third of five fails, the first two do not show in the
  // change and their invalidations are dropped.
  WorkingTree next = change->tree;
  std::vector<Invalidation> invalidations;
  for (const FileOp& op : ops) {
    if (auto r = next.apply(op, store_, invalidations); !r) return std::unexpected(r.error());
  }
  change->tree = std::move(next);
  ApplyResult result;
  result.change = id;
  result.previous_last_op_id = change->info.last_op_id;
  // The counter is shared by the repository's changes, so the ids of one change rise but can have
  // gaps.
  result.last_op_id = next_op_id_++;
  result.applied_ops = static_cast<std::uint32_t>(ops.size());
  change->info.last_op_id = result.last_op_id;
  change->info.updated_at = now_seconds();
  op_log_.push_back(OpEventRecord{result.last_op_id, id, now_seconds(), std::move(invalidations)});
  events_cv_.notify_all();
  return result;
}

// Commits the working tree as it stands, keeping the change's parents. The last op id is not
// altered, so a writer can go on with the same expected id afterwards. Refs are not moved.
ModelResult<SnapshotResult> Repository::snapshot(const ChangeKey& id,
                                                 std::optional<std::uint64_t> expected_last_op_id,
                                                 const std::optional<std::string>& message) {
  std::lock_guard lock(mu_);
  Change* change = find_change(id);
  if (change == nullptr) return model_error(ModelCode::NotFound, change_not_found(id));
  if (expected_last_op_id && *expected_last_op_id != change->info.last_op_id) {
    return model_error(ModelCode::Aborted, kStaleWriteMessage);
  }
  // Without a message the earlier description is kept; an empty message clears it.
  if (message) change->description = *message;
  // Every snapshot records a commit and its evolution-log event, also when nothing changed: a
  // writer sees each of its snapshots take effect as a commit id it has not seen before.
  ObjectId tree = change->tree.write_trees(store_);
  SnapshotResult result;
  result.change = id;
  result.tree = tree;
  // The commit contains the operations up to this id. They remain in the operation log for replay.
  result.compacted_through_op_id = change->info.last_op_id;
  change->info.commit = make_commit(tree, change->info.parents, change->description, id);
  // `make_commit` leaves the flag false, so unresolved conflicts must be carried over to each new
  // commit.
  store_.commit(change->info.commit)->has_conflicts = !change->info.conflicts.empty();
  change->info.updated_at = now_seconds();
  result.commit = change->info.commit;
  result.evolog_id = log_evo_event(id, change->info.commit);
  return result;
}

ObjectId Repository::put_blob(std::string content) {
  std::lock_guard lock(mu_);
  return store_.put_blob(std::move(content));
}

ModelResult<void> Repository::set_conflicts(const ChangeKey& id,
                                            std::vector<ConflictRecord> conflicts) {
  std::lock_guard lock(mu_);
  Change* change = find_change(id);
  if (change == nullptr) return model_error(ModelCode::NotFound, change_not_found(id));
  change->info.conflicts = std::move(conflicts);
  // Updates the current commit in place, which keeps its id because the flag is not part of the
  // hashed object. Earlier commits keep their flags, and an empty list clears this one.
  store_.commit(change->info.commit)->has_conflicts = !change->info.conflicts.empty();
  return {};
}

// Returns the change's events after `resume_op_id`: resuming from 3 starts at the first id above
// 3. `cursor` is left untouched when the change is unknown.
ModelResult<std::vector<OpEventRecord>> Repository::op_replay(const ChangeKey& change,
                                                              std::uint64_t resume_op_id,
                                                              std::size_t& cursor) const {
  std::lock_guard lock(mu_);
  if (find_change(change) == nullptr) {
    return model_error(ModelCode::NotFound, change_not_found(change));
  }
  std::vector<OpEventRecord> out;
  for (const OpEventRecord& e : op_log_) {
    if (e.change == change && e.op_id > resume_op_id) out.push_back(e);
  }
  // The cursor is a position in the whole log, not a count of this change's events. It is taken
  // under the same lock as the copy, so `next_op_events` continues without a gap or a repeat.
  cursor = op_log_.size();
  return out;
}

ModelResult<std::vector<EvoEventRecord>> Repository::evo_replay(const ChangeKey& change,
                                                                std::uint64_t resume_event_id,
                                                                std::size_t& cursor) const {
  std::lock_guard lock(mu_);
  if (find_change(change) == nullptr) {
    return model_error(ModelCode::NotFound, change_not_found(change));
  }
  // Every commit a change ever had has its event, the current one last. A watcher starting from 0
  // acts only after the event of the commit it started from, which may be older than the current
  // one when the change moved between the watcher reading it and opening its stream: replaying the
  // whole history gives it that event too.
  std::vector<EvoEventRecord> out;
  for (const EvoEventRecord& e : evo_log_) {
    if (e.change == change && e.id > resume_event_id) out.push_back(e);
  }
  cursor = evo_log_.size();
  return out;
}

// Waits for entries past `cursor` and returns them, or an empty list on timeout or stop. Events of
// every change in the repository come back, so a caller following one change has to filter them.
std::vector<OpEventRecord> Repository::next_op_events(std::size_t& cursor,
                                                      std::chrono::milliseconds wait,
                                                      const std::function<bool()>& stop) const {
  std::unique_lock lock(mu_);
  // The predicate runs with `mu_` held, so `stop` must be quick and must not call a method that
  // takes this lock.
  events_cv_.wait_for(lock, wait, [&] { return op_log_.size() > cursor || stop(); });
  // Clamping keeps the start iterator within the log should a cursor exceed its size.
  std::vector<OpEventRecord> out(
      op_log_.begin() + static_cast<std::ptrdiff_t>(std::min(cursor, op_log_.size())),
      op_log_.end());
  cursor = op_log_.size();
  return out;
}

// Follows the evolution log as `next_op_events` follows the operation log. The two cursors are not
// interchangeable, since each counts entries of its own log.
std::vector<EvoEventRecord> Repository::next_evo_events(std::size_t& cursor,
                                                        std::chrono::milliseconds wait,
                                                        const std::function<bool()>& stop) const {
  std::unique_lock lock(mu_);
  events_cv_.wait_for(lock, wait, [&] { return evo_log_.size() > cursor || stop(); });
  std::vector<EvoEventRecord> out(
      evo_log_.begin() + static_cast<std::ptrdiff_t>(std::min(cursor, evo_log_.size())),
      evo_log_.end());
  cursor = evo_log_.size();
  return out;
}

// Make `stop` return true before calling this. Taking the lock ensures that a watcher has either
// yet to test its condition or is already waiting; otherwise the wake-up could fall between the
// two and the watcher would sleep for its full wait.
void Repository::wake_watchers() const {
  std::lock_guard lock(mu_);
  events_cv_.notify_all();
}

}  // namespace tulv::test_server
