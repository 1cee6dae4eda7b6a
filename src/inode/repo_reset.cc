// The reset of a repository's local view.

#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {
FsError not_yet() { return FsError::internal("reset of repository state is not available"); }
}  // namespace

std::expected<void, FsError> TulvLL::reset_repo_state(const std::string&, const std::string&,
                                                      ResetKind) {
  return std::unexpected(not_yet());
}

std::expected<void, FsError> TulvLL::reset_repo_state_to_tree(const std::string&,
                                                              const std::string&,
                                                              const client::TreeId&, ResetKind) {
  return std::unexpected(not_yet());
}

std::expected<InodeRef, FsError> TulvLL::org_inode_by_name(std::string_view) {
  return std::unexpected(not_yet());
}

std::expected<std::vector<Ino>, FsError> TulvLL::repo_root_inodes(std::string_view,
                                                                  std::string_view) {
  return std::unexpected(not_yet());
}

std::vector<StaleDescendant> TulvLL::collect_stale_descendants(std::span<const Ino>) const {
  return {};
}

void TulvLL::evict_stale_descendants(std::span<const StaleDescendant>) {}

}  // namespace tulv::inode
