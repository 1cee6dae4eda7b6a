/*
 * Turns a saved register set into named frames and prints them. unwind opens a libdwfl session on
 * the running process, feeds it registers and stack words through the self_ callbacks, gathers
 * program counters with collect_frame and has resolve name each one. The names are copied before
 * the session closes, so format_backtrace works on plain data later. If the session cannot be set
 * up, the list is empty.
 */
#include "napi/backtrace.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tulv::napi {

namespace {

// The unwinder's view of this process: one thread, whose registers are `start`, and memory read
// with process_vm_readv, which answers a bad address with an error instead of a fault.
struct SelfState {
  const UnwindStart* start;
  pid_t tid;
};

// libdwfl calls this until it returns 0. The first call sees a null slot and answers with the one
// thread; filling the slot makes the second call end the listing.
pid_t self_next_thread(Dwfl*, void* arg, void** thread_argp) {
  if (*thread_argp != nullptr) return 0;
  *thread_argp = arg;
  return static_cast<SelfState*>(arg)->tid;
}

bool self_get_thread(Dwfl*, pid_t tid, void* arg, void** thread_argp) {
  if (tid != static_cast<SelfState*>(arg)->tid) return false;
  *thread_argp = arg;
  return true;
}

bool self_memory_read(Dwfl*, Dwarf_Addr addr, Dwarf_Word* result, void*) {
  Dwarf_Word value = 0;
  iovec local{&value, sizeof value};
  iovec remote{reinterpret_cast<void*>(addr), sizeof value};
  // Only a full 8-byte read counts; otherwise the result stays untouched and the unwinder sees an
  // error.
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof value)) {
    return false;
  }
  *result = value;
  return true;
}

bool self_set_initial_registers(Dwfl_Thread* thread, void* arg) {
  const auto& regs = static_cast<SelfState*>(arg)->start->regs;
  Dwarf_Word words[17];
  for (std::size_t i = 0; i < regs.size(); ++i) words[i] = regs[i];
  // The array index is the DWARF register number, so all 17 go over in one call starting at 0.
  return dwfl_thread_state_registers(thread, 0, 17, words);
}

// The two null entries are the detach hooks: the state lives in unwind and needs no release.
const Dwfl_Thread_Callbacks kSelfCallbacks = {
    self_next_thread,           self_get_thread, self_memory_read,
    self_set_initial_registers, nullptr,         nullptr,
};

char* g_debuginfo_path = nullptr;

const Dwfl_Callbacks kProcCallbacks = {
    dwfl_linux_proc_find_elf,
    dwfl_standard_find_debuginfo,
    nullptr,
    &g_debuginfo_path,
};

struct DwflCloser {
  void operator()(Dwfl* d) const { dwfl_end(d); }
};

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  if (status == 0 && out) return out.get();
  return name;
}

struct Collect {
  std::vector<Frame>* frames;
  std::size_t max;
};

int collect_frame(Dwfl_Frame* state, void* arg) {
  auto* c = static_cast<Collect*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  // Aborting keeps what was pushed. A zero pc ends the chain, and with max 256 the 256th push ends
  // the walk.
  if (!dwfl_frame_pc(state, &pc, &activation) || pc == 0) return DWARF_CB_ABORT;
  c->frames->push_back(Frame{pc, activation, {}, {}, {}, 0});
  return c->frames->size() >= c->max ? DWARF_CB_ABORT : DWARF_CB_OK;
}

void resolve(Dwfl* dwfl, Frame& f) {
  // A caller's pc is its return address, which may already belong to the next line or function.
  // After a 5-byte call at 0x1000 it is 0x1005, while 0x1004 still lies inside the call.
  Dwarf_Addr lookup = f.activation ? f.pc : f.pc - 1;
  Dwfl_Module* mod = dwfl_addrmodule(dwfl, lookup);
  if (mod == nullptr) return;
  const char* mod_name =
      dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (mod_name != nullptr) f.module = mod_name;
  GElf_Off offset = 0;
  GElf_Sym sym;
  if (const char* name =
          dwfl_module_addrinfo(mod, lookup, &offset, &sym, nullptr, nullptr, nullptr)) {
    f.function = demangle(name);
  }
  if (Dwfl_Line* line = dwfl_module_getsrc(mod, lookup)) {
    int lineno = 0;
    if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
      f.file = file;
      f.line = lineno;
    }
  }
}

// Frames of the C runtime, the standard libraries and the reporting itself say nothing about
// the fault.
bool hidden(const Frame& f) {
  if (f.file.ends_with("napi/crash_report.cc") || f.file.ends_with("napi/backtrace.cc")) {
    return true;
  }
  // Only the file name counts: /usr/lib/libc.so.6 is compared as libc.so.6.
  std::string_view m = f.module;
  auto slash = m.rfind('/');
  if (slash != std::string_view::npos) m.remove_prefix(slash + 1);
  return m.starts_with("libc.so") || m.starts_with("libstdc++.so") ||
         m.starts_with("libgcc_s.so") || f.function == "_start";
}

}  // namespace

