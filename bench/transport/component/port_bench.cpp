// The control component's ports on a simulated link of 1 MB/s, clock scale 1:
//  - streaming 1 MiB through a lent transmit ring, and through direct 64 KiB writes:
//    rate as a share of the link rate (target >= 0.98), host CPU as a share of one core
//    (target <= 5 %);
//  - command round trips (the 10-byte handshake with its echo; a data query with 3 data
//    bytes) in direct and buffered mode: time above the link's own transfer time, p50
//    (target <= 2 ms).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/sim_world.h"
#include "platform/world.h"
#include "transport/component/ports.h"
#include "vprinter/sim_setup.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLinkRate = 1'000'000;
constexpr size_t kImage = 1 << 20;

const std::vector<uint8_t> kHandshake = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 0x4D, 0x4F, 0x44, 0x45, 0x00};
const std::vector<uint8_t> kQuery = {0x1D, 0x01, 0x01};
const std::vector<uint8_t> kQueryAnswer = {0x1D, 0x01, 0x01, 0x00, 0x03, 0x0A, 0x0B, 0x0C};

// The virtual printer on its USB cable at 1 MB/s, or (--echo-peer) a small peer that
// answers the two commands and swallows everything else.
class PrinterPeer : public plat::sim::SimPeer {
 public:
  void OnHostData(plat::sim::SimPort& port, const uint8_t* data, size_t n) override {
    if (n > 64) return;  // image data
    pending_.insert(pending_.end(), data, data + n);
    if (pending_ == kHandshake) {
      port.SendToHost(kHandshake);
      pending_.clear();
    } else if (pending_ == kQuery) {
      port.SendToHost(kQueryAnswer);
      pending_.clear();
    } else if (pending_.size() >= kHandshake.size()) {
      pending_.clear();
    }
  }

 private:
  std::vector<uint8_t> pending_;  // called under the port's peer lock
};

bool g_echoPeer = false;

struct World {
  World() {
    if (g_echoPeer) {
      auto w = std::make_unique<plat::sim::SimWorld>();
      w->AttachUsb(0x1FC9, 0x7614, "BENCH", std::make_shared<PrinterPeer>()).SetRate(kLinkRate);
      scoped = std::make_unique<plat::ScopedWorld>(std::move(w));
      return;
    }
    vprinter::PrinterConfig cfg;
    cfg.unlimitedRate = false;
    cfg.usbBytesPerSecond = kLinkRate;
    auto w = vprinter::MakeSimWorldWithPrinter(&printer, {}, cfg);
    printer->SetQueryData(kQuery, {0x0A, 0x0B, 0x0C});
    scoped = std::make_unique<plat::ScopedWorld>(std::move(w));
  }
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  std::unique_ptr<plat::ScopedWorld> scoped;
};

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU share and time of the raw device writes in this run: what the link and the printer
// cost by themselves (both run in this process); the ports' own cost is what comes on top.
double g_rawCpuShare = -1;
double g_rawWall = -1;

constexpr double kLinkShareTarget = 0.98;
constexpr double kCpuShareTarget = 0.05;
constexpr double kAddedTargetMs = 2.0;

// link_share is against the link's own time; vs_raw against the raw device write of this
// run; the *_target counters are the figure over its target (>= 1, resp. <= 1, meets it).
void Report(benchmark::State& state, double wall, double cpu, size_t bytes) {
  double ideal = static_cast<double>(bytes) / kLinkRate;
  state.counters["link_share"] = ideal / wall;
  state.counters["link_share_target"] = ideal / wall / kLinkShareTarget;
  state.counters["cpu_share"] = cpu / wall;
  if (g_rawCpuShare >= 0) {
    state.counters["port_cpu_share"] = cpu / wall - g_rawCpuShare;
    state.counters["port_cpu_target"] = (cpu / wall - g_rawCpuShare) / kCpuShareTarget;
  }
  if (g_rawWall > 0) state.counters["vs_raw"] = g_rawWall / wall;
  state.counters["MB_per_s"] = static_cast<double>(bytes) / wall / 1e6;
}

