#pragma once

// What the host hands `TulvLL` beside the core options: the spawner of its long-lived tasks,
// the path layer's kernel-cache invalidator and the realtime watchers of the synchronisation
// layer. Plain values holding shared handles; copy freely.

#include <memory>

#include "data/core_options.h"
#include "inode/kernel_cache_invalidator.h"
#include "inode/realtime_watchers.h"

namespace tulv::inode {

struct RuntimeOptions {
  // Without the binding's own, tasks start on detached threads.
  data::TaskSpawner task_spawner = data::detached_thread_spawner();
  // None: nobody is told of invalidations.
  std::shared_ptr<KernelCacheInvalidator> invalidator;
  // None: the watchers are not started.
  std::shared_ptr<RealtimeWatchers> realtime = std::make_shared<NoRealtimeWatchers>();
};

}  // namespace tulv::inode
