#include "util/alt_signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace tulv::util {

namespace {

// The stack this module mapped for the thread. Its destructor runs at thread exit, when no
// handler can be running on the stack any more.
struct OwnedAltStack {
  void* mapping = nullptr;
  std::size_t mapped = 0;

  ~OwnedAltStack() {
    if (mapping == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // The kernel must stop pointing at the memory before it is unmapped: a signal between the two
    // would otherwise run on freed pages.
    if (sigaltstack(&off, nullptr) == 0) munmap(mapping, mapped);
  }
};

thread_local OwnedAltStack tl_stack;

}  // namespace

bool has_alt_signal_stack() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

void ensure_alt_signal_stack() {
  if (tl_stack.mapping != nullptr || has_alt_signal_stack()) return;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Never below what the C library says a handler needs on this machine.
  const long minimum = sysconf(_SC_SIGSTKSZ);
  std::size_t usable = std::max<std::size_t>(kAltSignalStackBytes, minimum > 0 ? minimum : 0);
  usable = (usable + page - 1) / page * page;
  const std::size_t mapped = usable + page;
  void* mapping =
      mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  // The lowest page is a guard: a handler that overflows the alternate stack faults there instead
  // of writing over whatever lies below.
  mprotect(mapping, page, PROT_NONE);
  stack_t st{};
  st.ss_sp = static_cast<char*>(mapping) + page;
  st.ss_size = usable;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(mapping, mapped);
    return;
  }
  tl_stack.mapping = mapping;
  tl_stack.mapped = mapped;
}

}  // namespace tulv::util
