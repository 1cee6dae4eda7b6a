// Directories, names and links: placeholders until their operations land.

#include "inode/tulv_ll.h"

namespace tulv::inode {

namespace {
// Each namespace operation here returns the one internal error that `not_yet` builds; the
// parameters are unnamed and unread, so a call changes no inode record and asks the service for
// nothing.
FsError not_yet() { return FsError::internal("namespace operations are not available"); }
}  // namespace

std::expected<LookupReply, FsError> TulvLL::mkdir(const InodeRef&, std::string_view,
                                                  std::uint32_t) {
  return std::unexpected(not_yet());
}
// A default-constructed `std::expected<void, FsError>` means success, so the error has to be
// wrapped in `std::unexpected` for the caller to see a refusal.
std::expected<void, FsError> TulvLL::rmdir(const InodeRef&, std::string_view) {
  return std::unexpected(not_yet());
}
std::expected<void, FsError> TulvLL::unlink(const InodeRef&, std::string_view) {
  return std::unexpected(not_yet());
}
std::expected<void, FsError> TulvLL::rename(const InodeRef&, std::string_view, const InodeRef&,
                                            std::string_view) {
  return std::unexpected(not_yet());
}
std::expected<LookupReply, FsError> TulvLL::symlink(const InodeRef&, std::string_view,
                                                    std::string_view) {
  return std::unexpected(not_yet());
}
std::expected<std::string, FsError> TulvLL::readlink(const InodeRef&) {
  return std::unexpected(not_yet());
}

}  // namespace tulv::inode
