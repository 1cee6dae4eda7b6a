#pragma once

// `TulvData`: the repository data layer. Per organisation it keeps the service client, the
// mounted and read-only repositories and a time-limited cache of the repository records; per
// repository the loaded state (client and write state), the conflicts of the current change and
// the ignore rules; and for everything the "trees" and "blobs" caches of its cache bundle.
//
// Every operation blocks its calling thread (the layers above run them on their thread pools)
// and may run on any number of threads at once. Operations that take a repository's write-state
// lock say in which mode; see repo_state.h for the rules. No operation holds a map's lock while
// it calls the service, reads a cache or releases a shared value.
//
// Lifetime: built by `TulvData::create` and shared (`std::shared_ptr`) by the inode layer, the
// prefetcher and background tasks. When the last holder lets go, the cache bundle goes first (its
// registry claim is released, so the other bundles are resized at once), the metrics store last;
// all of that on the releasing thread. Closing the two caches writes their memory tier to disk,
// so it is handed to a detached background thread that nothing joins: the last release may come
// from a JavaScript finaliser, which must never wait on the disk.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/error.h"
#include "client/ids.h"
#include "client/listings.h"
#include "client/rest/repo_listing.h"
#include "client/rest/rest_client.h"
#include "client/service_client.h"
#include "client/vcs_client.h"
#include "data/cache/cache_builders.h"
#include "data/cache/cache_bundle.h"
#include "data/cache/cache_metrics.h"
#include "data/cache/cache_registry.h"
#include "data/cache/kv_cache.h"
#include "data/cache/single_flight.h"
#include "data/cache/tree_listing.h"
#include "data/conflict_metadata.h"
#include "data/core_options.h"
#include "data/data_error.h"
#include "data/ignore/ignore_trackers.h"
#include "data/repo_key.h"
#include "data/repo_state.h"
#include "data/tree_edit.h"
#include "data/write_handle.h"
#include "util/clock.h"
#include "util/concurrent_map.h"

namespace tulv::data {

inline constexpr std::string_view kDataTarget = "tulvfs_core::tulv_data";

// The id git gives a tree without entries.
inline constexpr std::string_view kEmptyTreeHex = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
client::Oid empty_tree_oid();

// How long an organisation's repository list is used before it is listed again.
inline constexpr std::chrono::seconds kRepoListTtl{300};

// One repository of an organisation as the data layer keeps it.
struct RepoListingEntry {
  std::string name;
  std::string default_bookmark;
  std::string id;  // the repository id every gRPC request of the repository carries
  friend bool operator==(const RepoListingEntry&, const RepoListingEntry&) = default;
};
using RepoList = std::vector<RepoListingEntry>;

// What the data layer is built over besides its options; tests replace both.
struct TulvDataEnv {
  CacheRegistry* registry = nullptr;   // null: the process's registry
  std::shared_ptr<util::Clock> clock;  // null: the real clock (times the repository lists)
};

struct ChangeAndCommit {
  client::ChangeId change_id;
  client::CommitId commit_id;
  friend bool operator==(const ChangeAndCommit&, const ChangeAndCommit&) = default;
};

// Where a repository's writes go now.
struct WriteTarget {
  std::shared_ptr<const client::VcsClient> client;
  client::ChangeId change_id;
  client::CommitId commit_id;
};

// What tells a commit to advance to from an older one, which must never replace a newer one.
struct CommitOrder {
  // The commit's entry in the change's evolution log: the commit is stored only when this is
  // later than the stored commit's, which then takes it (also when the commit is the same).
  std::optional<std::uint64_t> event_id;
  // The stored commit when the caller asked the service: the commit is stored only while that is
  // still the stored one, so an answer that another advance overtook changes nothing.
  std::optional<client::CommitId> seen;
};

// A repository's root tree and the number its commit was stored with (see `WriteStateCell::seq`).
struct NumberedRoot {
  client::TreeId tree;
  std::uint64_t seq = 0;
};

// The outcome of switching a repository's change.
struct EditedChange {
  // The root tree of the change's current commit; none when the answer carries none.
  std::optional<client::TreeId> root_tree;
  client::ChangeId change_id;
};

// The outcome of filling the "blobs" cache with one blob.
struct PrefetchFill {
  bool fetched = false;     // false: the cache held it already
  std::uint64_t bytes = 0;  // bytes stored, when fetched
  friend bool operator==(const PrefetchFill&, const PrefetchFill&) = default;
};

class TulvData {
 public:
  // Opens the cache bundle ("trees" then "blobs") and compiles the global ignore rules. No
  // network traffic. Fails with the cache engine's error (as a system fault) after releasing
  // the bundle's registry claim.
  static std::expected<std::shared_ptr<TulvData>, DataError> create(const CoreOptions& options,
                                                                    TulvDataEnv env = {});
  ~TulvData();
  TulvData(const TulvData&) = delete;
  TulvData& operator=(const TulvData&) = delete;

