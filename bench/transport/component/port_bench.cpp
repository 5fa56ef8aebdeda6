// The control component's ports on simulated links at clock scale 1:
//  - streaming 1 MiB on every cable (USB and the parallel port at 1 MB/s, the serial line
//    at 921600 baud) through a lent transmit ring and through direct 64 KiB writes, each
//    against the raw device write of the same bytes on the same cable in the same run:
//    the rate as a share of the raw write's (target >= 0.98) and the processor time of the
//    host's own threads (the caller and the port's workers, counted per thread; the
//    simulated link and printer are not the host's) above the raw write's, as a share of
//    one core (target <= 5 %);
//  - command round trips on USB (the 10-byte handshake with its echo; a data query with 3
//    data bytes) in direct and buffered mode, against the same exchange made straight on
//    the device: time above it, p50 (target <= 0.1 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench_report.h"
#include "gbench_targets.h"
#include "platform/sim/sim_world.h"
#include "platform/usb.h"
#include "platform/world.h"
#include "transport/component/ports.h"
#include "vprinter/sim_setup.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLinkRate = 1'000'000;
constexpr uint32_t kSerialBaud = 921600;
constexpr size_t kImage = 1 << 20;
enum Cable : int { kUsb = 0, kLpt = 1, kCom = 2 };
const char* const kCableNames[] = {"usb", "lpt", "com"};

const std::vector<uint8_t> kHandshake = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 0x4D, 0x4F, 0x44, 0x45, 0x00};
const std::vector<uint8_t> kQuery = {0x1D, 0x01, 0x01};

struct World {
  World() {
    vprinter::PrinterConfig cfg;
    cfg.unlimitedRate = false;
    cfg.usbBytesPerSecond = kLinkRate;
    cfg.parallelBytesPerSecond = kLinkRate;
    cfg.serialLine.baud = kSerialBaud;
    auto w = vprinter::MakeSimWorldWithPrinter(&printer, {}, cfg);
    printer->SetQueryData(kQuery, {0x0A, 0x0B, 0x0C});
    scoped = std::make_unique<plat::ScopedWorld>(std::move(w));
  }
  ~World() { printer->Stop(); }
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  std::unique_ptr<plat::ScopedWorld> scoped;
};

using kpbench::ThreadCpu;

// The host's processor seconds between two snapshots: this thread and every thread that
// did not exist at `world` (the threads of the world: link and printer).
double HostCpu(const std::map<long, double>& before, const std::map<long, double>& after,
               const std::map<long, double>& world) {
  const long self = static_cast<long>(::gettid());
  double sum = 0;
  for (const auto& [tid, sec] : after) {
    if (tid != self && world.count(tid) != 0) continue;
    const auto b = before.find(tid);
    sum += sec - (b == before.end() ? 0.0 : b->second);
  }
  return sum;
}

std::unique_ptr<plat::Device> OpenRaw(int cable) {
  std::string name = cable == kLpt ? "LPT1:" : "COM1";
  if (cable == kUsb) {
    const auto list = plat::world().usb().PresentPrinterInterfaces();
    if (list.empty()) return nullptr;
    name = list.front().devicePath;
  }
  std::unique_ptr<plat::Device> dev;
  plat::OpenOptions o;
  o.overlapped = true;
  if (plat::world().OpenDevice(name, o, &dev) != plat::Err::Ok) return nullptr;
  if (cable == kCom) {
    plat::CommConfig cfg;
    dev->GetCommConfig(&cfg);
    cfg.dcb.baudRate = kSerialBaud;
    dev->SetCommConfig(cfg);
  }
  return dev;
}

std::unique_ptr<kp::CBPort> OpenPort(int cable, bool direct) {
  std::unique_ptr<kp::CBPort> port;
  kp::PortSettings s;
  s.portNumber = 1;
  s.writeTimeoutMs = 60000;
  s.readTimeoutMs = 5000;
  if (cable == kUsb) port = std::make_unique<kp::CUSBPort>();
  if (cable == kLpt) port = std::make_unique<kp::CECP>();
  if (cable == kCom) {
    port = std::make_unique<kp::CUartPort>();
    s.baud = kSerialBaud;
    s.byteSize = 8;
    s.flow = 0;
  }
  if (!port->Open(&s, direct ? 0x1 : 0x100)) return nullptr;
  return port;
}

