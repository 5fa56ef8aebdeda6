// The figures of one benchmark run against their targets, printed in one layout by every
// benchmark and written as JSON for `make bench-check`:
//
//   Report r("configtool_bridge_bench");
//   r.Figure("cached page, p50", 0.08, "ms", "<= 0.1 ms", 0.08 <= 0.1);
//   r.Info("style sheet, p50", 0.05, "ms");
//   return r.Finish();
//
// A missed target is printed as MISSED and recorded, never turned into a failing exit
// status: a benchmark fails only when it cannot run. The JSON goes to the folder named by
// KP_BENCH_RESULTS (set by the runner; default bench-results), file <name>.json, or
// <name>.targets.json beside a Google Benchmark file of the same name.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kpbench {

class Report {
 public:
  explicit Report(std::string name, bool besideGoogleBenchmark = false)
      : name_(std::move(name)), file_(name_ + (besideGoogleBenchmark ? ".targets.json" : ".json")) {}

  // A figure with a target.
  void Figure(const std::string& what, double value, const std::string& unit, const std::string& target, bool met) {
    std::printf("  %-64s %10.3f %-4s target %-12s %s\n", what.c_str(), value, unit.c_str(), target.c_str(),
                met ? "met" : "MISSED");
    std::fflush(stdout);
    rows_.push_back({what, value, unit, target, met ? 1 : 0});
  }
  // A figure shown for context (a baseline, a spread), without a target.
  void Info(const std::string& what, double value, const std::string& unit) {
    std::printf("  %-64s %10.3f %-4s\n", what.c_str(), value, unit.c_str());
    std::fflush(stdout);
    rows_.push_back({what, value, unit, "", -1});
  }
  // A step that could not be measured: recorded as a missed target.
  void Failed(const std::string& what) {
    std::printf("  %-64s %10s %-4s target %-12s %s\n", what.c_str(), "-", "", "-", "MISSED (could not measure)");
    std::fflush(stdout);
    rows_.push_back({what + " (could not measure)", 0, "", "measured", 0});
  }

  // Prints the summary and writes the JSON file; the exit status of a run that got to its
  // end (0).
  int Finish() {
    int missed = 0;
    for (const auto& r : rows_) missed += r.met == 0 ? 1 : 0;
    if (missed == 0)
      std::printf("%s: all targets met.\n", name_.c_str());
    else
      std::printf("%s: %d target%s MISSED.\n", name_.c_str(), missed, missed == 1 ? "" : "s");
    const char* dir = std::getenv("KP_BENCH_RESULTS");
    const std::filesystem::path folder = dir != nullptr && *dir != '\0' ? dir : "bench-results";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::ofstream out(folder / file_);
    out << "{\n  \"benchmark\": \"" << Escape(name_) << "\",\n  \"missed\": " << missed << ",\n  \"figures\": [";
    for (size_t i = 0; i < rows_.size(); ++i) {
      const Row& r = rows_[i];
      char value[64];
      std::snprintf(value, sizeof value, "%.6g", r.value);
      out << (i ? ",\n" : "\n") << "    {\"name\": \"" << Escape(r.what) << "\", \"value\": " << value
          << ", \"unit\": \"" << Escape(r.unit) << "\"";
      if (r.met >= 0) out << ", \"target\": \"" << Escape(r.target) << "\", \"met\": " << (r.met ? "true" : "false");
      out << "}";
    }
    out << "\n  ]\n}\n";
    std::fflush(stdout);
    return 0;
  }

 private:
  struct Row {
    std::string what;
    double value;
    std::string unit;
    std::string target;
    int met;  // 1 met, 0 missed, -1 no target
  };
  static std::string Escape(const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '"' || c == '\\') o += '\\';
      if (static_cast<unsigned char>(c) < 0x20) continue;
      o += c;
    }
    return o;
  }
  std::string name_, file_;
  std::vector<Row> rows_;
};

// Processor seconds of the calling thread only (another thread's work, the simulated
// printer's for one, is not counted).
inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Processor seconds of each thread of this process, by thread id (the scheduler's count,
// in nanoseconds, where the tick-based counts would be too coarse for a one-second run).
inline std::map<long, double> ThreadCpu() {
  std::map<long, double> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(e.path() / "schedstat");
    unsigned long long ns = 0;
    if (f >> ns) out[std::stol(e.path().filename().string())] = static_cast<double>(ns) / 1e9;
  }
  return out;
}

}  // namespace kpbench
