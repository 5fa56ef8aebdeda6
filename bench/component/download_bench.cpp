// printData of a 1 MiB file at the virtual printer's line rate, on each cable and in both
// ways of working of the port. Every row first writes the same bytes straight to the
// device (the raw write) and compares itself with that baseline of the same run.
//  - link_ratio: the file's bytes over the transfer time, as a share of the line rate
//    (target: at least 0.98); link_vs_raw: the raw write's time over the transfer's.
//  - Processor time, in cores over the transfer time. The simulated link and the virtual
//    printer run in this process, on threads that exist before the component opens the
//    port (the world's threads); their share is world_cores (raw_world_cores for the raw
//    write) and is not the host's. host_cores is the rest of the process without the
//    benchmark's own thread, which waits like a host script, reading updateState every
//    millisecond (its share: wait_cores): the component's worker, its port threads and the
//    device calls they make. raw_host_cores is the thread doing the raw write, and
//    cpu_over_raw = host_cores - raw_host_cores the component's share above the raw write
//    (target: at most 0.05 of a core).
//  - With a second thread reading updateState every millisecond, the transfer time against
//    the same transfer without it (poll_slowdown, target: at most 0.01).
#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "gbench_targets.h"
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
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


using kpbench::ThreadCpu;

double Sum(const std::map<long, double>& after, const std::map<long, double>& before, const std::set<long>& of) {
  double sum = 0;
  for (long tid : of) {
    const auto a = after.find(tid), b = before.find(tid);
    if (a != after.end() && b != before.end()) sum += a->second - b->second;
  }
  return sum;
}

struct Measure {
  double seconds = -1;
  double host = 0;   // the host's threads (the component, or the raw writer)
  double world = 0;  // the simulated link and the printer
  double wait = 0;   // the benchmark's own waiting thread
};

struct Setup {
  // 1 MiB on every cable: about a second on USB and the parallel port, eleven on the
  // serial line at its fastest speed.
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
    std::string data(kFileSize, 'x');
    for (size_t i = 0; i < data.size(); i += 80) data[i] = '\n';
    size = data.size();
    std::ofstream(path, std::ios::binary) << data;
  }
  ~Setup() {
    ctrl->Release();
    kp::KorPrnModule::Unload();
    printer->Stop();  // before its world goes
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
  // From the worker's start to the final state, polling every millisecond.
  Measure Transfer() {
    Measure m;
    uint8_t r = 0;
    ctrl->printData(plat::Utf8ToUtf16(path), &r);
    const long self = static_cast<long>(::gettid());
    // Process first, threads last at the start; threads first, process last at the end:
    // whatever runs between the readings counts as the host's, never as the world's.
    const double cpu0 = CpuSeconds();
    const auto before = ThreadCpu();
    const auto start = Clock::now();
    if (!r) return m;
    int16_t s = 0;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ctrl->get_updateState(&s);
    } while (s >= 0 && s < 1000);
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    const auto after = ThreadCpu();
    const double cpu = CpuSeconds() - cpu0;
    m.wait = Sum(after, before, {self});
    m.world = Sum(after, before, worldThreads);
    // The process's count includes threads that ended meanwhile (the worker). Left signed:
    // a figure just below 0 is the readings' own noise.
    m.host = cpu - m.wait - m.world;
    if (s == 1000) m.seconds = t;
    return m;
  }
  // The same number of bytes written straight to the device, 64 KiB at a time.
  Measure RawWrite(int portType) {
    Measure m;
    const char* name = portType == 3 ? nullptr : portType == 2 ? "LPT1:" : "COM1";
    std::string usbName;
    if (portType == 3) {
      const std::vector<plat::UsbPrinterInterface> list = plat::world().usb().PresentPrinterInterfaces();
      if (list.empty()) return m;
      usbName = list.front().devicePath;
      name = usbName.c_str();
    }
    std::unique_ptr<plat::Device> dev;
    plat::OpenOptions o;
    o.overlapped = false;
    if (plat::world().OpenDevice(name, o, &dev) != plat::Err::Ok) return m;
    if (portType == 1) {
      plat::CommConfig cfg;
      dev->GetCommConfig(&cfg);
      cfg.dcb.baudRate = 921600;
      dev->SetCommConfig(cfg);
    }
    std::string data(size, 'x');
    const long self = static_cast<long>(::gettid());
    const double cpu0 = CpuSeconds();
    const auto before = ThreadCpu();
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < data.size()) {
      uint32_t n = 0;
      const uint32_t len = static_cast<uint32_t>(std::min<size_t>(65536, data.size() - sent));
      if (dev->Write(data.data() + sent, len, &n, 10000) != plat::Err::Ok || n == 0) break;
      sent += n;
    }
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    const auto after = ThreadCpu();
    const double cpu = CpuSeconds() - cpu0;
    m.host = Sum(after, before, {self});
    // Everything else is the world's: the port's service thread (started by this write)
    // and the printer. They are the threads the component finds when it opens the port.
    m.world = cpu - m.host;
    worldThreads.clear();
    for (const auto& [tid, sec] : after)
      if (tid != self) worldThreads.insert(tid);
    if (sent == data.size()) m.seconds = t;
    return m;
  }
  std::set<long> worldThreads;
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  std::unique_ptr<plat::ScopedWorld> scoped;
  kp::IPrnCtrl* ctrl = nullptr;
  std::string path;
  size_t size = 0;
  double rate = 0;
};

