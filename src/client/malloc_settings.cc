/*
 * Tunes glibc malloc through mallopt, leaving alone what the environment already sets. The setters
 * read the variables and hand them to predicates that take plain strings, so the decision itself
 * does not depend on the process environment. A choice of either threshold leaves both untouched;
 * the arena count is decided separately.
 */
#include "client/malloc_settings.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <thread>

namespace tulv::client {

namespace {

// Whether `tunables` ("name=value" pairs separated by ':') names one of `names` in a pair's place.
bool tunables_name(const char* tunables, std::initializer_list<std::string_view> names) {
  if (tunables == nullptr) return false;
  std::string_view rest(tunables);
  while (!rest.empty()) {
    // "a=1:b=2" gives the pair "a=1" and leaves "b=2"; without a colon the pair is all that
    // remains and the loop ends.
    std::size_t colon = rest.find(':');
    std::string_view pair = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::string_view name = pair.substr(0, pair.find('='));
    for (std::string_view n : names) {
      if (name == n) return true;
    }
  }
  return false;
}

}  // namespace

bool host_chose_malloc_thresholds(const char* trim_variable, const char* mmap_variable,
                                  const char* tunables) {
  if (trim_variable != nullptr || mmap_variable != nullptr) return true;
  return tunables_name(tunables, {"glibc.malloc.trim_threshold", "glibc.malloc.mmap_threshold"});
}

// hardware_concurrency returns 0 when the count is unknown, so 0 and 1 both give 2, while 8 gives
// 8.
std::size_t arena_bound(unsigned cores) { return std::max<std::size_t>(2, cores); }

bool host_chose_arena_max(const char* arena_variable, const char* tunables) {
  if (arena_variable != nullptr) return true;
  return tunables_name(tunables, {"glibc.malloc.arena_max"});
}

void bound_malloc_arenas() {
  if (host_chose_arena_max(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"))) {
    return;
  }
  ::mallopt(M_ARENA_MAX, static_cast<int>(arena_bound(std::thread::hardware_concurrency())));
}

void give_back_free_memory() { ::malloc_trim(0); }

// Setting either threshold through mallopt also switches off glibc's dynamic adjustment, so both
// are set together.
void keep_call_buffers_for_reuse() {
  if (host_chose_malloc_thresholds(std::getenv("MALLOC_TRIM_THRESHOLD_"),
                                   std::getenv("MALLOC_MMAP_THRESHOLD_"),
                                   std::getenv("GLIBC_TUNABLES"))) {
    return;
  }
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMallocMmapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMallocTrimThreshold));
}

}  // namespace tulv::client