UnwindStart unwind_start_from(const ucontext_t& context) {
  // The saved context has its own register order, so each is picked by name; a swapped pair would
  // give wrong caller frames.
  const auto& g = context.uc_mcontext.gregs;
  UnwindStart s;
  s.regs = {static_cast<std::uint64_t>(g[REG_RAX]), static_cast<std::uint64_t>(g[REG_RDX]),
            static_cast<std::uint64_t>(g[REG_RCX]), static_cast<std::uint64_t>(g[REG_RBX]),
            static_cast<std::uint64_t>(g[REG_RSI]), static_cast<std::uint64_t>(g[REG_RDI]),
            static_cast<std::uint64_t>(g[REG_RBP]), static_cast<std::uint64_t>(g[REG_RSP]),
            static_cast<std::uint64_t>(g[REG_R8]),  static_cast<std::uint64_t>(g[REG_R9]),
            static_cast<std::uint64_t>(g[REG_R10]), static_cast<std::uint64_t>(g[REG_R11]),
            static_cast<std::uint64_t>(g[REG_R12]), static_cast<std::uint64_t>(g[REG_R13]),
            static_cast<std::uint64_t>(g[REG_R14]), static_cast<std::uint64_t>(g[REG_R15]),
            static_cast<std::uint64_t>(g[REG_RIP])};
  return s;
}

std::vector<Frame> unwind(const UnwindStart& start, std::size_t max_frames) {
  std::vector<Frame> frames;
  std::unique_ptr<Dwfl, DwflCloser> dwfl(dwfl_begin(&kProcCallbacks));
  if (!dwfl) return frames;
  // Modules are read from the process's memory map; the report must end before addresses are
  // looked up.
  if (dwfl_linux_proc_report(dwfl.get(), getpid()) != 0 ||
      dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0) {
    return frames;
  }
  // The id only has to match between the callbacks: registers come from `start`, so the frames may
  // belong to another, frozen thread.
  SelfState self{&start, static_cast<pid_t>(gettid())};
  if (dwfl_attach_state(dwfl.get(), nullptr, getpid(), &kSelfCallbacks, &self)) {
    Collect c{&frames, max_frames};
    dwfl_getthread_frames(dwfl.get(), self.tid, collect_frame, &c);
  }
  // If nothing could be walked, the starting address alone still names the place.
  if (frames.empty()) frames.push_back(Frame{start.regs[16], true, {}, {}, {}, 0});
  for (auto& f : frames) resolve(dwfl.get(), f);
  return frames;
}

std::string format_backtrace(const std::vector<Frame>& frames, bool colour, bool show_hidden) {
  auto paint = [colour](std::string_view code, std::string_view text) {
    return colour ? fmt::format("\x1b[{}m{}\x1b[0m", code, text) : std::string(text);
  };
  constexpr std::string_view kHeavy = "\u2501";
  constexpr std::string_view kWord = " BACKTRACE ";
  constexpr std::size_t kWidth = 80;
  // The word takes 11 columns, leaving 34 on the left and 35 on the right; each bar is three bytes
  // in UTF-8, so the loops count columns.
  std::size_t left = (kWidth - kWord.size()) / 2;
  std::size_t right = kWidth - kWord.size() - left;
  std::string rule;
  for (std::size_t i = 0; i < left; ++i) rule += kHeavy;
  rule += kWord;
  for (std::size_t i = 0; i < right; ++i) rule += kHeavy;
  std::string out = rule + "\n";
  if (frames.empty()) return out + "<empty backtrace>\n";

  std::size_t hidden_run = 0;
  auto flush_hidden = [&] {
    if (hidden_run == 0) return;
    out += paint("36", fmt::format("{:>6}\u22ee {} frame{} hidden \u22ee", "", hidden_run,
                                   hidden_run == 1 ? "" : "s"));
    out += "\n";
    hidden_run = 0;
  };
  // Entries keep their position in the full list: with 0 to 2 hidden, the next one printed is 3.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (!show_hidden && hidden(f)) {
      ++hidden_run;
      continue;
    }
    flush_hidden();
    std::string name = f.function.empty() ? "<unknown>" : f.function;
    out += fmt::format("{:>4}: {}", i, paint("32", name));
    if (f.function.empty() && !f.module.empty()) {
      out += paint("2", fmt::format(" ({} +{:#x})", f.module, f.pc));
    }
    out += "\n";
    if (!f.file.empty()) {
      out += fmt::format("    at {}\n", paint("35", fmt::format("{}:{}", f.file, f.line)));
    }
  }
  flush_hidden();
  return out;
}

bool backtrace_shows_hidden() {
  const char* v = std::getenv("TULV_BACKTRACE");
  return v != nullptr && std::string_view(v) == "full";
}

bool backtrace_colour() {
  auto valid_utf8 = [](const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
      // n is how many continuation bytes must follow: 0xc3 >> 5 is 6, so one. A string cut short
      // fails at its terminating zero, so the scan stays inside it.
      int n = *p < 0x80 ? 0 : (*p >> 5) == 6 ? 1 : (*p >> 4) == 14 ? 2 : (*p >> 3) == 30 ? 3 : -1;
      if (n < 0) return false;
      ++p;
      for (int i = 0; i < n; ++i, ++p) {
        if ((*p & 0xc0) != 0x80) return false;
      }
    }
    return true;
  };
  if (const char* v = std::getenv("NO_COLOR"); v && valid_utf8(v)) return false;
  if (const char* v = std::getenv("FORCE_COLOR"); v && valid_utf8(v)) return true;
  return isatty(STDERR_FILENO) == 1;
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero or another error ends the loop, which could otherwise spin forever.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tulv::napi
