// What normalising a hostile path of many names allocates. This executable replaces the global
// allocation functions with counting ones, so it holds nothing else.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <expected>
#include <new>
#include <string>

#include "path/normalize.h"

namespace {

std::atomic<std::size_t> g_allocations{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tulv::path {
namespace {

// Names longer than any string keeps inline, so a name kept on its own costs an allocation.
const std::string kName = "a-name-longer-than-inline";

std::string path_of(std::size_t names, std::string_view piece) {
  std::string path;
  for (std::size_t i = 0; i < names; ++i) path.append("/").append(piece);
  return path;
}

template <typename F>
std::size_t allocations_of(F&& call) {
  const std::size_t before = g_allocations.load();
  call();
  return g_allocations.load() - before;
}

TEST(NormalizeAllocations, AHostilePathCostsNoAllocationPerName) {
  constexpr std::size_t kNames = 100'000;
  const std::string deep = path_of(kNames, kName);
  const std::string up_and_down = "/r" + path_of(kNames, kName + "/..");

  // The lenient text keeps every name, in one buffer.
  std::expected<std::string, PathError> text;
  EXPECT_LE(allocations_of([&] { text = normalize_lenient(deep); }), 2u);
  EXPECT_EQ(text, deep);
  EXPECT_LE(allocations_of([&] { text = normalize_lenient(up_and_down); }), 2u);
  EXPECT_EQ(text, "/r");

  // The strict list stops keeping names at the depth limit and only counts the rest.
  std::expected<ComponentList, PathError> names;
  const std::string past_limit = path_of(kMaxPathDepth + 1, kName);
  const std::size_t limited = allocations_of([&] { names = normalize_absolute(past_limit); });
  EXPECT_LE(allocations_of([&] { names = normalize_absolute(deep); }), limited);
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().to_string(), "invalid argument: path too deep: 100000 > 256 names");
}

}  // namespace
}  // namespace tulv::path
