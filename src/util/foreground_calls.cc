/*
 * Keeps one process-wide count, which a newly made token raises once and lowers once, when started
 * or destroyed.
 */
#include "util/foreground_calls.h"

#include <atomic>

namespace tulv::util {
namespace {

constinit std::atomic<std::size_t> g_queued{0};

}  // namespace

QueuedForegroundCall::QueuedForegroundCall() { g_queued.fetch_add(1, std::memory_order_relaxed); }

void QueuedForegroundCall::started() {
  // Clearing the flag makes the destructor subtract nothing after an explicit start.
  if (std::exchange(counted_, false)) g_queued.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t QueuedForegroundCall::queued() { return g_queued.load(std::memory_order_relaxed); }

}  // namespace tulv::util
