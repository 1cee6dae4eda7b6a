/*
 * Holds the process-wide hook in an atomic; a report loads it once, so check and call see the same
 * pointer.
 */
#include "util/panic.h"

#include <atomic>

namespace tulv::util {

namespace {
std::atomic<PanicHook> g_hook{nullptr};
}  // namespace

void set_panic_hook(PanicHook hook) { g_hook.store(hook); }

void report_panic(std::string_view message, std::string_view location) {
  if (PanicHook hook = g_hook.load()) hook(message, location);
}

}  // namespace tulv::util
