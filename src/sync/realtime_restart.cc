#include "sync/realtime.h"

namespace tulv::sync {

std::expected<void, storage::FsError> restart_realtime_watcher(inode::TulvLL& ll,
                                                               const std::string& org,
                                                               const std::string& repo) {
  // A generation follows one change: after a switch the current change differs from the one
  // followed, so the start registers a new generation.
  return ll.start_realtime_watcher(org, repo);
}

}  // namespace tulv::sync
