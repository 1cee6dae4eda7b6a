#include "util/alt_signal_stack.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace tulv::util {
namespace {

stack_t current_alt_stack() {
  stack_t st{};
  sigaltstack(nullptr, &st);
  return st;
}

TEST(AltSignalStack, ANewThreadGetsOneOfItsOwnOnce) {
  std::thread([] {
    // A sanitizer gives every thread a stack of its own before the thread's code runs; that one
    // is kept.
    const bool had = has_alt_signal_stack();
    const stack_t before = current_alt_stack();
    ensure_alt_signal_stack();
    ASSERT_TRUE(has_alt_signal_stack());
    const stack_t first = current_alt_stack();
    if (had) {
      EXPECT_EQ(first.ss_sp, before.ss_sp);
    } else {
      EXPECT_GE(first.ss_size, kAltSignalStackBytes);
    }
    ensure_alt_signal_stack();
    EXPECT_EQ(current_alt_stack().ss_sp, first.ss_sp);
    // The stack is usable: a handler's frame fits at its top.
    auto* top = static_cast<volatile char*>(first.ss_sp) + first.ss_size - 1;
    *top = 1;
  }).join();
}

TEST(AltSignalStack, AStackTheThreadAlreadyHasIsKept) {
  std::thread([] {
    std::vector<char> own(kAltSignalStackBytes);
    stack_t st{};
    st.ss_sp = own.data();
    st.ss_size = own.size();
    ASSERT_EQ(sigaltstack(&st, nullptr), 0);
    ensure_alt_signal_stack();
    EXPECT_EQ(current_alt_stack().ss_sp, own.data());
    // Switched off before `own` goes, which this module would not do for a stack it did not map.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }).join();
}

TEST(AltSignalStack, ManyThreadsComeAndGo) {
  // Each thread unmaps its stack as it ends; a sanitizer build sees any use after that.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([] {
        ensure_alt_signal_stack();
        EXPECT_TRUE(has_alt_signal_stack());
      });
    }
    for (auto& t : threads) t.join();
  }
}

TEST(AltSignalStack, AThreadThatCannotBeMadeForWantOfMemoryIsNone) {
  // Copying the work into the new thread's state is the allocation that fails.
  struct NoMemory {
    NoMemory() = default;
    NoMemory(const NoMemory&) { throw std::bad_alloc(); }
    void operator()() const {}
  };
  const NoMemory work;
  EXPECT_FALSE(start_thread(work).has_value());
}

}  // namespace
}  // namespace tulv::util
