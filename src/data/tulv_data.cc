/*
 * Builds and tears down the shared data layer and keeps its records of organisations and
 * repositories. Organisations have to be added first, because loading a repository's state starts
 * from its organisation's client. `ensure_repo_state` then stores the loaded state in a map, and
 * `repo_state` fails until it is there. All service calls of a load that can fail it come before
 * the store, so a failed load leaves no state and the next call tries again. Ignore rules are
 * delegated to a tracker that reads ignore files through a callback into the blob reads.
 */
#include "data/tulv_data.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <variant>

#include "util/log.h"

namespace tulv::data {
namespace {

// The default argument is evaluated at the call, so the fault carries the caller's location and
// not this helper's.
DataError repo_state_missing(std::source_location where = std::source_location::current()) {
  return DataError::fault(util::Fault::internal("repo state not initialized", where));
}

std::string set_debug(const std::set<std::string>& names) {
  std::string out = "{";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += ", ";
    first = false;
    out += client::quoted(n);
  }
  return out + "}";
}

// Only a client error with status 404 counts; failures of other kinds, such as a transport error,
// must not pass for a missing repository.
bool is_not_found(const client::RestError& error) {
  const auto* c = std::get_if<client::RestError::ClientError>(&error.kind());
  return c != nullptr && c->status == 404;
}

}  // namespace

client::Oid empty_tree_oid() {
  // Parsed once, on first use, which the language makes thread-safe. The result is dereferenced
  // unchecked, so `kEmptyTreeHex` has to stay a valid id.
  static const client::Oid kId = *client::Oid::from_hex(kEmptyTreeHex);
  return kId;
}

std::expected<std::shared_ptr<TulvData>, DataError> TulvData::create(const CoreOptions& options,
                                                                     TulvDataEnv env) {
  const auto span = log::Span::create(log::Level::Debug, "TulvData::new", kDataTarget);
  const auto entered = span.enter();

  auto metrics = std::make_shared<CacheMetricsStore>();
  bool auto_memory = false;
  std::uint64_t explicit_memory = 0;
  if (std::holds_alternative<MemoryCacheConfig::Auto>(options.memory_cache.value)) {
    auto_memory = true;
  } else if (const auto* e =
                 std::get_if<MemoryCacheConfig::Explicit>(&options.memory_cache.value)) {
    explicit_memory = e->bytes;
  }
  CacheRegistry& registry = env.registry ? *env.registry : CacheRegistry::global();
  auto opened =
      CacheBundle::open(auto_memory, explicit_memory, options.disk_cache, metrics, registry);
  if (!opened) {
    return std::unexpected(DataError::fault(util::Fault::system(opened.error().to_string())));
  }

  // Absent rules stay distinct from rules given as empty text. The view borrows from `options`,
  // which outlives this call.
  std::optional<std::string_view> rules;
  if (options.ignore_rules) rules = *options.ignore_rules;
  auto global_rules = IgnoreTrackers::load_global_rules(rules);

  std::shared_ptr<util::Clock> clock = env.clock ? env.clock : util::Clock::real();
  // The constructor is private and the handle needs `release` as its deleter, so
  // `std::make_shared` cannot be used here.
  return std::shared_ptr<TulvData>(new TulvData(std::move(metrics), std::move(*opened),
                                                std::move(global_rules), std::move(clock)),
                                   &TulvData::release);
}

TulvData::TulvData(std::shared_ptr<CacheMetricsStore> metrics, OpenedCacheBundle opened,
                   std::shared_ptr<const IgnoreMatcher> global_rules,
                   std::shared_ptr<util::Clock> clock)
    : metrics_(std::move(metrics)),
      ignore_(std::move(global_rules)),
      repo_lists_(kRepoListTtl, std::move(clock)),
      blobs_disk_bytes_(opened.blobs_disk_bytes),
      total_disk_bytes_(opened.total_disk_bytes),
      bundle_(std::move(opened.bundle)) {}

void TulvData::release(TulvData* data) {
  // The copies keep the caches open past the destructor, which then only releases the registry
  // claim and the in-memory state here.
  auto close = [trees = data->trees(), blobs = data->blobs(),
                after = std::move(data->after_teardown_)]() mutable {
    // Both references go before the hook runs, so that the caches are closed by then if nobody
    // else holds them.
    trees.reset();
    blobs.reset();
    if (after) after();
  };
  // The closure must be complete before this line, since it takes the caches and the hook out of
  // `data`.
  delete data;
  auto started = detached_thread_spawner()(std::move(close), log::TaskSpan::None);
  if (!started) {
    // The task was dropped by the failed start, so the caches have closed on this thread.
    TULV_WARN(kDataTarget, "caches closed on the releasing thread",
              {"error", started.error().to_string()});
  }
}

TulvData::~TulvData() {
  // The registry claim goes first, so the other bundles get their share back before these
  // caches close.
  bundle_.reset();
}

