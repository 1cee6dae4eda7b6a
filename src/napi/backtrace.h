#pragma once

// Backtraces for the crash report and the panic report: unwinding a thread from a saved register
// state and resolving each frame to its function and source line, both through libdw (elfutils)
// against this process's own memory and loaded modules. libdw rather than an unwinder that also
// exports the C++ unwinding ABI: under deep binding such a library would take over the
// exception unwinding of the addon's own code.
//
// Thread-safety: `unwind` reads the stack of the thread whose registers it is given, which must
// stay frozen (blocked, or the caller itself below the point the registers were taken) until it
// returns. It allocates, so it must not run in a signal handler.

#include <ucontext.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tulv::napi {

// Registers in DWARF numbering for x86-64: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8 to r15,
// then the instruction pointer (16).
struct UnwindStart {
  std::array<std::uint64_t, 17> regs{};
};

UnwindStart unwind_start_from(const ucontext_t& context);

struct Frame {
  std::uint64_t pc = 0;
  // The frame was interrupted at `pc` (the innermost one) rather than calling out from just
  // before it; decides whether `pc` or `pc - 1` lies in the right line.
  bool activation = false;
  std::string function;  // demangled; empty when unknown
  std::string module;    // the file of the loaded module
  std::string file;      // source file; empty when unknown
  int line = 0;
};

// The frames from `start` outwards, innermost first, at most `max_frames`, resolved.
std::vector<Frame> unwind(const UnwindStart& start, std::size_t max_frames = 256);

// The printed form: a rule with "BACKTRACE" centred in 80 heavy box-drawing characters, then
// one entry per frame numbered from the innermost with its function ("<unknown>" when none) and
// a line "    at file:line" where known. Frames of the C runtime's thread start-up and of the
// standard libraries are hidden, each run of them summarised in one line, unless `show_hidden`.
// An empty trace reads "<empty backtrace>".
std::string format_backtrace(const std::vector<Frame>& frames, bool colour, bool show_hidden);

// Whether the printer shows the frames it hides by default: when TULV_BACKTRACE is "full". Read
// at each print, as the colour settings are.
bool backtrace_shows_hidden();

// Whether the printer colours: never when NO_COLOR holds valid UTF-8 text, always when
// FORCE_COLOR does, otherwise when standard error is a terminal.
bool backtrace_colour();

// Writes all of `text` to standard error, retrying short writes; errors are ignored.
void write_stderr(std::string_view text);

}  // namespace tulv::napi