// Seconds and host processor seconds of the raw write of the same bytes in this run.
std::map<int, std::pair<double, double>> g_raw;

double LineRate(int cable) { return cable == kCom ? kSerialBaud / 10.0 : kLinkRate; }

// mode 0: raw device writes; 1: lent ring; 2: direct 64 KiB writes.
void BM_Stream(benchmark::State& state) {
  const int cable = static_cast<int>(state.range(0)), mode = static_cast<int>(state.range(1));
  World w;
  {
    // One byte first, so that the link's own thread runs before the threads are counted:
    // it is the world's, not the host's.
    std::unique_ptr<plat::Device> warm = OpenRaw(cable);
    uint32_t n = 0;
    const uint8_t b = 0x55;
    if (!warm || warm->Write(&b, 1, &n, 5000) != plat::Err::Ok || warm->Flush(5000) != plat::Err::Ok) {
      state.SkipWithError("open failed");
      return;
    }
  }
  const auto world = ThreadCpu();
  std::unique_ptr<plat::Device> dev;
  std::unique_ptr<kp::CBPort> port;
  if (mode == 0 ? !(dev = OpenRaw(cable)) : !(port = OpenPort(cable, mode == 2))) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> image(kImage, 0x55);
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    const auto before = ThreadCpu();
    const auto t0 = Clock::now();
    bool ok = true;
    if (mode == 0) {
      plat::AsyncIo io;
      for (size_t sent = 0; sent < kImage && ok;) {
        uint32_t n = 0;
        const uint32_t len = static_cast<uint32_t>(std::min<size_t>(kImage - sent, 65536));
        plat::Err e = dev->WriteAsync(image.data() + sent, len, io, &n);
        if (e == plat::Err::Pending) e = io.Wait(plat::kInfinite, &n);
        ok = e == plat::Err::Ok;
        sent += n;
      }
      ok = ok && dev->Flush(60000) == plat::Err::Ok;
    } else if (mode == 1) {
      kp::RingState lent{image.data(), kImage, kImage, 0, static_cast<int32_t>(kImage)};
      kp::RingState own;
      port->SwapTransmitRing(&own, &lent);
      port->ReleaseWriter();
      ok = port->WaitFor(2, 60000);
      port->HoldWriter(false);
      port->SwapTransmitRing(nullptr, &own);
    } else {
      for (size_t sent = 0; sent < kImage && ok;) {
        unsigned put = 0;
        const unsigned len = static_cast<unsigned>(std::min<size_t>(kImage - sent, 65536));
        ok = port->Write(image.data() + sent, len, &put);
        sent += put;
      }
    }
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += HostCpu(before, ThreadCpu(), world);
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  wall /= n;
  cpu /= n;
  state.counters["line_share"] = static_cast<double>(kImage) / LineRate(cable) / wall;
  state.counters["host_cores"] = cpu / wall;
  if (mode == 0) {
    g_raw[cable] = {wall, cpu};
  } else if (g_raw.count(cable) != 0) {
    state.counters["vs_raw"] = g_raw[cable].first / wall;
    state.counters["host_cores_over_raw"] = cpu / wall - g_raw[cable].second / g_raw[cable].first;
  }
  if (port) port->Close();
}
BENCHMARK(BM_Stream)
    ->ArgNames({"cable", "mode"})
    ->ArgsProduct({{kUsb, kLpt, kCom}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Reads exactly n bytes; in buffered mode woken by the port when bytes arrive.
bool ReadExact(kp::CBPort& port, uint8_t* out, unsigned n, bool buffered) {
  unsigned total = 0;
  auto end = Clock::now() + std::chrono::seconds(5);
  while (total < n) {
    unsigned got = 0;
    if (buffered && !port.WaitFor(1, 5000)) return false;
    if (!port.Read(out + total, n - total, &got)) return false;
    total += got;
    if (Clock::now() > end) return false;
  }
  return true;
}

// One exchange as the component does it: write, announce the reply, read it; for the
// data query then the announced data bytes.
bool Exchange(kp::CBPort& port, bool buffered, bool query) {
  const std::vector<uint8_t>& cmd = query ? kQuery : kHandshake;
  const unsigned expect = static_cast<unsigned>(cmd.size() + (query ? 2 : 0));
  port.ResetBuffers(0);
  unsigned put = 0;
  if (!port.Write(cmd.data(), static_cast<unsigned>(cmd.size()), &put) || put != cmd.size()) return false;
  if (buffered) {
    port.ExpectBytes(static_cast<uint16_t>(expect));
    port.SetOptions(kp::ReplyExpected);
    port.ReleaseWriter();
  }
  uint8_t reply[16];
  if (!ReadExact(port, reply, expect, buffered)) return false;
  if (query) {
    unsigned len = (reply[cmd.size()] << 8) | reply[cmd.size() + 1];
    if (buffered) {
      port.ExpectBytes(static_cast<uint16_t>(len));
      port.ReleaseReader();
    }
    if (!ReadExact(port, reply, len, buffered)) return false;
  }
  if (buffered) {
    port.HoldReader();
    port.HoldWriter(false);
  }
  return true;
}

// The same exchange straight on the device: write, then read the reply as it comes.
bool RawExchange(plat::Device& dev, bool query) {
  const std::vector<uint8_t>& cmd = query ? kQuery : kHandshake;
  uint32_t n = 0;
  if (dev.Write(cmd.data(), static_cast<uint32_t>(cmd.size()), &n, 2000) != plat::Err::Ok) return false;
  uint8_t reply[16];
  size_t got = 0, want = cmd.size() + (query ? 2 : 0);
  while (got < want) {
    if (dev.Read(reply + got, static_cast<uint32_t>(want - got), &n, 2000) != plat::Err::Ok || n == 0) return false;
    got += n;
    if (query && got == cmd.size() + 2 && want == got) want += static_cast<size_t>(reply[cmd.size()] << 8 | reply[cmd.size() + 1]);
  }
  return true;
}

// mode 0: straight on the device; 1: direct port; 2: buffered port.
void BM_RoundTrip(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const bool query = state.range(1) != 0;
  World w;
  std::unique_ptr<plat::Device> dev;
  std::unique_ptr<kp::CBPort> port;
  if (mode == 0) {
    const auto list = plat::world().usb().PresentPrinterInterfaces();
    if (list.empty() || plat::world().OpenDevice(list.front().devicePath, plat::OpenOptions{true, true}, &dev) !=
                            plat::Err::Ok) {
      state.SkipWithError("open failed");
      return;
    }
  } else if (!(port = OpenPort(kUsb, mode == 1))) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (mode == 0 ? !RawExchange(*dev, query) : !Exchange(*port, mode == 2, query)) {
      state.SkipWithError("exchange failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p90_us"] = us[us.size() * 9 / 10];
  }
  if (port) port->Close();
}
BENCHMARK(BM_RoundTrip)
    ->ArgNames({"mode", "query"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kpbench::RunWithTargets(argc, argv, "transport_component_port_bench",
                                 [](const kpbench::Runs& runs, kpbench::Report& r) {
    for (int cable : {kUsb, kLpt, kCom}) {
      for (int mode : {1, 2}) {
        const std::string name = "BM_Stream/cable:" + std::to_string(cable) + "/mode:" + std::to_string(mode);
        const std::string what = std::string("stream 1 MiB, ") + kCableNames[cable] + (mode == 1 ? ", lent ring" : ", direct 64 KiB");
        const double share = runs.Counter(name, "vs_raw"), cpu = runs.Counter(name, "host_cores_over_raw", 1e9);
        if (share < 0) {
          r.Failed(what);
          continue;
        }
        r.Figure(what + ": rate against the raw write", share, "x", ">= 0.98", share >= 0.98);
        r.Figure(std::string("  host threads' processor above the raw write's"), 100.0 * cpu, "%", "<= 5 %",
                 cpu <= 0.05);
      }
    }
    for (int query : {0, 1}) {
      const std::string q = "/query:" + std::to_string(query);
      const double raw = runs.Counter("BM_RoundTrip/mode:0" + q, "p50_us");
      for (int mode : {1, 2}) {
        const double p50 = runs.Counter("BM_RoundTrip/mode:" + std::to_string(mode) + q, "p50_us");
        const std::string what = std::string(query ? "data query" : "handshake") +
                                 (mode == 1 ? ", direct" : ", buffered") + ": above the raw exchange, p50";
        if (raw < 0 || p50 < 0) {
          r.Failed(what);
          continue;
        }
        r.Figure(what, (p50 - raw) / 1000.0, "ms", "<= 0.1 ms", p50 - raw <= 100.0);
      }
    }
  });
}
