// Feeds arbitrary bytes to the strict JSON readers of the REST bodies. Every input must end in a
// record or an error with a path; whatever reads must render again without failing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/rest/date_time.h"
#include "client/rest/rest_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto repo = tulv::client::read_repo(body)) {
    (void)tulv::client::format_rfc3339_utc(repo->created_at);
    if (repo->upstream) (void)repo->upstream->dump();
  } else if (repo.error().path.empty()) {
    __builtin_trap();  // every failure names a path, "." at least
  }
  if (auto page = tulv::client::read_repo_page(body)) {
    for (const auto& repo : page->repos) (void)repo.tags.size();
  }
  if (auto error = tulv::client::read_error_response(body)) {
    std::string rendered = tulv::client::render_error_body(*error);
    // What we render is itself a body we must read back to the same record.
    auto again = tulv::client::read_error_response(rendered);
    if (!again || !(*again == *error)) __builtin_trap();
    (void)tulv::client::debug_string(error->error);
  }
  (void)tulv::client::parse_rfc3339(body);
  return 0;
}
