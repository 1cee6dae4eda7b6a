#pragma once

// Starts a thread that nobody joins, created detached. A `std::thread` detached after its start
// is joinable for a moment: a process that exits in that moment (a pool worker or a closing cache
// starting one as the last reference goes) leaves a joinable thread behind, which the thread
// checkers report as leaked.

#include <functional>
#include <string>

namespace tulv::util {

// Runs `body` on a new detached thread. False, with `body` not run, when no thread could be
// started (out of threads or memory); `error` then says why.
bool start_detached_thread(std::move_only_function<void()> body, std::string* error = nullptr);

}  // namespace tulv::util
