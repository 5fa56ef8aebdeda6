// A whole installation against a private CUPS scheduler: an older queue of the same name
// purged and removed, the new queue added and enabled, made the default, renamed (LM
// family) and CUPS's test page printed. The target is 2 s of wall time beyond the
// installer's own fixed waits; those waits (500 ms after adding, three 100 ms pauses) run
// on a clock scaled by 1000 here, so the figure is the printing system's work. The
// counter "budget_ratio" is that time over the 2 s budget (below 1 meets the target).
#include <benchmark/benchmark.h>

#include "installer/install_info.h"
#include "installer/install_worker.h"
#include "installer_fixture.h"
#include "platform/linux/linux_world.h"
#include "private_cupsd.h"

namespace {

void BM_WholeInstallation(benchmark::State& state) {
  kp_test::PrivateCupsd cupsd;
  if (!cupsd.Running()) {
    state.SkipWithError(cupsd.Error().c_str());
    return;
  }
  plat::sim::SimOptions so;
  so.timeScale = 1000;
  auto cups = plat::linux_world::MakeLinuxPrinterSystem();
  cups->SetServer(cupsd.Socket());
  plat::ScopedWorld scoped(std::make_unique<kp_test::WorldWithPrinters>(
      std::make_unique<plat::sim::SimWorld>(so), std::move(cups)));
  installer::CInstallInfo info(kp_test::ShippedData());
  kp_test::RecordingView view;
  // The first run leaves the queue that every measured run replaces.
  std::atomic<int> result{0};
  installer::InstallWorker(info, view, {"澜光7614", "file:///dev/null", true, true}, result);
  if (result.load() != 1) {
    state.SkipWithError(("installation failed: " + info.Problem()).c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    installer::InstallWorker(info, view, {"澜光7614", "file:///dev/null", true, true}, result);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (result.load() != 1) {
      state.SkipWithError(("installation failed: " + info.Problem()).c_str());
      return;
    }
    view.Clear();
  }
  state.counters["budget_ratio"] = seconds / static_cast<double>(state.iterations()) / 2.0;
}
BENCHMARK(BM_WholeInstallation)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