  // --- Organisations (tulv_data.cc).

  // Records an organisation during construction: its client (kept when the organisation is
  // already known), its read-only repositories (added) and its mounted set (replaced; none means
  // every repository).
  void add_org_sync(std::string name, std::shared_ptr<const client::ServiceClient> client,
                    std::optional<std::set<std::string>> mounted,
                    const std::set<std::string>& read_only_repos);
  bool is_read_only(std::string_view org, std::string_view repo) const;
  // The mounted set of `org`; none when every repository is mounted or `org` is unknown.
  std::optional<std::set<std::string>> mounted_repos(std::string_view org) const;
  bool is_repo_mounted(std::string_view org, std::string_view repo) const;

  // An organisation whose client could not be built at construction: every later call that
  // needs it says why. Called during construction only, before the record is shared.
  void add_failed_org(std::string name, std::string cause);
  // `OrgNotFound` for `org`, with the cause its construction failed with, if it did.
  DataError org_missing(std::string_view org) const;

  // --- Repository state (tulv_data.cc).

  // The loaded state, or the internal fault "repo state not initialized". Never loads.
  std::expected<RepoState, DataError> repo_state(std::string_view org, std::string_view repo) const;
  bool has_repo_state(std::string_view org, std::string_view repo) const;
  // Loads the state once: the REST record, the repository's client and `from_revision` resolved.
  // Returns at once when a state exists (whatever the revision). Concurrent first uses may both
  // load; the first insertion wins and both succeed. The record's id is taken from the
  // organisation's listing when one is kept (a lookup has just read it), and the resolved change
  // is read at once (see `take_loaded_change`): its answer names the root tree of its commit,
  // which then needs no GetCommit.
  std::expected<void, DataError> ensure_repo_state(std::string_view org, std::string_view repo,
                                                   const RevSelector& from_revision);
  // Forgets the state (a full reset); the next `ensure_repo_state` loads it again.
  void remove_repo_state(std::string_view org, std::string_view repo);
  // Counts the states forgotten so far: while it stays the same, every state met still stands.
  std::uint64_t repo_state_removals() const {
    return state_removals_.load(std::memory_order_acquire);
  }

  // --- Repository records, kept 300 s on the monotonic clock (repo_records.cc).

  std::expected<RepoListingEntry, DataError> get_repo(std::string_view org, std::string_view name);
  // The organisation's cached repository list as `get_repo` would find it now: when it is fresh
  // and names the repository, the instant it stops being fresh and the cache's insertion count.
  struct RepoListStamp {
    util::Clock::MonoTime fresh_until{};
    std::uint64_t insertions = 0;
  };
  std::optional<RepoListStamp> repo_listed(std::string_view org, std::string_view name) const;
  // Whether `get_repo` would still find the repository in the list `stamp` saw: nothing was
  // inserted since, and that list is still fresh.
  bool repo_list_unchanged(const RepoListStamp& stamp) const;
  std::expected<RepoList, DataError> ls_repos(std::string_view org);
  // The REST listing behind both: every repository of `org`, page after page.
  std::expected<std::shared_ptr<const RepoList>, DataError> list_repos(std::string_view org) const;
  // The repository's id from the organisation's listing as kept now; none when no fresh listing
  // is kept or it lacks the repository. Never lists.
  std::optional<std::string> listed_repo_id(std::string_view org, std::string_view repo) const;

  // --- Reads of a repository's state (repo_reads.cc).

