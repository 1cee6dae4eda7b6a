/*
 * Carries out the version-control operations of an instance as body functions, which the method
 * frame calls with converted arguments. A body checks the options it has, enters the instance span
 * through with_ll to reach the inode layer and the sync state, and turns the outcome of the sync
 * call into a result or a JsError. Where the caller named a bookmark or a revision, failures pass
 * through vcs_error, which rewords certain service answers; other storage failures keep their own
 * text through fs_error. The entry points at the end only bind argument types and names to the
 * bodies.
 */
#include "napi/vcs_methods.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/ids.h"
#include "napi/instance_method.h"
#include "napi/option_checks.h"
#include "napi/results.h"
#include "sync/bookmarks.h"
#include "sync/change_ops.h"

namespace tulv::napi {

namespace {

// `listChanges` without a limit.
constexpr std::uint64_t kDefaultChangeLimit = 50;

// What the service stores must come back in answers no larger than the 4 MiB a gRPC answer may
// have: a page of up to 100 bookmarks, or of up to 100 changes each with its commit's message.
// A longer name or message would be stored, and then every listing of the repository would fail.
constexpr std::size_t kMaxBookmarkNameBytes = 4096;
// Full pages stay well below 4 MiB: 100 messages of 16 KiB take 1600 KiB and 100 names of 4 KiB
// take 400 KiB, which leaves room for the other fields.
constexpr std::size_t kMaxChangeMessageBytes = 16 * 1024;

// The limit is inclusive and counts bytes, not characters: a name of 4096 bytes passes and one of
// 4097 is refused. An absent name passes, so callers with an optional bookmark need no test of
// their own; a plain string converts to the optional.
std::expected<void, JsError> check_bookmark_name(const std::optional<std::string>& name) {
  if (name && name->size() > kMaxBookmarkNameBytes) {
    return std::unexpected(JsError::generic(
        fmt::format("bookmark name too long: {} > {}", name->size(), kMaxBookmarkNameBytes)));
  }
  return {};
}

// Works as the name check does: 16384 bytes pass, 16385 give "change message too long: 16385 >
// 16384", and an absent message passes.
std::expected<void, JsError> check_change_message(const std::optional<std::string>& message) {
  if (message && message->size() > kMaxChangeMessageBytes) {
    return std::unexpected(JsError::generic(
        fmt::format("change message too long: {} > {}", message->size(), kMaxChangeMessageBytes)));
  }
  return {};
}

// The inode layer and the instance's sync state, or the fault of a path layer without one.
template <class F>
auto with_ll(const Instance& in, F&& work)
    -> decltype(work(std::declval<inode::TulvLL&>(), std::declval<sync::SyncState&>())) {
  const auto& ll = in.fs->ll();
  // The return type is taken from the work, which lets this error convert to whichever
  // std::expected the work returns.
  if (!ll) return std::unexpected(path_error(path::PathError::internal("no inode layer")));
  // The work's own result is returned from here, so the work has ended by then and callers can
  // capture their locals by reference.
  return in_span(in, [&] { return work(*ll, in.fs->sync_state()); });
}

JsError fs_error(storage::FsError error) { return path_error(path::PathError(std::move(error))); }

// A bookmark or change the service does not have, or a bookmark it already has, said by the name
// the caller gave: the service's answer names the lookup it made, not what the caller asked for.
std::optional<JsError> said_by_name(const storage::FsError& error, const Instance& in,
                                    const std::string& repo, const data::RevSelector* rev,
                                    const std::string* bookmark) {
  // Peels the error layer by layer down to a gRPC status. A null at any step means the failure
  // carries no such status, and the caller then keeps the original error.
  const auto* data = error.get_if<data::DataError>();
  const auto* sdk = data ? data->as<data::DataError::Sdk>() : nullptr;
  const grpc::Status* status = sdk ? sdk->error.grpc_status() : nullptr;
  if (status == nullptr) return std::nullopt;
  // A status was found only through sdk, so sdk is not null here.
  const std::string& op = sdk->error.context().op;
  const std::string where = fmt::format("{}/{}", in.org, repo);
  // The operation is checked as well as the code, so that the name is blamed only when creating
  // the bookmark is what failed.
  if (status->error_code() == grpc::StatusCode::ALREADY_EXISTS && bookmark &&
      op == "create_bookmark") {
    return JsError::generic(fmt::format("bookmark already exists: {} in {}", *bookmark, where));
  }
  if (status->error_code() != grpc::StatusCode::NOT_FOUND) return std::nullopt;
  // Comes before the revision cases because a move passes both a bookmark and a revision. A
  // NOT_FOUND from move_bookmark for main gives "bookmark not found: main in org/repo", while one
  // from resolve_rev goes on to the block below.
  if (bookmark && (op == "resolve_ref" || op == "move_bookmark")) {
    return JsError::generic(fmt::format("bookmark not found: {} in {}", *bookmark, where));
  }
  // The text follows what the selector holds, a bookmark's name or a change's id; a selector with
  // neither gets no special wording.
  if (rev && (op == "resolve_rev" || op == "create_from_rev")) {
    if (const auto* b = std::get_if<client::RepoTarget::Bookmark>(&rev->value)) {
      return JsError::generic(fmt::format("bookmark not found: {} in {}", b->name, where));
    }
    if (const auto* c = std::get_if<client::RepoTarget::Change>(&rev->value)) {
      return JsError::generic(fmt::format("change not found: {} in {}", c->id.to_string(), where));
    }
  }
  return std::nullopt;
}

JsError vcs_error(storage::FsError error, const Instance& in, const std::string& repo,
                  const data::RevSelector* rev = nullptr, const std::string* bookmark = nullptr) {
  // The error is only read here, so it is still whole for the fallback to move from. A null rev or
  // bookmark means the operation had none from the caller, and the cases that need it are skipped.
  if (auto said = said_by_name(error, in, repo, rev, bookmark)) return std::move(*said);
  return fs_error(std::move(error));
}

// A revision from exactly one of `bookmark` and `change_id`.
std::expected<data::RevSelector, JsError> required_rev(
    const std::optional<std::string>& bookmark, const std::optional<std::string>& change_id) {
  auto rev = parse_rev_selector(bookmark, change_id);
  if (!rev) return std::unexpected(rev.error());
  // The outer layer of rev tells whether parsing failed and the inner one whether it produced a
  // selector. An empty inner one is an error here, because callers of this function cannot go on
  // without a revision.
  if (!*rev) return std::unexpected(JsError::generic("specify either bookmark or changeId"));
  return std::move(**rev);
}

std::expected<ChangeOidResult, JsError> new_change_body(const Instance& in, std::string repo,
                                                        std::optional<std::string> bookmark,
                                                        std::optional<std::string> change_id,
                                                        std::optional<std::string> message) {
  // The checks run in a fixed order, so a call with several faults reports the selector first,
  // then the name, then the message. No sync call is made until all three pass.
  auto rev = required_rev(bookmark, change_id);
  if (!rev) return std::unexpected(rev.error());
  if (auto checked = check_bookmark_name(bookmark); !checked)
    return std::unexpected(checked.error());
  if (auto checked = check_change_message(message); !checked) {
    return std::unexpected(checked.error());
  }
  return with_ll(
      in, [&](inode::TulvLL& ll, sync::SyncState& sync) -> std::expected<ChangeOidResult, JsError> {
        auto id = sync::new_change(ll, sync, in.org, repo, *rev, message);
        // No bookmark is passed separately: a bookmark given by the caller is already inside the
        // selector, and the revision cases of said_by_name report it.
        if (!id) return std::unexpected(vcs_error(std::move(id.error()), in, repo, &*rev));
        return ChangeOidResult{id->to_string()};
      });
}

// Takes the same steps as new_change_body, less the message. The result is the change id the sync
// layer returns, not the revision the caller gave.
std::expected<ChangeOidResult, JsError> edit_change_body(const Instance& in, std::string repo,
                                                         std::optional<std::string> bookmark,
                                                         std::optional<std::string> change_id) {
  auto rev = required_rev(bookmark, change_id);
  if (!rev) return std::unexpected(rev.error());
  if (auto checked = check_bookmark_name(bookmark); !checked)
    return std::unexpected(checked.error());
  return with_ll(
      in, [&](inode::TulvLL& ll, sync::SyncState& sync) -> std::expected<ChangeOidResult, JsError> {
        auto id = sync::edit_change(ll, sync, in.org, repo, *rev);
        if (!id) return std::unexpected(vcs_error(std::move(id.error()), in, repo, &*rev));
        return ChangeOidResult{id->to_string()};
      });
}

std::expected<ChangeInfo, JsError> current_change_body(const Instance& in, std::string repo) {
  return with_ll(
      in, [&](inode::TulvLL& ll, sync::SyncState& sync) -> std::expected<ChangeInfo, JsError> {
        auto current = sync::current_change(ll, sync, in.org, repo);
        if (!current) return std::unexpected(fs_error(std::move(current.error())));
        // Both ids are turned into text here, the commit id as hex; the entries of
        // list_changes_body arrive with theirs already as text.
        return ChangeInfo{current->change_id.to_string(), current->commit_id.to_hex()};
      });
}

std::expected<std::vector<ChangeInfo>, JsError> list_changes_body(const Instance& in,
                                                                  std::string repo,
                                                                  std::optional<double> limit) {
  std::uint64_t count = kDefaultChangeLimit;
  if (limit) {
    // A JavaScript number can be negative, NaN or infinite, none of which works as an unsigned
    // count, so it is checked before it replaces the default. A refused limit ends the call before
    // the sync state is touched.
    auto checked = require_non_negative_finite("limit", *limit);
    if (!checked) return std::unexpected(checked.error());
    count = *checked;
  }
  return with_ll(in,
                 [&](inode::TulvLL& ll,
                     sync::SyncState& sync) -> std::expected<std::vector<ChangeInfo>, JsError> {
                   auto changes = sync::list_changes(ll, sync, in.org, repo, count);
                   if (!changes) return std::unexpected(fs_error(std::move(changes.error())));
                   std::vector<ChangeInfo> out;
                   out.reserve(changes->size());
                   // The list is local and not read again, so its strings are moved out instead of
                   // copied.
                   for (auto& c : *changes)
                     out.push_back({std::move(c.change_id), std::move(c.commit_id)});
                   return out;
                 });
}

// The revision is read and the bookmark created as two operations: a switch made by another
// call in between decides which revision the bookmark gets.
std::expected<Nothing, JsError> create_bookmark_body(const Instance& in, std::string repo,
                                                     std::string name) {
  if (auto checked = check_bookmark_name(name); !checked) return std::unexpected(checked.error());
  return with_ll(
      in, [&](inode::TulvLL& ll, sync::SyncState& sync) -> std::expected<Nothing, JsError> {
        // The caller gives only a name, so the bookmark is put on the revision that is current
        // now. If that cannot be read, nothing is created, and the error does not mention the
        // name.
        auto rev = sync::current_rev(ll, sync, in.org, repo);
        if (!rev) return std::unexpected(fs_error(std::move(rev.error())));
        auto made = sync::create_bookmark(ll, sync, in.org, repo, name, *rev);
        if (!made) {
          // The revision was not the caller's choice, so null is passed for it and only the name
          // can be reported, as in "bookmark already exists: main in org/repo".
          return std::unexpected(vcs_error(std::move(made.error()), in, repo, nullptr, &name));
        }
        return Nothing{};
      });
}

std::expected<Nothing, JsError> move_bookmark_body(const Instance& in, std::string repo,
                                                   std::string name, std::string change_id) {
  auto id = client::ChangeId::parse(change_id);
  // The length is checked only once the id has parsed, so a call with both a bad id and a long
  // name gets the error about the id.
  if (id) {
    if (auto checked = check_bookmark_name(name); !checked) return std::unexpected(checked.error());
  }
  if (!id) {
    return std::unexpected(JsError::invalid_arg(
        fmt::format("invalid reverse-hex change ID '{}': {}", change_id, id.error().to_string())));
  }
  return with_ll(
      in, [&](inode::TulvLL& ll, sync::SyncState& sync) -> std::expected<Nothing, JsError> {
        // Kept in a named local because it is used twice: the move reads it, and on failure
        // vcs_error gets its address together with the name's, so either the change or the
        // bookmark can be reported as missing.
        const auto rev = data::RevSelector::change(*id);
        auto moved = sync::move_bookmark(ll, sync, in.org, repo, name, rev);
        if (!moved)
          return std::unexpected(vcs_error(std::move(moved.error()), in, repo, &rev, &name));
        return Nothing{};
      });
}

std::expected<std::vector<std::string>, JsError> list_bookmarks_body(const Instance& in,
                                                                     std::string repo) {
  return with_ll(in,
                 [&](inode::TulvLL& ll,
                     sync::SyncState& sync) -> std::expected<std::vector<std::string>, JsError> {
                   auto names = sync::list_bookmarks(ll, sync, in.org, repo);
                   if (!names) return std::unexpected(fs_error(std::move(names.error())));
                   // Moves the whole vector into the result, so no name is copied.
                   return std::move(*names);
                 });
}

using Repo = Named<StrArg, "repo">;
using Bookmark = Named<OptStrArg, "bookmark">;
using ChangeIdArg = Named<OptStrArg, "changeId">;

}  // namespace

// The argument types follow the body's parameters after the instance, in the same order: StrArg
// stands for a std::string and OptStrArg for an optional one. A new parameter has to be added in
// both places.
napi_value new_change_method(napi_env env, napi_callback_info info) {
  return instance_method<ChangeOidResult, Repo, Bookmark, ChangeIdArg, Named<OptStrArg, "message">>(
      env, info, new_change_body);
}
napi_value edit_change_method(napi_env env, napi_callback_info info) {
  return instance_method<ChangeOidResult, Repo, Bookmark, ChangeIdArg>(env, info, edit_change_body);
}
napi_value current_change_method(napi_env env, napi_callback_info info) {
  return instance_method<ChangeInfo, Repo>(env, info, current_change_body);
}
// The limit reaches the body as an optional double, and its range is checked there.
napi_value list_changes_method(napi_env env, napi_callback_info info) {
  return instance_method<std::vector<ChangeInfo>, Repo, Named<OptNumArg, "limit">>(
      env, info, list_changes_body);
}
napi_value create_bookmark_method(napi_env env, napi_callback_info info) {
  return instance_method<Nothing, Repo, Named<StrArg, "name">>(env, info, create_bookmark_body);
}
// The change id is mandatory for a move, so it is a StrArg here and not the optional ChangeIdArg
// that the two revision methods use.
napi_value move_bookmark_method(napi_env env, napi_callback_info info) {
  return instance_method<Nothing, Repo, Named<StrArg, "name">, Named<StrArg, "changeId">>(
      env, info, move_bookmark_body);
}
napi_value list_bookmarks_method(napi_env env, napi_callback_info info) {
  return instance_method<std::vector<std::string>, Repo>(env, info, list_bookmarks_body);
}

}  // namespace tulv::napi
