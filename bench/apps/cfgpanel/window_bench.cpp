// Figures of the configuration tool's window, measured in one run on the offscreen platform:
//  1. process start to the welcome page painted (the median of five starts);
//  2. Connect on the virtual USB printer to the home page painted, minus the link's own
//     exchanges for the same Connect (the mode switch and the pages the home page needs),
//     measured in this run without a window;
//  3. the resident memory of the window with its browser processes, at the home page.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "bench_report.h"
#include "child_process.h"
#include "configtool/headless_view.h"
#include "configtool/main_controller.h"
#include "platform/world.h"
#include "vprinter/sim_setup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Number(const std::string& line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex(R"((\d+) (ms|KiB))")) ? std::stod(m[1]) : -1;
}

struct WindowRun {
  double startToWelcomeMs = -1;
  double connectToHomeMs = -1;
  double residentKiB = -1;
};

WindowRun RunWindow(const fs::path& folder) {
  WindowRun run;
  const auto start = Clock::now();
  kp_test::ChildProcess child(
      {KP_CFGPANEL, "--virtual-printer", "--timings", "--folder", folder.string()});
  const int welcome = child.WaitForLine("^timing: welcome page painted", 60000);
  if (welcome >= 0) run.startToWelcomeMs = Ms(Clock::now() - start);
  const int home = child.WaitForLine("^timing: home page painted", 60000);
  const int memory = child.WaitForLine("^memory:", 60000);
  if (home >= 0) run.connectToHomeMs = Number(child.Lines()[static_cast<size_t>(home)]);
  if (memory >= 0) run.residentKiB = Number(child.Lines()[static_cast<size_t>(memory)]);
  if (child.Wait(60000) != 0 || welcome < 0 || home < 0) std::fprintf(stderr, "%s\n", child.Output().c_str());
  return run;
}

// The same Connect without a window: the mode switch, the pages fetched at Connect and the
// five pages of the home page's frames, on the same virtual printer.
double LinkOwnExchangesMs() {
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  plat::ScopedWorld world(vprinter::MakeSimWorldWithPrinter(&printer, {}));
  const fs::path folder = fs::path(plat::world().folders().ProgramFolder()) / "tool";
  fs::create_directories(folder / "p1");
  for (const auto& e : fs::directory_iterator(fs::path(KP_SOURCE_DIR) / "data" / "p1"))
    fs::copy_file(e.path(), folder / "p1" / e.path().filename());
  configtool::CHeadlessView view;
  configtool::ClkDlg dlg(view);
  dlg.UseFolders(folder.string(), "", true);
  dlg.OnInitDialog();
  const auto start = Clock::now();
  dlg.OnConnect();
  auto& ps = dlg.PanelState();
  {
    std::lock_guard<std::recursive_mutex> window(dlg.WindowLock());
    for (const char* page : {"/logo.htm", "/banner.htm", "/toc.htm", "/welcome.htm", "/tgnet.htm"}) {
      ps.BuildRequest(page, configtool::kRequestGet, nullptr, 0);
      if (!ps.Transact()) std::fprintf(stderr, "exchange of %s failed\n", page);
    }
  }
  const double ms = Ms(Clock::now() - start);
  dlg.OnDisconnect();
  return ms;
}

}  // namespace

int main() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  kpbench::Report report("cfgpanel_window_bench");
  std::printf("Configuration tool window (offscreen platform, virtual printer on USB)\n");
  const fs::path base = fs::temp_directory_path() / ("cfgpanel-window-bench-" + std::to_string(::getpid()));
  std::vector<double> starts, connects, resident;
  for (int i = 0; i < 5; ++i) {
    const WindowRun run = RunWindow(base / std::to_string(i));
    if (run.startToWelcomeMs < 0 || run.connectToHomeMs < 0) {
      report.Failed("the window reaching its pages");
      return report.Finish();
    }
    starts.push_back(run.startToWelcomeMs);
    connects.push_back(run.connectToHomeMs);
    resident.push_back(run.residentKiB);
  }
  std::error_code ec;
  fs::remove_all(base, ec);

  std::vector<double> links;
  for (int i = 0; i < 5; ++i) links.push_back(LinkOwnExchangesMs());
  const double start = Median(starts), connect = Median(connects), link = Median(links);
  const double above = connect - link;
  report.Figure("process start to the welcome page painted, median of 5", start, "ms", "<= 1500 ms", start <= 1500);
  report.Info("Connect to the home page painted, median", connect, "ms");
  report.Info("the link's own exchanges for it (no window), median", link, "ms");
  report.Figure("Connect to home page: cost above the link's own exchanges", above, "ms", "<= 300 ms", above <= 300);
  report.Info("resident memory, window and browser processes, median", Median(resident) / 1024.0, "MiB");
  return report.Finish();
}
