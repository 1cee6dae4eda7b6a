#pragma once

// One repository of the test service: its objects, changes, refs, extended attributes and the two
// event logs (change operations and evolution log) that the watch streams replay and follow.
//
// Every method is safe to call from any thread: all state is guarded by `mu_`, and results are
// returned as copies. The watch streams wait on `events_cv_` for new events. A `Repository` is
// shared (`std::shared_ptr`) between the model and the calls in flight, so a call that found it
// may finish after the model dropped it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/server/file_ops.h"
#include "testing/server/model_error.h"
#include "testing/server/object_store.h"
#include "testing/server/repo_directory.h"
#include "testing/server/working_tree.h"

namespace tulv::test_server {

struct ConflictRecord {
  std::string path;
  std::vector<ObjectId> adds;     // blob ids of the added sides
  std::vector<ObjectId> removes;  // blob ids of the removed sides
};

struct ChangeRecord {
  ChangeKey id{};
  ObjectId commit{};              // the current commit
  std::vector<ObjectId> parents;  // parent commits; every snapshot commit gets these
  std::vector<ChangeKey> parent_changes;
  std::int64_t created_at = 0;  // seconds since the Unix epoch
  std::int64_t updated_at = 0;
  std::uint64_t last_op_id = 0;
  std::vector<ConflictRecord> conflicts;
  std::vector<std::string> files;  // the working tree's paths, filled only when asked for
};

struct ApplyResult {
  ChangeKey change{};
  std::uint64_t previous_last_op_id = 0;
  std::uint64_t last_op_id = 0;
  std::uint32_t applied_ops = 0;
};

struct SnapshotResult {
  ChangeKey change{};
  ObjectId commit{};
  ObjectId tree{};
  std::uint64_t evolog_id = 0;
  std::uint64_t compacted_through_op_id = 0;
};

struct RefRecord {
  std::string name;  // the full ref name, "refs/heads/<bookmark>" for bookmarks
  ObjectId target{};
  std::uint64_t update_seq = 0;
  std::int64_t updated_at = 0;
  std::optional<ChangeKey> change;  // the change that made the target commit
};

struct TreeItem {
  std::string name;
  std::uint32_t mode = kModeFile;
  ObjectId id{};
  std::uint64_t size = 0;      // blob size; 0 for trees
  std::string symlink_target;  // the link text for symbolic links
};

template <class T>
struct Page {
  std::vector<T> items;
  std::string next_token;  // empty on the last page
};

struct OpEventRecord {
  std::uint64_t op_id = 0;
  ChangeKey change{};
  std::int64_t created_at = 0;
  std::vector<Invalidation> invalidations;
};

struct EvoEventRecord {
  std::uint64_t id = 0;
  ChangeKey change{};
  ObjectId commit{};
  std::int64_t created_at = 0;
};

struct XattrUpdate {
  std::string name;
  std::optional<std::string> value;  // none removes the attribute
};

// A file of the first commit of a repository.
struct SeedFile {
  std::string content;
  std::uint32_t mode = kModeFile;
};

class Repository {
 public:
  Repository(std::string id, std::string org, std::string name, std::string default_bookmark);
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  const std::string& id() const { return id_; }
  const std::string& org() const { return org_; }
  const std::string& name() const { return name_; }

  // Makes the first change, whose commit has no parent and holds `files`, and points the default
  // bookmark at it. Called once, before the repository is shared.
  ChangeKey init(const std::map<std::string, SeedFile>& files);

  RepoRecord record() const;

  // --- Reads.
  ModelResult<ChangeRecord> get_change(const ChangeKey& id, bool include_files = false) const;
  ModelResult<CommitRecord> get_commit(const ObjectId& id) const;
  ModelResult<RefRecord> resolve_ref(const std::string& ref_name) const;
  ModelResult<Page<RefRecord>> list_refs(const std::string& prefix,
                                         const std::optional<std::string>& start_after,
                                         std::uint32_t page_size, const std::string& token) const;
  // The changes that made the commits reachable from `from`, newest first, each once.
  ModelResult<Page<ChangeRecord>> list_changes(const ObjectId& from, std::uint32_t page_size,
                                               const std::string& token) const;
  ModelResult<Page<TreeItem>> list_tree(const ObjectId& tree, std::uint32_t page_size,
                                        const std::string& token) const;
  ModelResult<BlobData> blob(const ObjectId& id) const;
  // The root tree of a commit.
  ModelResult<ObjectId> commit_tree(const ObjectId& commit) const;
  // The files of a change's working tree with their content, for tests.
  ModelResult<std::map<std::string, std::string>> working_files(const ChangeKey& change) const;
  // The modes of those files (kModeFile, kModeExecutable or kModeSymlink), for tests.
  ModelResult<std::map<std::string, std::uint32_t>> working_modes(const ChangeKey& change) const;
  // The files of a commit's tree with their content, for tests.
  ModelResult<std::map<std::string, std::string>> commit_files(const ObjectId& commit) const;