  // The tree of the stored commit: GetCommit only for a commit the repository has not met (see
  // `CommitRoots`), so during an outage a known commit still resolves. Shared mode for the copy.
  std::expected<client::TreeId, DataError> resolve_root_tree(std::string_view org,
                                                             std::string_view repo) const;
  // The same, with the number the commit was stored with: of two roots, the one with the higher
  // number is never the older.
  std::expected<NumberedRoot, DataError> resolve_numbered_root(std::string_view org,
                                                               std::string_view repo) const;
  // The root tree of `commit` when the repository has met it (see `CommitRoots`); never calls.
  std::optional<client::TreeId> known_root(std::string_view org, std::string_view repo,
                                           const client::CommitId& commit) const;
  // Keeps `tree` as the root of `commit`, which an answer of the service named, so that
  // resolving it needs no GetCommit.
  void remember_root(std::string_view org, std::string_view repo, const client::CommitId& commit,
                     const client::TreeId& tree) const;
  // The answer of the GetChange that loaded the state, when it read `change` and was not taken
  // yet: the watchers' first registration takes it in place of asking again. Once only.
  std::optional<client::VcsResult<client::ChangeWithConflicts>> take_loaded_change(
      std::string_view org, std::string_view repo, const client::ChangeId& change) const;
  // The stored ids, whether or not a change of our own is active. Shared mode.
  std::expected<ChangeAndCommit, DataError> current_change(std::string_view org,
                                                           std::string_view repo) const;
  // Switches the repository to `rev` under the exclusive mode, held across the service calls.
  std::expected<EditedChange, DataError> edit_change(std::string_view org, std::string_view repo,
                                                     const RevSelector& rev);
  // At most `take` summaries of the changes reachable from `from` (none for 0).
  std::expected<std::vector<client::ChangeSummary>, DataError> list_changes(
      std::string_view org, std::string_view repo, const client::CommitId& from,
      std::uint64_t take) const;
  std::expected<std::vector<std::string>, DataError> list_bookmarks(std::string_view org,
                                                                    std::string_view repo) const;
  // Fails only without a state; the service's own failure is the success value.
  std::expected<client::VcsResult<std::unordered_map<std::string, std::string>>, DataError>
  get_xattrs(std::string_view org, std::string_view repo, std::string_view path) const;

  // --- Conflict metadata and the write target (repo_reads.cc).

  // Replaces the repository's conflict map by one built from `conflicts`.
  void set_conflicts(std::string_view org, std::string_view repo,
                     const std::vector<vcs::ConflictInfo>& conflicts);
  // The conflict of `path`, matched byte for byte.
  std::optional<ConflictEntry> conflict_for_path(std::string_view org, std::string_view repo,
                                                 std::string_view path) const;
  // False when no repository has a conflict: `conflict_for_path` then finds none, whatever path.
  bool any_conflicts() const { return conflicts_.any(); }
  // Forgets the conflict of `path` once this instance stored content there: the path reads as
  // that content, not as the conflict, until the change's conflicts are read again.
  void forget_conflict(std::string_view org, std::string_view repo, std::string_view path);
  std::expected<WriteTarget, DataError> write_target(std::string_view org,
                                                     std::string_view repo) const;
  // Under the exclusive mode: stores `commit` when the stored change is `change`, its commit
  // differs and `order` allows it; true when stored. Waits for the repository's write handle to
  // go.
  std::expected<bool, DataError> advance_commit(std::string_view org, std::string_view repo,
                                                const client::ChangeId& change,
                                                const client::CommitId& commit,
                                                const CommitOrder& order = {});

  // --- Write access (write_handle.cc).

  // The repository's write handle: refuses read-only repositories first, then waits for the
  // upgradable mode (one handle per repository at a time).
  std::expected<WriteHandle, DataError> writeable(std::string_view org, std::string_view repo);

  // --- Tree listings and blobs (tree_reads.cc, blob_reads.cc).

