#include "storage/wal_error.h"

#include <fmt/format.h>

namespace tulv::storage {

FsError WalError::into_fs_error() const {
  if (const FsError* e = backend()) return *e;
  return FsError(*fault());
}

std::string WalError::to_string() const {
  if (const FsError* e = backend()) return e->to_string();
  return fault()->to_string();
}

std::string WalError::debug_string() const {
  if (const FsError* e = backend()) return fmt::format("Backend({})", e->debug_string());
  return fmt::format("Fault({})", fault()->debug_string());
}

}  // namespace tulv::storage
