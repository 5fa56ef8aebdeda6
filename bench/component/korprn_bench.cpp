// Speed of the control component as a script sees it:
//  - a property read through the late-bound dispatch (target: at most 5 us);
//  - getEDS(0, 1) on a USB link without line-rate limit, with the port in direct and in
//    ring mode, against the raw exchange of the same bytes on the same link, each the
//    median of its calls (target for ring mode: at most 0.1 ms above the raw exchange).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "gbench_targets.h"

#include "component/automation/variant.h"
#include "component/module_state.h"
#include "component/prn_ctrl.h"
#include "platform/registry.h"
#include "platform/usb.h"
#include "platform/world.h"
#include "vprinter/sim_setup.h"

namespace {

using namespace autom;

struct Bench {
  Bench() {
    plat::sim::SimOptions o;
    o.timeScale = 1.0;
    scoped = std::make_unique<plat::ScopedWorld>(vprinter::MakeSimWorldWithPrinter(&printer, o));
    kp::KorPrnModule::Unload();
    kp::CPrnCtrl::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&obj));
  }
  ~Bench() {
    obj->Release();
    kp::KorPrnModule::Unload();
    printer->Stop();  // before its world goes
  }
  // The result of the call; *ok false when Invoke itself failed (a benchmark of a call
  // that fails would time the failure).
  Variant Invoke(DispId id, uint16_t flags, std::vector<Variant> args = {}, bool* ok = nullptr) {
    DispId put = DISPID_PROPERTYPUT;
    DispParams p{args.data(), (flags & DISPATCH_PROPERTYPUT) ? &put : nullptr, static_cast<uint32_t>(args.size()),
                 (flags & DISPATCH_PROPERTYPUT) ? 1u : 0u};
    Variant r;
    const HRESULT hr = obj->Invoke(id, IID_NULL, 0, flags, &p, &r, nullptr, nullptr);
    if (ok) *ok = !Failed(hr);
    return r;
  }
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  std::unique_ptr<plat::ScopedWorld> scoped;
  IDispatch* obj = nullptr;
};

void BM_PropertyGetThroughDispatch(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    bool ok = false;
    Variant v = b.Invoke(2, DISPATCH_PROPERTYGET, {}, &ok);  // Timeout
    if (!ok) {
      state.SkipWithError("Invoke failed");
      return;
    }
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PropertyGetThroughDispatch);

void GetEds(benchmark::State& state, bool direct) {
  Bench b;
  b.Invoke(50, DISPATCH_PROPERTYPUT, {Variant::I4(direct ? 1 : 0)});  // ioMode
  b.Invoke(2, DISPATCH_PROPERTYPUT, {Variant::I4(2000)});             // Timeout
  if (b.Invoke(5, DISPATCH_METHOD, {Variant::I4(3)}).AsInt64() != 1) {
    state.SkipWithError("no USB connection");
    return;
  }
  size_t bytes = 0;
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Variant v = b.Invoke(12, DISPATCH_METHOD, {Variant::I4(1), Variant::I4(0)});  // getEDS(0, 1)
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    bytes = v.AsString().size() / 2;
    if (bytes == 0) {
      state.SkipWithError("getEDS failed");
      return;
    }
  }
  state.counters["data_bytes"] = static_cast<double>(bytes);
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["p50_us"] = us[us.size() / 2];
}
void BM_GetEds0_Direct(benchmark::State& state) { GetEds(state, true); }
void BM_GetEds0_Rings(benchmark::State& state) { GetEds(state, false); }
BENCHMARK(BM_GetEds0_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEds0_Rings)->Unit(benchmark::kMicrosecond);

// The same exchange straight on the device: write the 3 command bytes, read the echo, the
// length and the data as they come.
void BM_RawLinkExchange(benchmark::State& state) {
  Bench b;
  auto ifs = plat::world().usb().PresentPrinterInterfaces();
  if (ifs.empty()) {
    state.SkipWithError("no USB printer");
    return;
  }
  std::unique_ptr<plat::Device> dev;
  if (!plat::Ok(plat::world().OpenDevice(ifs[0].devicePath, plat::OpenOptions{true, true}, &dev))) {
    state.SkipWithError("cannot open");
    return;
  }
  const uint8_t cmd[3] = {0x1D, 0x03, 0x01};
  std::vector<uint8_t> buf(70000);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    uint32_t n = 0;
    dev->Write(cmd, 3, &n, 2000);
    size_t got = 0, want = 5;
    while (got < want) {
      if (!plat::Ok(dev->Read(buf.data() + got, static_cast<uint32_t>(want - got), &n, 2000)) || n == 0) break;
      got += n;
      if (got >= 5 && want == 5) want = 5 + (static_cast<size_t>(buf[3]) << 8 | buf[4]);
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(got);
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["p50_us"] = us[us.size() / 2];
}
BENCHMARK(BM_RawLinkExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return kpbench::RunWithTargets(argc, argv, "korprn_bench", [](const kpbench::Runs& runs, kpbench::Report& r) {
    const double get = runs.RealUs("BM_PropertyGetThroughDispatch");
    const double raw = runs.Counter("BM_RawLinkExchange", "p50_us");
    const double direct = runs.Counter("BM_GetEds0_Direct", "p50_us");
    const double rings = runs.Counter("BM_GetEds0_Rings", "p50_us");
    if (get < 0)
      r.Failed("property read through the dispatch");
    else
      r.Figure("property read through the dispatch", get, "us", "<= 5 us", get <= 5.0);
    if (raw < 0 || direct < 0 || rings < 0) {
      r.Failed("getEDS(0, 1) against the raw exchange");
      return;
    }
    r.Info("raw exchange on the link, p50", raw, "us");
    r.Info("getEDS(0, 1), direct mode: above the raw exchange, p50", direct - raw, "us");
    r.Figure("getEDS(0, 1), ring mode: above the raw exchange, p50", (rings - raw) / 1000.0, "ms", "<= 0.1 ms",
             rings - raw <= 100.0);
  });
}