  // The entries of `tree`, from "trees" or listed from the service (and cached). The caller owns
  // the copy. Entries whose names cannot be path components are left out.
  std::expected<TreeListing, DataError> list_tree(std::string_view org, std::string_view repo,
                                                  const client::Oid& tree);
  // The same without the copy: the cached listing itself, shared and immutable.
  std::expected<std::shared_ptr<const TreeListing>, DataError> list_tree_shared(
      std::string_view org, std::string_view repo, const client::Oid& tree);
  // The listing of `tree` when the memory tier of "trees" holds it and can be read without
  // waiting; null otherwise (the caller then lists with `list_tree_shared`). Counts as a hit.
  std::shared_ptr<const TreeListing> peek_tree_listing(const client::Oid& tree);
  // The "trees" cache's recency epoch (see `HybridCache::recency_epoch`): a listing taken from
  // it while the epoch reads the same need not be taken again to rank as used.
  std::uint64_t tree_recency_epoch() const;
  // After a write of this instance turned the directory listed as `old_tree` into `new_tree`:
  // caches the listing of `new_tree` made from the cached one of `old_tree` with `edits`, so
  // that listing it costs no call. Only when the result's own id is `new_tree` (nothing else
  // changed meanwhile) and the old listing is in the service's order; otherwise nothing is
  // cached and the next listing asks the service. Never calls the service. True when `new_tree`
  // is listed from the cache now.
  bool derive_tree_listing(const client::Oid& old_tree, const client::Oid& new_tree,
                           std::span<const TreeEdit> edits);
  // After a write of this instance into the directory `dirs` names (from the root down, empty
  // for the root itself) turned the repository's root `old_root` into `new_root`: makes the new
  // listings of that directory (with `edits`) and of every directory above it from the cached
  // ones before, and caches them only when the root they make is `new_root`, so that the whole
  // path lists without a call. Never calls the service. True when they are cached; then
  // `derived`, when given, receives each directory's new tree with the one it was made from, the
  // written directory first.
  bool derive_written_trees(const client::Oid& old_root, std::span<const std::string_view> dirs,
                            std::span<const TreeEdit> edits, const client::Oid& new_root,
                            std::vector<DerivedTree>* derived = nullptr);
  // The blob's whole content as "blobs" holds it: the cached buffer itself, shared and never
  // changed, so a reader may keep it across many pieces of one file. A miss fetches the whole
  // blob once and stores it; concurrent misses of one blob (readers, the prefetcher) join that
  // one fetch. `size` is the blob's size when the caller knows it (from its tree entry): the
  // fetch then takes no more bytes than that, and fails (OutOfRange) on a stream that sends more.
  std::expected<BlobContent, DataError> read_blob(std::string_view org, std::string_view repo,
                                                  const client::Oid& blob,
                                                  std::optional<std::uint64_t> size = std::nullopt);
  // The blob's content when the memory tier of "blobs" holds it and can be read without waiting;
  // null otherwise (the caller then reads with `read_blob`).
  BlobContent peek_blob(const client::Oid& blob);
  // A copy of `length` bytes (0: to the end) from `offset` of the blob, clipped at its end, for
  // callers that want bytes. A blob too heavy for the memory tier is read from the disk tier one
  // window at a time; a miss fetches and stores the whole blob as `read_blob` does, so a reader
  // of a whole file in pieces holds `read_blob`'s buffer instead (a blob too heavy for both tiers
  // is kept by nobody else). `size` as in `read_blob`.
  std::expected<std::string, DataError> read_blob_range(
      std::string_view org, std::string_view repo, const client::Oid& blob, std::uint64_t offset,
      std::uint64_t length, std::optional<std::uint64_t> size = std::nullopt);
  // Whether content of this size that this instance sends is worth a copy kept in "blobs": only
  // what fits the memory tier, so a write never pays to spill to disk what it may never read.
  bool keeps_sent_blob(std::uint64_t size) const;
  // Content this instance sent under `blob`, its id: the service holds the same bytes, so a read
  // of them needs no fetch.
  void remember_sent_blob(const client::Oid& blob, std::shared_ptr<const std::string> content);
  // Makes sure the whole blob is in "blobs"; joins a fetch of it already running. `size` as in
  // `read_blob`.
  std::expected<PrefetchFill, DataError> prefetch_blob(
      std::string_view org, std::string_view repo, const client::Oid& blob,
      std::optional<std::uint64_t> size = std::nullopt);

  // --- Ignore rules (tulv_data.cc).

  std::shared_ptr<IgnoreTracker> get_or_create_ignore_tracker(std::string_view org,
                                                              std::string_view repo);
  // Reads the ".gitignore" and ".tulvignore" blobs that `listing` (of `dir_path`) names and
  // keeps their rules for that directory.
  void probe_ignore_files(std::string_view org, std::string_view repo, std::string_view dir_path,
                          const TreeListing& listing);
  void clear_ignore_tracker(std::string_view org, std::string_view repo);
  bool is_ignored(std::string_view org, std::string_view repo, std::string_view path,
                  bool is_dir) const;
  const std::shared_ptr<const IgnoreMatcher>& global_ignore() const {
    return ignore_.global_rules();
  }

  // --- Caches and their figures.

