/*
 * Checks how the client decides whether the host has already set malloc's thresholds or arena
 * count, and the bound it computes for arenas. The decisions take the settings as plain arguments,
 * with null for an absent one, so the tests need not touch the process environment.
 */
#include "client/malloc_settings.h"

#include <gtest/gtest.h>

namespace tulv::client {
namespace {

TEST(MallocSettings, TheHostsOwnThresholdsAreKept) {
  struct Case {
    const char* trim;
    const char* mmap;
    const char* tunables;
    bool chosen;
  };
  // An empty trim value counts as a choice, but an empty tunables string does not, since it names
  // nothing. Tunables are split at colons and a name must match in full before its equals sign, so
  // a longer name, or the name standing as a value, is ignored.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false},
      {"", nullptr, nullptr, true},
      {nullptr, "131072", nullptr, true},
      {nullptr, nullptr, "", false},
      {nullptr, nullptr, "glibc.malloc.arena_max=2", false},
      {nullptr, nullptr, "glibc.malloc.trim_threshold=1", true},
      {nullptr, nullptr, "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=65536", true},
      {nullptr, nullptr, "glibc.malloc.trim_threshold_x=1", false},
      {nullptr, nullptr, "x=glibc.malloc.trim_threshold", false},
  };
  for (const Case& c : cases) {
    // An absent setting prints as a dash and an empty one as nothing, which tells the two apart in
    // a failure.
    EXPECT_EQ(host_chose_malloc_thresholds(c.trim, c.mmap, c.tunables), c.chosen)
        << (c.trim ? c.trim : "-") << " " << (c.mmap ? c.mmap : "-") << " "
        << (c.tunables ? c.tunables : "-");
  }
}

TEST(MallocSettings, TheHostsOwnArenaCountIsKept) {
  EXPECT_FALSE(host_chose_arena_max(nullptr, nullptr));
  EXPECT_TRUE(host_chose_arena_max("", nullptr));
  EXPECT_TRUE(
      host_chose_arena_max(nullptr, "glibc.malloc.trim_threshold=1:glibc.malloc.arena_max=4"));
  EXPECT_FALSE(host_chose_arena_max(nullptr, "glibc.malloc.trim_threshold=1"));
  EXPECT_FALSE(host_chose_arena_max(nullptr, "x=glibc.malloc.arena_max"));
  // Results never drop below two here, even for an input of 0 or 1; 8 passes through.
  EXPECT_EQ(arena_bound(0), 2u);
  EXPECT_EQ(arena_bound(1), 2u);
  EXPECT_EQ(arena_bound(8), 8u);
}

}  // namespace
}  // namespace tulv::client
