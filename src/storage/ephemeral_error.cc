/*
 * Renders the error as text or an `FsError`; each method asks `heap()` first, and null there means
 * the wrong-node-kind case.
 */
#include "storage/ephemeral_error.h"

#include <fmt/format.h>

namespace tulv::storage {

std::string EphemeralHeapError::to_string() const {
  if (const IoError* io = heap()) return io->to_string();
  return kWrongNodeKindText;
}

std::string EphemeralHeapError::debug_string() const {
  if (const IoError* io = heap()) return fmt::format("Heap({})", io->debug_string());
  return "WrongNodeKind";
}

FsError EphemeralHeapError::into_ll_error(std::source_location where) const {
  if (const IoError* io = heap()) return FsError(util::Fault::system(io->to_string()));
  // The default `where` is evaluated at the call site, so it is the caller's position, not this
  // line.
  return FsError(util::Fault::internal(kWrongNodeKindText, where));
}

}  // namespace tulv::storage
