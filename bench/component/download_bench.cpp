// printData of a 1 MiB file at the virtual printer's line rate, on each cable and in both
// ways of working of the port:
//  - link_ratio: the file's bytes over the transfer time, as a share of the line rate
//    (target: at least 0.98);
//  - cpu_cores: the process's processor time over the transfer time, in cores; its excess
//    over RawWrite's (the same bytes written straight to the device, so the link and the
//    printer alone) is the component's share (target: at most 0.05);
//  - with a thread reading updateState every millisecond, the transfer time against the
//    same transfer without it (poll_slowdown, target: at most 0.01).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "component/korprn_ids.h"
#include "component/module_state.h"
#include "component/prn_ctrl.h"
#include "platform/text.h"
#include "platform/usb.h"
#include "platform/world.h"
#include "vprinter/sim_setup.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFileSize = 1 << 20;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Setup {
  // Rates chosen so that 1 MiB takes about a second on every cable.
  explicit Setup(int portType) {
    vprinter::PrinterConfig cfg;
    cfg.unlimitedRate = false;
    cfg.usbBytesPerSecond = 1'000'000;
    cfg.parallelBytesPerSecond = 1'000'000;
    cfg.serialLine.baud = 921600;
    plat::sim::SimOptions o;
    o.timeScale = 1.0;
    scoped = std::make_unique<plat::ScopedWorld>(vprinter::MakeSimWorldWithPrinter(&printer, o, cfg));
    printer->SetFault({});
    rate = portType == 1 ? 92160.0 : 1'000'000.0;
    kp::KorPrnModule::Unload();
    kp::CPrnCtrl::CreateInstance(nullptr, kp::IID_IPrnCtrl, reinterpret_cast<void**>(&ctrl));
    path = plat::world().folders().TempFolder() + "/bench.prn";
    std::string data(portType == 1 ? kFileSize / 10 : kFileSize, 'x');
    for (size_t i = 0; i < data.size(); i += 80) data[i] = '\n';
    size = data.size();
    std::ofstream(path, std::ios::binary) << data;
  }
  ~Setup() {
    ctrl->Release();
    kp::KorPrnModule::Unload();
  }
  bool Connect(int portType, bool direct) {
    ctrl->put_ioMode(direct ? 1 : 0);
    ctrl->put_Timeout(5000);
    ctrl->put_baud(921600);
    uint8_t r = 0;
    ctrl->Connect(static_cast<uint32_t>(portType), &r);
    ctrl->put_Timeout(20);  // the pause before the download
    return r != 0;
  }
  // Seconds from the worker's start to the final state.
  double Transfer() {
    uint8_t r = 0;
    ctrl->printData(plat::Utf8ToUtf16(path), &r);
    const auto start = Clock::now();
    if (!r) return -1;
    int16_t s = 0;
    do {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ctrl->get_updateState(&s);
    } while (s >= 0 && s < 1000);
    return s == 1000 ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
  }
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  std::unique_ptr<plat::ScopedWorld> scoped;
  kp::IPrnCtrl* ctrl = nullptr;
  std::string path;
  size_t size = 0;
  double rate = 0;
};

void PrintData(benchmark::State& state, int portType, bool direct) {
  Setup s(portType);
  if (!s.Connect(portType, direct)) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    const double cpu0 = CpuSeconds();
    const double t = s.Transfer();
    const double cpu = CpuSeconds() - cpu0;
    if (t <= 0) {
      state.SkipWithError("transfer failed");
      return;
    }
    // With a poller reading updateState every millisecond.
    std::atomic<bool> stop{false};
    std::thread poller([&] {
      int16_t v = 0;
      while (!stop.load()) {
        s.ctrl->get_updateState(&v);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const double tPolled = s.Transfer();
    stop.store(true);
    poller.join();
    state.SetIterationTime(t);
    state.counters["link_ratio"] = static_cast<double>(s.size) / t / s.rate;
    state.counters["cpu_cores"] = cpu / t;
    state.counters["poll_slowdown"] = tPolled / t - 1.0;
  }
}

void RawWrite(benchmark::State& state, int portType) {
  Setup s(portType);
  const char* name = portType == 3 ? nullptr : portType == 2 ? "LPT1:" : "COM1";
  std::unique_ptr<plat::Device> dev;
  plat::OpenOptions o;
  o.overlapped = false;
  std::string usbName;
  if (portType == 3) {
    const std::vector<plat::UsbPrinterInterface> list = plat::world().usb().PresentPrinterInterfaces();
    if (list.empty()) {
      state.SkipWithError("no usb printer");
      return;
    }
    usbName = list.front().devicePath;
    name = usbName.c_str();
  }
  if (plat::world().OpenDevice(name, o, &dev) != plat::Err::Ok) {
    state.SkipWithError("no device");
    return;
  }
  if (portType == 1) {
    plat::CommConfig cfg;
    dev->GetCommConfig(&cfg);
    cfg.dcb.baudRate = 921600;
    dev->SetCommConfig(cfg);
  }
  std::string data(s.size, 'x');
  for (auto _ : state) {
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < data.size()) {
      uint32_t n = 0;
      const uint32_t len = static_cast<uint32_t>(std::min<size_t>(65536, data.size() - sent));
      if (dev->Write(data.data() + sent, len, &n, 10000) != plat::Err::Ok || n == 0) break;
      sent += n;
    }
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(t);
    state.counters["link_ratio"] = static_cast<double>(sent) / t / s.rate;
    state.counters["cpu_cores"] = (CpuSeconds() - cpu0) / t;
  }
  dev.reset();
}

#define KP_DOWNLOAD_BENCH(name, ...) \
  BENCHMARK_CAPTURE(name, __VA_ARGS__)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)

KP_DOWNLOAD_BENCH(RawWrite, usb, 3);
KP_DOWNLOAD_BENCH(PrintData, usb_direct, 3, true);
KP_DOWNLOAD_BENCH(PrintData, usb_rings, 3, false);
KP_DOWNLOAD_BENCH(RawWrite, lpt, 2);
KP_DOWNLOAD_BENCH(PrintData, lpt_direct, 2, true);
KP_DOWNLOAD_BENCH(PrintData, lpt_rings, 2, false);
KP_DOWNLOAD_BENCH(RawWrite, serial, 1);
KP_DOWNLOAD_BENCH(PrintData, serial_direct, 1, true);
KP_DOWNLOAD_BENCH(PrintData, serial_rings, 1, false);

}  // namespace
