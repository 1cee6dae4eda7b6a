#include "path/pinned_dirs.h"

namespace tulv::path {

bool PinnedDirs::pin(inode::InodeRef ref) {
  const inode::Ino ino = ref.ino();
  // Every warm walk meets directories pinned already: they need no second holder, so `ref` is
  // let go here, unlocked, with no holder made for it.
  if (pins_.contains(ino)) return false;
  auto held = std::make_shared<inode::InodeRef>(std::move(ref));
  // A losing `held` is the only owner left once the map lets go of it: released here, unlocked.
  return pins_.insert_if_absent(ino, std::move(held)).second;
}

bool PinnedDirs::unpin(inode::Ino ino) {
  std::optional<std::shared_ptr<inode::InodeRef>> taken = pins_.take(ino);
  return taken.has_value();
}

}  // namespace tulv::path
