// The installer's window on the offscreen platform: from the program's start (the
// simulated machine with its virtual printer selected) to the install page shown and
// painted, USB detection of the virtual printer included. The target is 1 s; the figure
// reported is the time against it (a ratio of at most 1 meets it).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListWidget>
#include <QTest>

#include <chrono>

#include "apps/prninstall/prninstall_window.h"
#include "vprinter/sim_setup.h"

namespace {

constexpr double kTargetSeconds = 1.0;

void BM_StartToInstallPage(benchmark::State& state) {
  double worst = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    plat::sim::SimOptions so;
    so.timeScale = 1;  // the printer answers its device ID in real time
    plat::ScopedWorld world(vprinter::MakeSimWorldWithPrinter(nullptr, so));
    prninstall::PrnInstallWindow window(KP_INSTALLER_DATA);
    window.Start();
    window.show();
    if (!QTest::qWaitForWindowExposed(&window) || window.modelList()->count() != 1) {
      state.SkipWithError("the install page did not show the detected printer");
      break;
    }
    QApplication::processEvents();  // the first paint
    worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["worst_s"] = worst;
  state.counters["worst_vs_1s_target"] = worst / kTargetSeconds;
}
BENCHMARK(BM_StartToInstallPage)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
