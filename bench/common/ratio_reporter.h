#pragma once

// Console output as usual, plus each benchmark's figures kept by name so that a run can compare
// our code with the reference measured in the same process.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tulv::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      // Each run reports in its own display unit; kept in seconds so that a pair shown in
      // different units still compares.
      times_[run.benchmark_name()] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }

  // Colour and tabular counters as the command line asks; the library applies its flags only to
  // the reporter it makes itself.
  void set_output_options(OutputOptions options) { output_options_ = options; }

  // Real time per iteration in seconds; 0 when the benchmark did not run.
  double time(const std::string& name) const { return find(times_, name); }

  // Items per second; 0 when the benchmark did not run or counts no items.
  double rate(const std::string& name) const { return find(rates_, name); }

  // "throughput ratio ours/reference = x": the reference's real time per iteration over ours, so
  // above 1 means ours does the same work faster; nothing when either did not run.
  void print_ratio(const std::string& ours, const std::string& reference) const {
    double a = time(ours), b = time(reference);
    if (a > 0 && b > 0) {
      std::printf("throughput ratio %s/%s = %.3f\n", ours.c_str(), reference.c_str(), b / a);
    }
  }

 private:
  static double find(const std::map<std::string, double>& figures, const std::string& name) {
    auto it = figures.find(name);
    return it == figures.end() ? 0 : it->second;
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> rates_;
};

// The library's reading of a flag's value as true: anything but empty, "0", "f", "n", "false",
// "no" or "off" (any case).
inline bool truthy_flag_value(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !(lower.empty() || lower == "0" || lower == "f" || lower == "n" || lower == "false" ||
           lower == "no" || lower == "off");
}

// Whether standard output is a terminal of a kind the library colours by itself.
inline bool color_terminal() {
  static constexpr std::string_view kColorTerms[] = {
      "xterm",         "xterm-color",  "xterm-256color",        "screen", "screen-256color", "tmux",
      "tmux-256color", "rxvt-unicode", "rxvt-unicode-256color", "linux",  "cygwin"};
  const char* term = std::getenv("TERM");
  if (term == nullptr || !isatty(STDOUT_FILENO)) return false;
  return std::find(std::begin(kColorTerms), std::end(kColorTerms), std::string_view(term)) !=
         std::end(kColorTerms);
}

// The console options the library would give its own reporter for this command line:
// --benchmark_color (auto, or a true or false value; BENCHMARK_COLOR when absent) and
// --benchmark_counters_tabular (BENCHMARK_COUNTERS_TABULAR when absent). The last of a flag given
// twice holds, as in the library.
inline benchmark::ConsoleReporter::OutputOptions console_options(int argc, char** argv) {
  auto from_env = [](const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? std::string_view(value) : fallback);
  };
  std::string color = from_env("BENCHMARK_COLOR", "auto");
  bool tabular = truthy_flag_value(from_env("BENCHMARK_COUNTERS_TABULAR", "false"));
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_color=")) {
      color = arg.substr(arg.find('=') + 1);
    } else if (arg == "--benchmark_counters_tabular") {
      tabular = true;
    } else if (arg.starts_with("--benchmark_counters_tabular=")) {
      tabular = truthy_flag_value(arg.substr(arg.find('=') + 1));
    }
  }
  int options = benchmark::ConsoleReporter::OO_None;
  if (color == "auto" ? color_terminal() : truthy_flag_value(color)) {
    options |= benchmark::ConsoleReporter::OO_Color;
  }
  if (tabular) options |= benchmark::ConsoleReporter::OO_Tabular;
  return static_cast<benchmark::ConsoleReporter::OutputOptions>(options);
}

// Runs the benchmarks the command line selects through `reporter`, coloured and laid out as the
// command line asks; false when the command line holds arguments the library does not know.
inline bool run_benchmarks(int* argc, char** argv, RatioReporter& reporter) {
  // Read before the library takes its flags out of the command line.
  reporter.set_output_options(console_options(*argc, argv));
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return true;
}

}  // namespace tulv::bench
