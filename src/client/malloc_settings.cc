#include "client/malloc_settings.h"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace tulv::client {

bool host_chose_malloc_thresholds(const char* trim_variable, const char* mmap_variable,
                                  const char* tunables) {
  if (trim_variable != nullptr || mmap_variable != nullptr) return true;
  if (tunables == nullptr) return false;
  // "name=value" pairs separated by ':'; only a name in a pair's place counts.
  std::string_view rest(tunables);
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view pair = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::string_view name = pair.substr(0, pair.find('='));
    if (name == "glibc.malloc.trim_threshold" || name == "glibc.malloc.mmap_threshold") {
      return true;
    }
  }
  return false;
}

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