void TulvData::add_org_sync(std::string name, std::shared_ptr<const client::ServiceClient> client,
                            std::optional<std::set<std::string>> mounted,
                            const std::set<std::string>& read_only_repos) {
  const auto span = log::Span::create(
      log::Level::Debug, "TulvData::add_org_sync", kDataTarget,
      {{"read_only_repos", log::debug(set_debug(read_only_repos))}, {"name", name}});
  const auto entered = span.enter();

  if (!orgs_.contains(name)) {
    OrgEntry entry;
    entry.client = client;
    // A REST client that cannot be built does not fail the call: the reason is kept with the
    // entry, and `rest_client` reports it once an operation needs REST.
    auto rest = client::RestClient::create(client::RestEndpoint::of(*client));
    if (rest) {
      entry.rest = std::move(*rest);
    } else {
      entry.rest_error = rest.error().to_string();
    }
    orgs_.insert_if_absent(name, std::move(entry));
  }
  {
    std::unique_lock lock(read_only_mu_);
    for (const auto& repo : read_only_repos) read_only_.emplace(name, repo);
    // Set after the names are in, and never cleared. The release store pairs with the acquire load
    // in `is_read_only`.
    if (!read_only_.empty()) any_read_only_.store(true, std::memory_order_release);
  }
  // `name` is moved from here, so this step has to stay last.
  mounted_.insert_or_assign(std::move(name), std::move(mounted));
}

