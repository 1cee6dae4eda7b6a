#pragma once

// Console output as usual, plus each benchmark's figures kept by name so that a run can compare
// our code with the reference measured in the same process.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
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

// Runs the benchmarks the command line selects through `reporter`; false when the command line
// holds arguments the library does not know.
inline bool run_benchmarks(int* argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return true;
}

}  // namespace tulv::bench
