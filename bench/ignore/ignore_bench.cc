// Cost of one ignore question on a path ten directories deep (d0/d1/.../d9/main.c), where the
// repository root and each of the ten directories has 200 rules of its own besides the
// built-in global rules, and nothing matches: every matcher is asked about the path and all of
// its parents, the worst case. The reference is the same question with the built-in rules
// alone. Prints ns per call for both and their ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data/default_ignore_rules.h"
#include "data/ignore/ignore_trackers.h"

namespace {

using tulv::data::IgnoreTrackers;

constexpr int kDepth = 10;
constexpr int kRulesPerDir = 200;

// A mix of the rule shapes real ignore files hold, none matching the asked path.
std::string dir_rules(std::mt19937& rng) {
  std::string text;
  auto n = [&](int k) { return std::to_string(std::uniform_int_distribution<int>(0, k)(rng)); };
  for (int i = 0; i < kRulesPerDir; ++i) {
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
        text += "*.ext" + n(999) + "\n";
        break;
      case 3:
      case 4:
        text += "generated_" + n(9999) + ".json\n";
        break;
      case 5:
        text += "/out" + n(99) + "/\n";
        break;
      case 6:
        text += "tmp[0-9]*" + n(99) + "\n";
        break;
      case 7:
        text += "**/cache" + n(99) + "/**\n";
        break;
      case 8:
        text += "docs/**/draft" + n(99) + ".md\n";
        break;
      default:
        text += "!keep" + n(999) + ".txt\n";
        break;
    }
  }
  return text;
}

struct Setup {
  IgnoreTrackers trackers;
  std::string path;

  explicit Setup(bool with_dir_rules)
      : trackers(IgnoreTrackers::load_global_rules(tulv::data::default_ignore_rules())) {
    std::mt19937 rng(42);
    std::map<std::string, std::string> files;
    std::string dir;
    std::vector<std::string> dirs = {""};
    for (int i = 0; i < kDepth; ++i) {
      dir += (dir.empty() ? "d" : "/d") + std::to_string(i);
      dirs.push_back(dir);
    }
    for (const auto& d : dirs) {
      if (with_dir_rules) files[d.empty() ? ".gitignore" : d + "/.gitignore"] = dir_rules(rng);
      trackers.probe_ignore_files(
          "org", "repo", d,
          [&](std::string_view, std::string_view,
              std::string_view p) -> std::expected<std::optional<std::string>, std::string> {
            const auto it = files.find(std::string(p));
            if (it == files.end()) return std::nullopt;
            return it->second;
          });
    }
    path = dir + "/main.c";
    if (trackers.is_ignored("org", "repo", path, false)) std::abort();
  }
};

void ask(benchmark::State& state, bool with_dir_rules) {
  Setup setup(with_dir_rules);
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup.trackers.is_ignored("org", "repo", setup.path, false));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IsIgnoredDeep200PerDir(benchmark::State& state) { ask(state, true); }
void BM_IsIgnoredDefaultRulesOnly(benchmark::State& state) { ask(state, false); }

BENCHMARK(BM_IsIgnoredDeep200PerDir);
BENCHMARK(BM_IsIgnoredDefaultRulesOnly);

// Prints as usual and keeps each benchmark's time per call.
class NsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      ns_[run.benchmark_name()] = run.real_accumulated_time * 1e9 / run.iterations;
    }
  }
  double ns(const std::string& name) const {
    const auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  NsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double deep = reporter.ns("BM_IsIgnoredDeep200PerDir");
  const double reference = reporter.ns("BM_IsIgnoredDefaultRulesOnly");
  if (deep > 0) std::printf("ns per call, 11 x 200 rules + built-in: %.0f\n", deep);
  if (reference > 0) std::printf("ns per call, built-in rules only: %.0f\n", reference);
  if (deep > 0 && reference > 0) {
    std::printf("ratio deep / built-in only = %.2f\n", deep / reference);
  }
  benchmark::Shutdown();
  return 0;
}
