#include "napi/background_runtime.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "client/malloc_settings.h"
#include "storage/temp_path.h"
#include "util/sleep.h"

namespace tulv::napi {

namespace {
std::atomic<bool> g_built{false};
}  // namespace

const std::expected<std::shared_ptr<util::ThreadPool>, std::string>& init_background_runtime() {
  // Built under the static's own once-only initialisation; never destroyed, since tasks may
  // still run on it while the process exits.
  static const auto* cell = new std::expected<std::shared_ptr<util::ThreadPool>, std::string>([] {
    try {
      util::ThreadPoolOptions options;
      options.name = kBackgroundThreadName;
      // Its tasks are long-lived (each repository's realtime watchers, a sweep, a give-back):
      // a task queued behind a cap would wait, unreported, for one of them to end, which may be
      // never. The pool therefore grows as long as the system gives it threads.
      options.max_threads = std::numeric_limits<std::size_t>::max();
      return std::expected<std::shared_ptr<util::ThreadPool>, std::string>(
          std::make_shared<util::ThreadPool>(std::move(options)));
    } catch (...) {
      return std::expected<std::shared_ptr<util::ThreadPool>, std::string>(
          std::unexpected(util::ThreadPool::describe_exception(std::current_exception())));
    }
  }());
  g_built.store(true, std::memory_order_release);
  return *cell;
}

std::shared_ptr<util::ThreadPool> built_background_runtime() {
  if (!g_built.load(std::memory_order_acquire)) return nullptr;
  const auto& runtime = init_background_runtime();
  return runtime ? *runtime : nullptr;
}

void give_back_memory_soon() {
  // One give-back covers every instance dropped in the meantime.
  static std::atomic<bool> pending{false};
  auto pool = built_background_runtime();
  if (!pool || pending.exchange(true)) return;
  const bool queued = pool->spawn(
      [stop = pool->stop_token()] {
        // By then the dropped core's background tasks and caches have let go of their memory.
        const bool waited = util::sleep_for(kGiveBackDelay, stop) == util::SleepResult::Elapsed;
        pending.store(false);
        if (waited) client::give_back_free_memory();
      },
      log::TaskSpan::None);
  if (!queued) pending.store(false);
}

data::TaskSpawner background_spawner(std::shared_ptr<util::ThreadPool> pool) {
  return [pool = std::move(pool)](data::SpawnTask task) -> data::SpawnResult {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The spawner has already put the task in the span it chose; the pool adds none.
    const bool queued = pool->spawn(
        [task = std::move(task), finished]() mutable {
          struct MarkFinished {
            std::atomic<bool>& flag;
            ~MarkFinished() { flag.store(true, std::memory_order_release); }
          } mark{*finished};
          task();
          task = nullptr;
        },
        log::TaskSpan::None);
    if (!queued) return std::unexpected(data::SpawnError{"the background task runtime stopped"});
    return data::SpawnedTask(std::move(finished));
  };
}

std::expected<data::RuntimeOptions, JsError> background_runtime_options() {
  data::RuntimeOptions options;
  const auto& runtime = init_background_runtime();
  if (!runtime) {
    return std::unexpected(JsError::generic(
        fmt::format("failed to create the background task runtime: {}", runtime.error())));
  }
  // Once per process, off the constructor's thread: the temporary folders that processes which
  // ended without dropping their instances (a signal, a crash) left behind.
  static std::once_flag swept;
  std::call_once(swept, [&] {
    (void)(*runtime)->spawn([] { (void)storage::remove_orphaned_temp_folders(); },
                            log::TaskSpan::None);
  });
  options.task_spawner = background_spawner(*runtime);
  return options;
}

}  // namespace tulv::napi
