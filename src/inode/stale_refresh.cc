// What a write rejected by the service as stale leaves behind.

#include "inode/tulv_ll.h"

namespace tulv::inode {

bool is_stale_write_error(const data::DataError&) { return false; }

FsError TulvLL::refresh_after_stale_write(const std::string&, const std::string&,
                                          data::DataError write_error) {
  return FsError(std::move(write_error));
}

}  // namespace tulv::inode
