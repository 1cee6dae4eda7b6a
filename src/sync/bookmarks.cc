/*
 * Carries out bookmark listing, creation and moves as short sequences over the data layer. Each
 * operation checks readiness first; listing then reads through the data layer, while the two
 * writers take the repository's write handle and talk to the service through its client. The
 * writers turn the revision into a commit id before they send the change, and a failure at any
 * step returns at once, so no later step runs.
 */
#include "sync/bookmarks.h"

#include <utility>

#include "data/tulv_data.h"
#include "inode/ll_log.h"
#include "sync/repo_ready.h"
#include "util/log.h"

namespace tulv::sync {

namespace {

using storage::FsError;

// Wraps an error that came straight from the client, adding the call's name and the argument it
// was given. Errors from `ll.data()` are already data errors and go into `FsError` without this
// helper.
FsError sdk(std::string op, std::string resource, client::VcsError error) {
  return FsError(data::DataError::sdk(std::move(op), std::move(resource), std::move(error)));
}

log::Span bookmark_span(std::string_view name, const std::string& org, const std::string& repo,
                        const std::string& bookmark, const data::RevSelector& rev) {
  return log::Span::create(log::Level::Info, name, inode::kLlTarget,
                           {{"org", org},
                            {"repo", repo},
                            {"bookmark", bookmark},
                            {"rev", log::debug(rev.debug_string())}});
}

}  // namespace

std::expected<std::vector<std::string>, FsError> list_bookmarks(inode::TulvLL& ll, SyncState& sync,
                                                                const std::string& org,
                                                                const std::string& repo) {
  const auto span = log::Span::create(log::Level::Info, "TulvLL::list_bookmarks", inode::kLlTarget,
                                      {{"org", org}, {"repo", repo}});
  // Kept in a named local so that it lasts until the function returns; declared after `span`, it
  // is also destroyed before it.
  const auto entered = span.enter();
  if (auto ready = ensure_repo_ready(ll, sync, org, repo); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  auto names = ll.data()->list_bookmarks(org, repo);
  if (!names) return std::unexpected(FsError(std::move(names.error())));
  // The data layer's result has another error type than this function's, so the list is moved out
  // and wrapped anew rather than returned as it is.
  return std::move(*names);
}

std::expected<void, FsError> create_bookmark(inode::TulvLL& ll, SyncState& sync,
                                             const std::string& org, const std::string& repo,
                                             const std::string& name,
                                             const data::RevSelector& rev) {
  const auto span = bookmark_span("TulvLL::create_bookmark", org, repo, name, rev);
  const auto entered = span.enter();
  if (auto ready = ensure_repo_ready(ll, sync, org, repo); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  auto handle = ll.data()->writeable(org, repo);
  if (!handle) return std::unexpected(FsError(std::move(handle.error())));
  // This reference is reached through `handle`, which therefore has to stay alive until the last
  // use of `client`.
  const client::VcsClient& client = *handle->client();

  // The bookmark is created at the commit id this answer gives, not at the selector, so a selector
  // that later names another commit does not affect it.
  auto resolved = client.resolve_rev(rev);
  if (!resolved) return std::unexpected(sdk("resolve_rev", rev.debug_string(), resolved.error()));
  if (auto created = client.create_bookmark(name, resolved->commit_id); !created) {
    return std::unexpected(sdk("create_bookmark", name, created.error()));
  }
  return {};
}

std::expected<void, FsError> move_bookmark(inode::TulvLL& ll, SyncState& sync,
                                           const std::string& org, const std::string& repo,
                                           const std::string& name, const data::RevSelector& rev) {
  const auto span = bookmark_span("TulvLL::move_bookmark", org, repo, name, rev);
  const auto entered = span.enter();
  if (auto ready = ensure_repo_ready(ll, sync, org, repo); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  auto handle = ll.data()->writeable(org, repo);
  if (!handle) return std::unexpected(FsError(std::move(handle.error())));
  const client::VcsClient& client = *handle->client();

  auto resolved = client.resolve_rev(rev);
  if (!resolved) return std::unexpected(sdk("resolve_rev", rev.debug_string(), resolved.error()));
  // `resolve_ref` takes the full ref name while `move_bookmark` takes the bare one: for `main`,
  // the lookup uses `refs/heads/main` and the move uses `main`.
  const std::string ref_name = "refs/heads/" + name;
  // A failed lookup ends the call before any move is sent, since without the ref there is no
  // sequence to pass along.
  auto ref = client.resolve_ref(ref_name);
  if (!ref) return std::unexpected(sdk("resolve_ref", ref_name, ref.error()));
  // The sequence read here makes the move fail when another writer moved the bookmark since.
  if (auto moved = client.move_bookmark(name, ref->update_seq(), resolved->commit_id); !moved) {
    return std::unexpected(sdk("move_bookmark", name, moved.error()));
  }
  return {};
}

}  // namespace tulv::sync
