// `prninstall --list` against the catalogue's size: the program run as a user runs it, on
// generated catalogues of 10 to 10,000 models. The targets are linear time and 10,000
// models within 0.5 s. "linearity" is the time per model at 10,000 models over that at
// 2500, both above the program's own start (the run with 10 models), measured in the
// same run: about 1 is linear, a re-read per lookup gave 4 and more. "budget_ratio" is
// the whole run at 10,000 models over 0.5 s (below 1 meets it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A catalogue of `models` models in series of 100, each with a printer name, a pin type
// and a manual, as the shipped one has them.
std::string MakeCatalogue(const fs::path& folder, int models) {
  fs::create_directories(folder);
  std::string series = "[PRINTER_SERIES]\n", sections, names = "[PRINTER_NAME]\n", types = "[PRINTER_TYPE]\n",
              manuals = "[PRINTER_MAN]\n";
  for (int s = 0; s * 100 < models; ++s) {
    series += "Series " + std::to_string(s) + "\n";
    sections += "[Series " + std::to_string(s) + "]\n";
    for (int m = s * 100; m < std::min(models, s * 100 + 100); ++m) {
      const std::string model = "NX-" + std::to_string(10000 + m);
      sections += model + "\n";
      names += model + "=Norvik " + model + "\n";
      types += "Norvik " + model + "=" + (m % 2 ? "24" : "9") + "\n";
      manuals += model + "=" + model + ".pdf\n";
    }
  }
  std::ofstream(folder / "PrinterInfor.Inf", std::ios::binary) << series << sections << names << types << manuals;
  return folder.string();
}

// Seconds for one `prninstall --virtual-printer --list --data FOLDER`, output thrown away.
double RunList(const std::string& folder) {
  const std::string program = KP_PRNINSTALL;
  std::vector<std::string> args = {program, "--virtual-printer", "--list", "--data", folder};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

void BM_ListAgainstCatalogueSize(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("kp-catalogue-bench-" + std::to_string(::getpid()));
  const int sizes[] = {10, 1000, 2500, 5000, 10000};
  std::vector<std::string> folders;
  for (int n : sizes) folders.push_back(MakeCatalogue(root / std::to_string(n), n));
  // Best of the runs per size, the sizes taken in turns so that load hits them alike.
  std::vector<double> best(std::size(sizes), 1e9);
  for (auto _ : state) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      const double s = RunList(folders[i]);
      if (s < 0) {
        state.SkipWithError("prninstall --list failed");
        fs::remove_all(root);
        return;
      }
      best[i] = std::min(best[i], s);
    }
  }
  fs::remove_all(root);
  for (size_t i = 0; i < std::size(sizes); ++i)
    state.counters["s_" + std::to_string(sizes[i])] = best[i];
  const double start = best[0];
  const double linearity = ((best[4] - start) / sizes[4]) / std::max(1e-9, (best[2] - start) / sizes[2]);
  state.counters["linearity"] = linearity;
  state.counters["budget_ratio"] = best[4] / 0.5;
  std::printf("prninstall --list: start %.3f s (10 models), %.3f s for 2500 models, %.3f s for 10,000; time per model "
              "above the start %.2f x that at 2500 (linear: about 1); %s\n",
              start, best[2], best[4], linearity,
              best[4] <= 0.5 ? "10,000 models within 0.5 s: met" : "10,000 models within 0.5 s: MISSED");
}
BENCHMARK(BM_ListAgainstCatalogueSize)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
