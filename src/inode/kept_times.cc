#include "inode/kept_times.h"

#include <algorithm>

namespace tulv::inode {

std::optional<VcsEntry> kept_content(const InodeBacking& backing) {
  if (const VcsEntry* entry = backing.vcs_entry()) return *entry;
  return std::nullopt;
}

KeptTimes kept_times_of(const InodeRecord& record) {
  return KeptTimes{record.attr.crtime, record.attr.mtime, kept_content(record.backing)};
}

EntryTimes rebuilt_times(const std::optional<KeptTimes>& kept,
                         const std::optional<VcsEntry>& content, WallTime first_seen,
                         WallTime now) {
  if (!kept) return EntryTimes{first_seen, first_seen};
  if (kept->content == content) return EntryTimes{kept->crtime, kept->mtime};
  return EntryTimes{kept->crtime, std::max(kept->mtime, now)};
}

}  // namespace tulv::inode
