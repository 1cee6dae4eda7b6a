#pragma once

// The process's report of a panic: a fault in our own code that ends a task instead of a result
// (an exception that leaves a pool task or a method body). Below the binding no layer can print
// the report itself, so the binding installs its printer here at load, and the places that catch
// such a fault call `report_panic` before they turn it into a value.
//
// Thread-safety: `report_panic` may run on any thread at any time; the hook is set once, before
// the threads that could panic exist, and read without a lock.

#include <string_view>

namespace tulv::util {

// `message` is the fault's text; `location` is its source location as file:line:column, or
// "<unknown>" when the fault does not carry one.
using PanicHook = void (*)(std::string_view message, std::string_view location);

// Installs `hook` for the whole process; null removes it. Without a hook a panic is not printed.
void set_panic_hook(PanicHook hook);

void report_panic(std::string_view message, std::string_view location);

// The location text of a panic with no location of its own.
inline constexpr std::string_view kUnknownLocation = "<unknown>";

}  // namespace tulv::util