  const std::shared_ptr<TreeCache>& trees() const { return bundle_->trees(); }
  const std::shared_ptr<BlobCache>& blobs() const { return bundle_->blobs(); }
  std::uint64_t blobs_disk_bytes() const { return blobs_disk_bytes_; }
  std::uint64_t total_disk_bytes() const { return total_disk_bytes_; }
  std::uint64_t registry_key() const { return bundle_->key(); }
  std::uint64_t tree_hits() const { return tree_hits_.load(std::memory_order_relaxed); }
  std::uint64_t tree_misses() const { return tree_misses_.load(std::memory_order_relaxed); }
  const std::shared_ptr<CacheMetricsStore>& metrics() const { return metrics_; }
  // Memory usage over memory capacity of the "blobs" memory tier; 1.0 when the capacity is 0.
  double blob_fill_ratio() const;

  // Tests: `hook` runs on the teardown thread once the data layer has let go of its caches (they
  // are closed then, unless someone else still holds them), so a test can wait for their disk
  // writes. Set it before the last release.
  void set_after_teardown(std::function<void()> hook) { after_teardown_ = std::move(hook); }

 private:
  struct OrgEntry {
    std::shared_ptr<const client::ServiceClient> client;
    // Built with the entry; null (with the reason) only when the client's own settings refuse.
    std::shared_ptr<const client::RestClient> rest;
    std::string rest_error;
  };
  using RepoListCache = KvCache<std::string, std::shared_ptr<const RepoList>>;

  TulvData(std::shared_ptr<CacheMetricsStore> metrics, OpenedCacheBundle opened,
           std::shared_ptr<const IgnoreMatcher> global_rules, std::shared_ptr<util::Clock> clock);

  // The deleter of the shared handle: see the lifetime rule at the top.
  static void release(TulvData* data);

  std::expected<std::shared_ptr<const RepoList>, DataError> repo_list(std::string_view org);

  // A blob fetched from the service and stored, or found stored by a fetch that ended meanwhile.
  struct BlobFill {
    BlobContent content;
    bool fetched = false;  // this caller's fetch brought it in
  };
  using BlobFills =
      SingleFlight<client::Oid, std::expected<BlobFill, DataError>, CacheKeyHash<client::Oid>>;
  // The blob after a cache miss: one fetch for all callers that miss it at once (blob_reads.cc).
  std::expected<BlobFill, DataError> fill_blob(std::string_view org, std::string_view repo,
                                               const client::Oid& blob,
                                               std::optional<std::uint64_t> size);
  std::expected<std::shared_ptr<const client::RestClient>, DataError> rest_client(
      std::string_view org, const std::string& op, const std::string& resource) const;
  using TreeFills =
      SingleFlight<client::Oid, std::expected<std::shared_ptr<const TreeListing>, DataError>,
                   CacheKeyHash<client::Oid>>;

  // Destroyed last: the caches report to it until they close.
  const std::shared_ptr<CacheMetricsStore> metrics_;

  util::ConcurrentMap<std::string, OrgEntry> orgs_;
  util::ConcurrentMap<RepoKey, RepoState, RepoKeyHash> repo_states_;
  std::atomic<std::uint64_t> state_removals_{0};
  // Written only while organisations are added; asked on every lookup, with borrowed names.
  mutable std::shared_mutex read_only_mu_;
  std::unordered_set<RepoKey, RepoKeyHash, RepoKeyEq> read_only_;  // guarded by read_only_mu_
  // Whether `read_only_` holds anything; set under read_only_mu_. Without read-only
  // repositories the question skips the lock.
  std::atomic<bool> any_read_only_{false};
  util::ConcurrentMap<std::string, std::optional<std::set<std::string>>> mounted_;
  // Organisation name to the text of its client's construction failure; fixed after construction.
  std::map<std::string, std::string, std::less<>> failed_orgs_;
  ConflictMetadata conflicts_;
  IgnoreTrackers ignore_;
  RepoListCache repo_lists_;

  std::atomic<std::uint64_t> tree_hits_{0};
  std::atomic<std::uint64_t> tree_misses_{0};
  const std::uint64_t blobs_disk_bytes_;
  const std::uint64_t total_disk_bytes_;
  BlobFills blob_fills_;
  // The prefetcher and a lookup often miss the same tree at once; one listing serves both.
  TreeFills tree_fills_;
  // Reset first by the destructor; present for the whole life of the object otherwise.
  std::optional<CacheBundle> bundle_;
  std::function<void()> after_teardown_;  // read only by `release`, after the last holder
};

}  // namespace tulv::data
