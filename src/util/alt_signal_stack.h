#pragma once

// A per-thread alternate signal stack, so that a fatal signal caused by a stack overflow can still
// run its handler (the crash report) on the thread that overflowed. The kernel keeps one
// alternate stack per thread and a new thread starts without one, so every thread the module
// starts gives itself one.
//
// Thread-safety: acts on the calling thread only.
//
// Lifetime: the stack is mapped on the first call in a thread and unmapped when that thread
// exits, after it has been switched off; a stack the thread had before (the host's, a
// sanitizer's) is left in place and never freed here.

#include <optional>
#include <thread>
#include <utility>

namespace tulv::util {

// Usable bytes of each stack this module maps; one guard page below them is extra.
inline constexpr unsigned long kAltSignalStackBytes = 64 * 1024;

// Gives the calling thread an alternate signal stack unless it already has one. Failures (no
// memory) leave the thread as it was: its overflows then go unreported, nothing else changes.
void ensure_alt_signal_stack();

// Whether the calling thread has an alternate signal stack, whoever installed it.
bool has_alt_signal_stack();

// Starts `fn` on a new thread that first gives itself an alternate signal stack. None when the
// system has no thread to spare, or no memory for one: the caller then does the work itself or
// goes without.
template <class F>
std::optional<std::thread> start_thread(F&& fn) {
  try {
    return std::thread([fn = std::forward<F>(fn)]() mutable {
      ensure_alt_signal_stack();
      fn();
    });
  } catch (...) {
    // `system_error` (no thread) or `bad_alloc` (no memory for its state or for `fn`'s copy).
    return std::nullopt;
  }
}

}  // namespace tulv::util
