// Rendering the text of a three-sided conflict of a 1 MiB file against a plain copy of the same
// file's bytes. Each side edits its own scattered lines (merged without markers) and all three
// collide on a few lines (written as conflict regions), so the whole file is diffed and merged.
// Prints the throughput ratio of rendering over copying.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "inode/conflict_text.h"

namespace tulv::inode {
namespace {

constexpr std::size_t kFileSize = 1 << 20;
// Every side edits one line in this many; all sides edit every line that is a multiple of
// kCollideEvery, each differently.
constexpr std::size_t kEditEvery = 50;
constexpr std::size_t kCollideEvery = 5000;

struct Conflict {
  std::vector<std::string> sides;
  std::vector<std::string> bases;
};

const Conflict& conflict() {
  static const Conflict kConflict = [] {
    std::vector<std::string> base_lines;
    std::size_t size = 0;
    while (size < kFileSize) {
      base_lines.push_back(fmt::format("    value_{:06} = compute(value_{:06}, {});\n",
                                       base_lines.size(), base_lines.size() / 2,
                                       base_lines.size() % 97));
      size += base_lines.back().size();
    }
    Conflict c;
    std::string base;
    for (const auto& line : base_lines) base += line;
    c.bases = {base, base};
    for (std::size_t side = 0; side < 3; ++side) {
      std::string text;
      for (std::size_t k = 0; k < base_lines.size(); ++k) {
        bool edited = k % kCollideEvery == 0 || k % kEditEvery == side * (kEditEvery / 3) + 1;
        text +=
            edited ? fmt::format("    // side {} rewrote line {}\n", side + 1, k) : base_lines[k];
      }
      c.sides.push_back(std::move(text));
    }
    return c;
  }();
  return kConflict;
}

void BM_RenderConflict(benchmark::State& state) {
  const Conflict& c = conflict();
  for (auto _ : state) {
    auto text = render_conflict_text(c.sides, c.bases);
    if (!text) {
      state.SkipWithError(text.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bases[0].size()));
}

void BM_PlainCopy(benchmark::State& state) {
  const Conflict& c = conflict();
  for (auto _ : state) {
    std::string copy = c.bases[0];
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bases[0].size()));
}

// One time unit for both: the reporter divides the figures as each run reports them.
BENCHMARK(BM_RenderConflict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tulv::inode

int main(int argc, char** argv) {
  tulv::bench::RatioReporter reporter;
  if (!tulv::bench::run_benchmarks(&argc, argv, reporter)) return EXIT_FAILURE;
  reporter.print_ratio("BM_RenderConflict", "BM_PlainCopy");
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