  // --- Writes, as the service's calls and as any other writer would make them.
  ModelResult<ChangeRecord> create_change(const std::vector<ObjectId>& parents,
                                          const std::optional<std::string>& message);
  // Applies every operation or none. A present `expected_last_op_id` must equal the change's.
  ModelResult<ApplyResult> apply_ops(const ChangeKey& change,
                                     std::optional<std::uint64_t> expected_last_op_id,
                                     const std::vector<FileOp>& ops);
  ModelResult<SnapshotResult> snapshot(const ChangeKey& change,
                                       std::optional<std::uint64_t> expected_last_op_id,
                                       const std::optional<std::string>& message);
  ModelResult<RefRecord> create_bookmark(const std::string& name, const ObjectId& commit);
  // `expected_update_seq` 0 moves unconditionally.
  ModelResult<RefRecord> move_bookmark(const std::string& name, std::uint64_t expected_update_seq,
                                       const ObjectId& commit);

  std::map<std::string, std::string> get_xattrs(const std::string& path) const;
  // Returns the names removed.
  std::vector<std::string> set_xattrs(const std::string& path,
                                      const std::vector<XattrUpdate>& updates);
  bool clear_xattrs(const std::string& path);

  // --- Test setup.
  ObjectId put_blob(std::string content);
  // Replaces the change's conflicts; marks its current commit as conflicted when any.
  ModelResult<void> set_conflicts(const ChangeKey& change, std::vector<ConflictRecord> conflicts);

  // --- Event logs. A cursor is an index into the log; the first call starts it.
  // The events of `change` with an op id above `resume_op_id`; sets `cursor` past the log's end.
  ModelResult<std::vector<OpEventRecord>> op_replay(const ChangeKey& change,
                                                    std::uint64_t resume_op_id,
                                                    std::size_t& cursor) const;
  // The change's events above the id, oldest first; from 0 that is its whole history, ending with
  // the event of its current commit.
  ModelResult<std::vector<EvoEventRecord>> evo_replay(const ChangeKey& change,
                                                      std::uint64_t resume_event_id,
                                                      std::size_t& cursor) const;
  // The events logged at or after `cursor`, waiting up to `wait` for one unless `stop` (evaluated
  // under the repository's lock, so it must take no lock) turns true; advances `cursor`.
  std::vector<OpEventRecord> next_op_events(std::size_t& cursor, std::chrono::milliseconds wait,
                                            const std::function<bool()>& stop) const;
  std::vector<EvoEventRecord> next_evo_events(std::size_t& cursor, std::chrono::milliseconds wait,
                                              const std::function<bool()>& stop) const;
  // Wakes every stream waiting for events so that it evaluates its `stop` again.
  void wake_watchers() const;

 private:
  struct Change {
    ChangeRecord info;  // `files` unused here
    WorkingTree tree;
    std::string description;
  };
  struct Ref {
    ObjectId target{};
    std::uint64_t update_seq = 0;
    std::int64_t updated_at = 0;
  };

  Change* find_change(const ChangeKey& id);                           // guarded by mu_
  const Change* find_change(const ChangeKey& id) const;               // guarded by mu_
  ChangeRecord view(const Change& change, bool include_files) const;  // needs mu_
  RefRecord ref_view(const std::string& name, const Ref& ref) const;  // needs mu_
  ObjectId make_commit(const ObjectId& tree, const std::vector<ObjectId>& parents,
                       const std::string& message, const ChangeKey& change);     // needs mu_
  std::uint64_t log_evo_event(const ChangeKey& change, const ObjectId& commit);  // needs mu_
  ChangeKey new_change_key();                                                    // needs mu_

  const std::string id_;
  const std::string org_;
  const std::string name_;
  const std::string default_bookmark_;
  const std::int64_t created_at_;

  mutable std::mutex mu_;
  mutable std::condition_variable events_cv_;  // signalled under mu_ when a log grows
  ObjectStore store_;                          // guarded by mu_
  std::map<ChangeKey, Change> changes_;        // guarded by mu_
  std::vector<ChangeKey> change_order_;        // guarded by mu_; creation order
  std::map<std::string, Ref> refs_;            // guarded by mu_
  std::map<std::string, std::map<std::string, std::string>> xattrs_;  // guarded by mu_
  std::vector<OpEventRecord> op_log_;                                 // guarded by mu_
  std::vector<EvoEventRecord> evo_log_;                               // guarded by mu_
  std::uint64_t next_op_id_ = 1;                                      // guarded by mu_
  std::uint64_t next_evo_id_ = 1;                                     // guarded by mu_
  std::int64_t last_commit_time_ = 0;                                 // guarded by mu_
  std::uint64_t random_state_;                                        // guarded by mu_
};

}  // namespace tulv::test_server
