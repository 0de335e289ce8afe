#pragma once

// What the Google Benchmark programs share: their results by name, a reading of this process's
// memory, and the day they fly the mock flight on. CI checks the benches' sources together in
// batches (scripts/check-release), so what several of them need lives here rather than in each
// under the same name.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace aislewing::bench {

/// The day the flight and trace benches start the mock flight on: 2024-06-01.
inline constexpr std::int32_t kStartDay = 739'037;

/// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); 0 when it is missing.
inline double StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
  }
  return 0;
}

/// The console table, and beside it each benchmark's seconds per iteration and items per second by
/// benchmark name (the median when the benchmark is repeated), so that ratios and rates can be
/// printed after the table.
class ResultReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const bool single =
          run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!single && !median) continue;
      const std::string& name = run.run_name.function_name;
      seconds_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) rates_[name] = items->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  /// Real time per iteration; 0 when the benchmark did not run.
  double Seconds(const std::string& name) const { return Find(seconds_, name); }
  /// Items per second; 0 when the benchmark did not run or counts no items.
  double Rate(const std::string& name) const { return Find(rates_, name); }
  /// The time of one benchmark over another's; 0 when either did not run.
  double Ratio(const std::string& numerator, const std::string& denominator) const {
    const double below = Seconds(denominator);
    return below == 0 ? 0 : Seconds(numerator) / below;
  }

 private:
  static double Find(const std::map<std::string, double>& values, const std::string& name) {
    const auto found = values.find(name);
    return found == values.end() ? 0 : found->second;
  }

  std::map<std::string, double> seconds_;
  std::map<std::string, double> rates_;
};

}  // namespace aislewing::bench
