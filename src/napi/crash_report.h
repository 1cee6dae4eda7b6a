#pragma once

// Crash reporting for the host process: a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGABRT, SIGSYS) writes a red header and the faulting thread's symbolised backtrace to standard
// error, then lets the signal take its normal course; and every panic (a fault that ends a pool
// task or a method body, or the process through `std::terminate`) first prints the panic report.
// Nothing here prevents or recovers a crash.
//
// The handler that was installed before ours (Node's, which turns WebAssembly out-of-bounds
// accesses into JavaScript exceptions) runs first; when it recovers the fault, nothing is
// reported. When it does not, it resets the signal to its default action; ours is put back at
// once, and a thread that faults while another one is reporting waits for that report to end the
// process, so the first report always comes out whole.
//
// The report is written by a thread started at installation: the faulting thread writes the
// header, hands over its registers and waits (at most 10 s) while that thread unwinds its
// stack, since unwinding and symbol lookup allocate and must not run inside a signal handler.

#include <string_view>

namespace tulv::napi {

// 40 bytes: line feed, bold red, "Fatal crash — backtrace:", reset, two line feeds.
inline constexpr std::string_view kCrashHeader =
    "\n\x1b[1;31mFatal crash \xe2\x80\x94 backtrace:\x1b[0m\n\n";

// Installs the signal handlers, the report thread and the panic hook, once per process; later
// calls do nothing. A failure ends the process with "failed to attach crash handler: ...".
void install_crash_reporting();

// Writes the panic report of a fault in our own code to standard error: "The application
// panicked (crashed).", the message, the location, and the calling thread's backtrace.
void print_panic_report(std::string_view message, std::string_view location);

// For tests: `hook` runs on the faulting thread right after the header is written, inside the
// signal handler, so it must be async-signal-safe. Null removes it.
void set_crash_report_started_hook(void (*hook)());

}  // namespace tulv::napi
