/*
 * Turns whichever of the three kinds of error is held into the inode layer's error or into text,
 * testing for the backend error first, then the lost entry.
 */
#include "storage/wal_error.h"

#include <fmt/format.h>

namespace tulv::storage {

FsError WalError::into_fs_error() const {
  if (const FsError* e = backend()) return *e;
  if (const EntryGone* gone = entry_gone()) return FsError::Stale{gone->ino};
  // With the other two kinds ruled out, the fault pointer is not null.
  return FsError(*fault());
}

std::string WalError::to_string() const {
  if (const FsError* e = backend()) return e->to_string();
  if (const EntryGone* gone = entry_gone()) return FsError(FsError::Stale{gone->ino}).to_string();
  return fault()->to_string();
}

std::string WalError::debug_string() const {
  if (const FsError* e = backend()) return fmt::format("Backend({})", e->debug_string());
  if (const EntryGone* gone = entry_gone())
    return fmt::format("EntryGone {{ ino: {} }}", gone->ino);
  return fmt::format("Fault({})", fault()->debug_string());
}

}  // namespace tulv::storage
