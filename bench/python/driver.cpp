// getEDS on the virtual USB printer through the korprn script host, timed here, against
// the same call from Python, timed by korprn_bench.py in the system's python3 (which also
// measures the property read against a C++ member). Both sides time their calls inside
// their own process, on the same virtual printer set-up.
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <sstream>
#include <string>

#include "apps/korprn/script_host.h"
#include "bench_report.h"
#include "component/automation/activation.h"
#include "platform/world.h"
#include "vprinter/sim_setup.h"

namespace {

constexpr int kCalls = 4000;
constexpr int kRuns = 5;

// Best per-call time of the script host's "getEDS 0 1", in microseconds; < 0 on failure.
double ScriptHostGetEds() {
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  plat::SelectWorld(vprinter::MakeSimWorldWithPrinter(&printer));
  autom::ServerModule* m = nullptr;
  if (autom::Failed(autom::LoadServer(KP_KORPRN_LIBRARY, &m)) || autom::Failed(m->Register())) return -1;
  autom::Guid clsid;
  autom::ComPtr<autom::IDispatch> obj;
  if (autom::Failed(autom::CLSIDFromProgID(u"KorPrn.PrnCtrl", &clsid)) ||
      autom::Failed(autom::CreateInstance(clsid, nullptr, autom::IID_IDispatch, obj.put_void())))
    return -1;
  double best = -1;
  {
    std::ostringstream out;
    korprn::ScriptHost host(obj.get(), out);
    std::string error;
    if (!host.RunLine("Timeout = 2000", &error) || !host.RunLine("Connect 3", &error)) return -1;
    for (int run = 0; run < kRuns; ++run) {
      out.str("");
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kCalls; ++i) host.RunLine("getEDS 0 1", &error);
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kCalls;
      if (best < 0 || us < best) best = us;
    }
  }
  obj.reset();
  autom::UnloadServers(true);
  plat::SelectWorld(nullptr);
  return best;
}

}  // namespace

int main() {
  kpbench::Report report("component_python_bench");
  std::printf("korprn from Python against the korprn script host (virtual USB printer)\n");
  const double host = ScriptHostGetEds();
  if (host < 0) {
    report.Failed("getEDS through the korprn script host");
    return report.Finish();
  }
  const std::string cmd = std::string("env PYTHONPATH='") + KP_PYTHON_DIR + ":" + KP_PROBE_DIR +
                          "' KORPRN_LIBRARY='" KP_KORPRN_LIBRARY "' PYTHONDONTWRITEBYTECODE=1 '" KP_PYTHON "' '" KP_SCRIPT
                          "' " + std::to_string(kCalls) + " " + std::to_string(kRuns);
  FILE* f = ::popen(cmd.c_str(), "r");
  double readOurs = 0, readPlain = 0, python = 0;
  const int got = f ? std::fscanf(f, "%lf %lf %lf", &readOurs, &readPlain, &python) : 0;
  if (!f || ::pclose(f) != 0 || got != 3) {
    report.Failed("the Python side");
    return report.Finish();
  }
  report.Info("property read: korprn", readOurs, "us");
  report.Info("property read: a C++ member of a plain Python extension", readPlain, "us");
  report.Figure("property read: korprn above the plain member", readOurs - readPlain, "us", "<= 2 us",
                readOurs - readPlain <= 2.0);
  report.Info("getEDS from Python, per call", python, "us");
  report.Info("getEDS through the korprn script host, per call", host, "us");
  report.Figure("getEDS: Python against the script host", python / host, "x", "<= 1.05", python / host <= 1.05);
  return report.Finish();
}