bool TulvData::is_read_only(std::string_view org, std::string_view repo) const {
  // A reader that still sees false answers without the lock, so a repository counts as read-only
  // for certain only once `add_org_sync` has returned.
  if (!any_read_only_.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(read_only_mu_);
  return read_only_.contains(RepoKeyRef{org, repo});
}

std::optional<std::set<std::string>> TulvData::mounted_repos(std::string_view org) const {
  auto entry = mounted_.get(std::string(org));
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

void TulvData::add_failed_org(std::string name, std::string cause) {
  failed_orgs_.insert_or_assign(std::move(name), std::move(cause));
}

DataError TulvData::org_missing(std::string_view org) const {
  // The map's transparent comparison allows the lookup without building a string. An organisation
  // that was never added gets an empty cause.
  auto failed = failed_orgs_.find(org);
  return DataError::OrgNotFound{std::string(org),
                                failed == failed_orgs_.end() ? std::string() : failed->second};
}

bool TulvData::is_repo_mounted(std::string_view org, std::string_view repo) const {
  const std::optional<bool> mounted =
      mounted_.with(std::string(org), [&](const std::optional<std::set<std::string>>& names) {
        // No set means every repository, whereas an empty set means none. With {"a"}, "a" is
        // mounted and "b" is not.
        return !names || names->contains(std::string(repo));
      });
  // An organisation without a record counts as mounting everything.
  return mounted.value_or(true);
}

std::expected<RepoState, DataError> TulvData::repo_state(std::string_view org,
                                                         std::string_view repo) const {
  auto state = repo_states_.get(RepoKey(org, repo));
  if (!state) return std::unexpected(repo_state_missing());
  // The caller gets a `RepoState` of its own, but its pointers lead to the same client and write
  // cell that other callers use.
  return std::move(*state);
}

bool TulvData::has_repo_state(std::string_view org, std::string_view repo) const {
  return repo_states_.contains(RepoKey(org, repo));
}

void TulvData::remove_repo_state(std::string_view org, std::string_view repo) {
  // The taken value is released here, after the map's lock.
  auto taken = repo_states_.take(RepoKey(org, repo));
  // Raised after the state has left the map, and also when there was none to take. A changed count
  // therefore means that a state may be gone, not that one surely is.
  state_removals_.fetch_add(1, std::memory_order_acq_rel);
}

std::expected<std::shared_ptr<const client::RestClient>, DataError> TulvData::rest_client(
    std::string_view org, const std::string& op, const std::string& resource) const {
  auto entry = orgs_.get(std::string(org));
  if (!entry) return std::unexpected(org_missing(org));
  // `op` and `resource` serve only the error text below.
  if (!entry->rest) {
    // The organisation's client accepted these settings already, so this is not expected.
    return std::unexpected(DataError::fault(
        util::Fault::system(fmt::format("{} on {}: {}", op, resource, entry->rest_error))));
  }
  return entry->rest;
}

std::expected<void, DataError> TulvData::ensure_repo_state(std::string_view org,
                                                           std::string_view repo,
                                                           const RevSelector& from_revision) {
  const auto span = log::Span::create(
      log::Level::Debug, "TulvData::ensure_repo_state", kDataTarget,
      {{"org", org}, {"repo", repo}, {"from_revision", log::debug(from_revision.debug_string())}});
  const auto entered = span.enter();

  RepoKey key(org, repo);
  // An existing state wins even if it was loaded from another revision; `from_revision` is not
  // compared.
  if (repo_states_.contains(key)) return {};

  const std::string resource = fmt::format("{}/{}", org, repo);
  auto entry = orgs_.get(key.org);
  if (!entry) return std::unexpected(org_missing(key.org));
  // The listing a lookup has just read holds the record's id: no second REST call for it.
  std::optional<std::string> id = listed_repo_id(org, repo);
  if (!id) {
    auto rest = rest_client(org, "vcs_channel", resource);
    if (!rest) return std::unexpected(std::move(rest.error()));
    auto record = (*rest)->get(org, repo);
    if (!record) {
      // A 404 becomes the repository's own not-found error, so callers can tell a wrong name from
      // a failing service.
      if (is_not_found(record.error())) {
        return std::unexpected(DataError::repo_not_found(key.org, key.repo));
      }
      return std::unexpected(DataError::sdk("vcs_channel", resource, std::move(record.error())));
    }
    id = std::move(record->id);
  }

  std::shared_ptr<const client::VcsClient> vcs = client::VcsClient::create(*entry->client, *id);
  // Resolved before anything is stored: with a bad revision the repository stays unloaded, and a
  // later call may name another one.
  auto resolved = vcs->resolve_rev(from_revision);
  if (!resolved) {
    return std::unexpected(DataError::sdk(
        "resolve_rev", fmt::format("{} in {}/{}", from_revision.debug_string(), org, repo),
        std::move(resolved.error())));
  }

  RepoState state{
      .client = std::move(vcs),
      .write = std::make_shared<WriteStateCell>(WriteState{.has_change = false,
                                                           .change_id = resolved->change_id,
                                                           .commit_id = resolved->commit_id})};
  // A default id means that the revision resolved to a commit without a change, so there is no
  // change to read.
  if (resolved->change_id != client::ChangeId()) {
    // The watchers' registration, next after this, reads the change; reading it now lets the
    // answer name the root tree too, sparing the GetCommit that resolving the root would make.
    auto change = state.client->get_change(resolved->change_id);
    // A failed read does not fail the load; the root tree is then simply not known in advance.
    if (change && change->change.has_current_commit()) {
      const vcs::Commit& current = change->change.current_commit();
      auto commit = client::Oid::from_wire(current.oid());
      auto tree = client::Oid::from_wire(current.tree_oid());
      // The change may have moved between the two calls. If the revision resolved to commit A and
      // the change now answers with commit B, B's tree must not be remembered as the root of A, so
      // nothing is kept.
      if (current.has_oid() && current.has_tree_oid() && commit && tree &&
          client::CommitId(*commit) == resolved->commit_id) {
        state.write->roots.remember(resolved->commit_id, client::TreeId(*tree));
      }
    }
    // The answer is kept whether or not its root was usable, failures included. It is moved from
    // here, so `current` must not be used past this point.
    state.write->loaded_change.keep(resolved->change_id, std::move(change));
  }
  // A state another task stored meanwhile stays; ours is dropped after the map's lock.
  auto kept = repo_states_.insert_if_absent(std::move(key), std::move(state));
  return {};
}

std::shared_ptr<IgnoreTracker> TulvData::get_or_create_ignore_tracker(std::string_view org,
                                                                      std::string_view repo) {
  return ignore_.get_or_create_ignore_tracker(org, repo);
}

void TulvData::probe_ignore_files(std::string_view org, std::string_view repo,
                                  std::string_view dir_path, const TreeListing& listing) {
  ignore_.probe_ignore_files(
      org, repo, dir_path,
      [&](std::string_view o, std::string_view r,
          std::string_view path) -> std::expected<std::optional<std::string>, std::string> {
        // The tracker asks by path, but `listing` covers one directory, so only the last name is
        // matched: "src/lib/.gitignore" is looked up as ".gitignore".
        const std::size_t slash = path.rfind('/');
        const std::string_view name =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        // Only the first entry of that name counts: a tree or a conflict there means the
        // directory has no such ignore file, whatever entries follow.
        for (const auto& entry : listing) {
          if (entry.name != name) continue;
          if (entry.kind != TreeEntryKind::Blob) break;
          // Offset 0 with length 0 reads the whole blob, and the entry's size bounds what a fetch
          // may take.
          auto content = read_blob_range(o, r, entry.oid, 0, 0, entry.size);
          // A failed read is reported as an error and not as an absent file, so the tracker can
          // tell the two apart.
          if (!content) return std::unexpected(content.error().debug_string());
          return std::optional<std::string>(std::move(*content));
        }
        return std::optional<std::string>();
      });
}

void TulvData::clear_ignore_tracker(std::string_view org, std::string_view repo) {
  ignore_.clear_ignore_tracker(org, repo);
}

bool TulvData::is_ignored(std::string_view org, std::string_view repo, std::string_view path,
                          bool is_dir) const {
  return ignore_.is_ignored(org, repo, path, is_dir);
}

double TulvData::blob_fill_ratio() const {
  const BlobCache& cache = *blobs();
  const std::uint64_t capacity = cache.memory_capacity();
  // A tier without capacity counts as full, which also avoids dividing by zero. Otherwise 64 bytes
  // used of 256 give 0.25.
  if (capacity == 0) return 1.0;
  return static_cast<double>(cache.memory_usage()) / static_cast<double>(capacity);
}

}  // namespace tulv::data