void PrintData(benchmark::State& state, int portType, bool direct) {
  Setup s(portType);
  // The same run's baseline, before the component opens the device.
  const Measure raw = s.RawWrite(portType);
  if (raw.seconds <= 0) {
    state.SkipWithError("raw write failed");
    return;
  }
  if (!s.Connect(portType, direct)) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    const Measure m = s.Transfer();
    if (m.seconds <= 0) {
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
    const Measure polled = s.Transfer();
    stop.store(true);
    poller.join();
    state.SetIterationTime(m.seconds);
    state.counters["link_ratio"] = static_cast<double>(s.size) / m.seconds / s.rate;
    state.counters["link_vs_raw"] = raw.seconds / m.seconds;
    state.counters["host_cores"] = m.host / m.seconds;
    state.counters["raw_host_cores"] = raw.host / raw.seconds;
    state.counters["cpu_over_raw"] = m.host / m.seconds - raw.host / raw.seconds;
    state.counters["world_cores"] = m.world / m.seconds;
    state.counters["raw_world_cores"] = raw.world / raw.seconds;
    state.counters["wait_cores"] = m.wait / m.seconds;
    state.counters["poll_slowdown"] = polled.seconds > 0 ? polled.seconds / m.seconds - 1.0 : 1.0;
  }
}

void RawWrite(benchmark::State& state, int portType) {
  Setup s(portType);
  for (auto _ : state) {
    const Measure m = s.RawWrite(portType);
    if (m.seconds <= 0) {
      state.SkipWithError("raw write failed");
      return;
    }
    state.SetIterationTime(m.seconds);
    state.counters["link_ratio"] = static_cast<double>(s.size) / m.seconds / s.rate;
    state.counters["host_cores"] = m.host / m.seconds;
    state.counters["world_cores"] = m.world / m.seconds;
  }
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

int main(int argc, char** argv) {
  return kpbench::RunWithTargets(argc, argv, "component_download_bench",
                                 [](const kpbench::Runs& runs, kpbench::Report& r) {
    for (const char* row : {"usb_direct", "usb_rings", "lpt_direct", "lpt_rings", "serial_direct", "serial_rings"}) {
      const std::string name = std::string("PrintData/") + row;
      const double link = runs.Counter(name, "link_ratio"), cpu = runs.Counter(name, "cpu_over_raw", 1e9);
      const double poll = runs.Counter(name, "poll_slowdown", 1e9);
      if (link < 0) {
        r.Failed(std::string("printData of 1 MiB, ") + row);
        continue;
      }
      r.Figure(std::string("printData of 1 MiB, ") + row + ": share of the line rate", link, "x", ">= 0.98",
               link >= 0.98);
      r.Figure(std::string("  ") + row + ": processor above the raw write", cpu, "core", "<= 0.05", cpu <= 0.05);
      r.Figure(std::string("  ") + row + ": slowdown with a poller every ms", poll, "x", "<= 0.01", poll <= 0.01);
    }
  });
}
