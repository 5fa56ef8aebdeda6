// Targets for a Google Benchmark executable (OWN_MAIN): the runs are shown and written to
// their JSON file as usual, kept here, and then turned into figures against their targets
// by the caller (bench_report.h), written beside the Google Benchmark file.
//
//   int main(int argc, char** argv) {
//     return kpbench::RunWithTargets(argc, argv, "korprn_bench", [](const kpbench::Runs& runs, kpbench::Report& r) {
//       r.Figure(...runs.RealUs("BM_X")...);
//     });
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "bench_report.h"

namespace kpbench {

class Runs : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) runs_.push_back(r);
    ConsoleReporter::ReportRuns(runs);
  }
  // The run of that name (as printed, or its start up to a "/" of the options Google
  // Benchmark adds); null when it is missing or failed.
  const Run* Find(const std::string& name) const {
    for (const Run& r : runs_) {
      const std::string n = r.benchmark_name();
      const bool same = n == name || n.rfind(name + "/", 0) == 0;
      if (same && !r.error_occurred && r.run_type == Run::RT_Iteration) return &r;
    }
    return nullptr;
  }
  // A counter of that run; `fallback` when the run or the counter is missing.
  double Counter(const std::string& name, const std::string& counter, double fallback = -1) const {
    const Run* r = Find(name);
    if (r == nullptr) return fallback;
    const auto it = r->counters.find(counter);
    return it == r->counters.end() ? fallback : static_cast<double>(it->second);
  }
  // Mean real time per iteration in microseconds; `fallback` when missing.
  double RealUs(const std::string& name, double fallback = -1) const {
    const Run* r = Find(name);
    if (r == nullptr) return fallback;
    return r->GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
           benchmark::GetTimeUnitMultiplier(r->time_unit);
  }

 private:
  std::vector<Run> runs_;
};

inline int RunWithTargets(int argc, char** argv, const std::string& name,
                          const std::function<void(const Runs&, Report&)>& targets) {
  benchmark::Initialize(&argc, argv);
  Runs runs;
  benchmark::RunSpecifiedBenchmarks(&runs);
  benchmark::Shutdown();
  Report report(name, /*besideGoogleBenchmark=*/true);
  std::printf("Targets of %s\n", name.c_str());
  targets(runs, report);
  return report.Finish();
}

}  // namespace kpbench
