/*
 * Assembles the path layer around one `PinnedDirs`, shared by the invalidation hook and the
 * `TulvFs`, so that an inode reported dropped loses the very pin a walk made.
 */
#include "path/tulv_fs.h"

namespace tulv::path {

std::expected<std::shared_ptr<TulvFs>, PathError> TulvFs::create(data::CoreOptions options,
                                                                 inode::RuntimeOptions runtime,
                                                                 inode::TulvLL::Env env) {
  auto pinned = std::make_shared<PinnedDirs>();
  // Replaces any invalidator the caller set, and must precede the move of `runtime` below.
  runtime.invalidator = std::make_shared<PinHook>(pinned);
  auto ll = inode::TulvLL::new_with_runtime_options(std::move(options), std::move(runtime),
                                                    std::move(env));
  if (!ll) return std::unexpected(PathError(std::move(ll.error())));
  // Made while `*ll` still holds the handle: the return moves it away.
  auto ops = std::make_shared<LlInodeOps>(*ll);
  return std::make_shared<TulvFs>(std::move(*ll), std::move(pinned), std::move(ops));
}

// `ops` must not be null, as the body calls it; `ll` is only stored.
TulvFs::TulvFs(std::shared_ptr<inode::TulvLL> ll, std::shared_ptr<PinnedDirs> pinned,
               std::shared_ptr<InodeOps> ops)
    : pinned_(std::move(pinned)), ops_(std::move(ops)), ll_(std::move(ll)) {
  // Taken once the operations are in place: members are made in declaration order.
  root_ = ops_->root();
}

}  // namespace tulv::path