// The baseline: 64 KiB overlapped writes straight on the platform device.
void BM_StreamRawDevice(benchmark::State& state) {
  World w;
  std::unique_ptr<plat::Device> dev;
  plat::OpenOptions oo;
  oo.overlapped = true;
  if (plat::world().OpenDevice("\\\\?\\USB#VID_1FC9&PID_7614#" + std::string(g_echoPeer ? "BENCH" : "VP000001") +
                                   "#" + plat::kUsbPrintInterfaceGuid,
                               oo, &dev) != plat::Err::Ok) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> image(kImage, 0x55);
  plat::AsyncIo io;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    double c0 = CpuSeconds();
    for (size_t sent = 0; sent < kImage;) {
      uint32_t n = 0;
      uint32_t len = static_cast<uint32_t>(std::min<size_t>(kImage - sent, 65536));
      plat::Err e = dev->WriteAsync(image.data() + sent, len, io, &n);
      if (e == plat::Err::Pending) e = io.Wait(plat::kInfinite, &n);
      if (e != plat::Err::Ok) {
        state.SkipWithError("write failed");
        break;
      }
      sent += n;
    }
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += CpuSeconds() - c0;
  }
  Report(state, wall / state.iterations(), cpu / state.iterations(), kImage);
  g_rawCpuShare = cpu / wall;
  g_rawWall = wall / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamRawDevice)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamLentRing(benchmark::State& state) {
  World w;
  kp::CUSBPort port;
  kp::PortSettings s;
  s.portNumber = 1;
  if (!port.Open(&s, 0x100)) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> image(kImage, 0x55);
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    kp::RingState lent{image.data(), kImage, kImage, 0, static_cast<int32_t>(kImage)};
    kp::RingState own;
    auto t0 = Clock::now();
    double c0 = CpuSeconds();
    port.SwapTransmitRing(&own, &lent);
    port.ReleaseWriter();
    if (!port.WaitFor(2, 60000)) state.SkipWithError("ring did not empty");
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += CpuSeconds() - c0;
    port.HoldWriter(false);
    port.SwapTransmitRing(nullptr, &own);
  }
  Report(state, wall / state.iterations(), cpu / state.iterations(), kImage);
  port.Close();
}
BENCHMARK(BM_StreamLentRing)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamDirect64K(benchmark::State& state) {
  World w;
  kp::CUSBPort port;
  kp::PortSettings s;
  s.portNumber = 1;
  s.writeTimeoutMs = 60000;
  if (!port.Open(&s, 0x1)) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> image(kImage, 0x55);
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    double c0 = CpuSeconds();
    for (size_t sent = 0; sent < kImage;) {
      unsigned put = 0;
      unsigned len = static_cast<unsigned>(std::min<size_t>(kImage - sent, 65536));
      if (!port.Write(image.data() + sent, len, &put)) {
        state.SkipWithError("write failed");
        break;
      }
      sent += put;
    }
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += CpuSeconds() - c0;
  }
  Report(state, wall / state.iterations(), cpu / state.iterations(), kImage);
  port.Close();
}
BENCHMARK(BM_StreamDirect64K)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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

void BM_RoundTrip(benchmark::State& state) {
  const bool buffered = state.range(0) != 0;
  const bool query = state.range(1) != 0;
  World w;
  kp::CUSBPort port;
  kp::PortSettings s;
  s.portNumber = 1;
  if (!port.Open(&s, buffered ? 0x100 : 0x1)) {
    state.SkipWithError("open failed");
    return;
  }
  // Bytes on the wire in both directions, at the link rate.
  const size_t wire = query ? kQuery.size() + kQueryAnswer.size() : 2 * kHandshake.size();
  const double linkUs = static_cast<double>(wire) * 1e6 / kLinkRate;
  std::vector<double> added;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!Exchange(port, buffered, query)) {
      state.SkipWithError("exchange failed");
      break;
    }
    added.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() - linkUs);
  }
  std::sort(added.begin(), added.end());
  if (!added.empty()) {
    state.counters["added_p50_ms"] = added[added.size() / 2] / 1000;
    state.counters["added_p90_ms"] = added[added.size() * 9 / 10] / 1000;
    state.counters["link_ms"] = linkUs / 1000;
    // The whole round trip against the link's own transfer time, and the added time
    // against its target.
    state.counters["vs_link"] = (added[added.size() / 2] + linkUs) / linkUs;
    state.counters["added_p50_target"] = added[added.size() / 2] / 1000 / kAddedTargetMs;
  }
  port.Close();
}
BENCHMARK(BM_RoundTrip)
    ->ArgNames({"buffered", "query"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--echo-peer") g_echoPeer = true;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
