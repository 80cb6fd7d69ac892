#pragma once

// Console reporter that keeps each benchmark's time per iteration, so a
// benchmark can print its ratio against a reference measured in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace korv::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Time per iteration of a finished benchmark, 0 when it did not run.
  double time(const std::string& name) const {
    auto found = seconds.find(name);
    return found == seconds.end() ? 0.0 : found->second;
  }

  std::map<std::string, double> seconds;
};

inline void print_ratio(const RatioReporter& reporter, const std::string& measured,
                        const std::string& reference, const char* limit) {
  const double m = reporter.time(measured);
  const double r = reporter.time(reference);
  if (m == 0 || r == 0) return;
  std::printf("ratio %s / %s = %.2f (limit %s)\n", measured.c_str(), reference.c_str(), m / r,
              limit);
}

}  // namespace korv::bench
