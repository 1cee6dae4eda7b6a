#include "sync/realtime.h"
#include "sync/realtime_registry.h"

namespace tulv::sync {

std::expected<void, storage::FsError> restart_realtime_watcher(inode::TulvLL& ll,
                                                               const std::string& org,
                                                               const std::string& repo) {
  // The switch that asks for the restart has fetched its change already; the registration it
  // causes skips the fetch.
  RestartScope scope;
  return ll.start_realtime_watcher(org, repo, /*renew=*/true);
}

}  // namespace tulv::sync
