/*
 * Reads, sets and clears extended attributes by turning an inode into a repository location and
 * calling the service for that path. Reads go through the data layer and then lay the names
 * derived from the inode over the stored ones. Writes first obtain the repository's write handle
 * and call through its client. Failures to reach that point pass on as they are, while errors of
 * the service call become POSIX numbers.
 */
#include "sync/xattrs.h"

#include <string_view>
#include <utility>

#include "data/tulv_data.h"
#include "inode/repo_location.h"
#include "sync/xattr_errno.h"
#include "tulv/vcs.pb.h"

namespace tulv::sync {

namespace {

using storage::FsError;

constexpr std::string_view kReservedOrg = "org";
constexpr std::string_view kReservedRepo = "repo";

FsError posix(std::int32_t errno_value) { return FsError::Posix{errno_value}; }

FsError posix_of(const client::VcsError& error) { return posix(errno_for_status(error.code())); }

// The attributes the service keeps for the location. Kept out of line: inlined into its caller,
// the nested result's destruction trips a false array-bounds warning of the compiler.
[[gnu::noinline]] std::expected<XattrMap, FsError> stored_xattrs(inode::TulvLL& ll,
                                                                 const inode::RepoLocation& at) {
  // Two layers can fail: the outer one already carries a file-system error and is passed on, the
  // inner one is the service's answer and is mapped to a number.
  auto got = ll.data()->get_xattrs(at.org, at.repo, at.path);
  if (!got) return std::unexpected(FsError(std::move(got.error())));
  if (!*got) return std::unexpected(posix_of(got->error()));
  return std::move(**got);
}

}  // namespace

std::optional<std::string> org_name_of(const inode::TulvLL& ll, inode::Ino ino) {
  const inode::InodeTable& table = ll.table();
  inode::Ino at = ino;
  // A chain longer than any real one is a cycle; it names no organisation.
  for (std::uint32_t depth = 0; depth < inode::kMaxParentWalkDepth; ++depth) {
    auto attr = table.attr(at);
    if (!attr || !attr->parent) return std::nullopt;
    // For a directory inside a repository directly below its organisation, the walk visits the
    // directory, the repository, then the organisation, whose parent is the root, and the third
    // pass returns its name.
    if (*attr->parent == inode::kRootIno) return table.orgs().name_of(at);
    at = *attr->parent;
  }
  return std::nullopt;
}

std::expected<XattrMap, FsError> get_xattrs(inode::TulvLL& ll, inode::Ino ino) {
  XattrMap attrs;
  if (auto location = ll.repo_relative_path(ino)) {
    auto stored = stored_xattrs(ll, *location);
    if (!stored) return std::unexpected(std::move(stored.error()));
    attrs = std::move(*stored);
  }
  // Assigning after the stored map is in place is what makes the derived names win; a plain insert
  // would keep a stored "org".
  if (auto org = org_name_of(ll, ino)) attrs.insert_or_assign(std::string(kReservedOrg), *org);
  if (auto repo = ll.repo_name_of(ino)) attrs.insert_or_assign(std::string(kReservedRepo), *repo);
  return attrs;
}

std::expected<std::vector<std::string>, FsError> set_xattrs(
    inode::TulvLL& ll, inode::Ino ino, const std::vector<XattrEntry>& entries) {
  // Checked before the location, so "org" on an inode outside every repository gives 1, not 45.
  for (const XattrEntry& entry : entries) {
    if (entry.name == kReservedOrg || entry.name == kReservedRepo) {
      return std::unexpected(posix(kErrnoPermission));
    }
  }
  auto location = ll.repo_relative_path(ino);
  if (!location) return std::unexpected(posix(kErrnoNotSupported));
  // The handle stays in scope until the return, which keeps the write target held during the
  // service call.
  auto handle = ll.data()->writeable(location->org, location->repo);
  if (!handle) return std::unexpected(FsError(std::move(handle.error())));

  std::vector<vcs::XattrEntry> wire;
  wire.reserve(entries.size());
  for (const XattrEntry& entry : entries) {
    vcs::XattrEntry& out = wire.emplace_back();
    out.set_name(entry.name);
    // An absent value leaves the field unset, which asks for removal; an empty string is still set
    // as a value.
    if (entry.value) out.set_value(*entry.value);
    out.set_flags(static_cast<std::int32_t>(entry.flags));
  }
  auto removed = handle->client()->set_xattrs(location->path, std::move(wire));
  if (!removed) return std::unexpected(posix_of(removed.error()));
  return std::move(*removed);
}

std::expected<bool, FsError> clear_xattrs(inode::TulvLL& ll, inode::Ino ino) {
  auto location = ll.repo_relative_path(ino);
  if (!location) return std::unexpected(posix(kErrnoNotSupported));
  auto handle = ll.data()->writeable(location->org, location->repo);
  if (!handle) return std::unexpected(FsError(std::move(handle.error())));
  // "org" and "repo" still show up in later reads, since they come from the inode and not from the
  // service.
  auto cleared = handle->client()->clear_xattrs(location->path);
  if (!cleared) return std::unexpected(posix_of(cleared.error()));
  return *cleared;
}

}  // namespace tulv::sync
