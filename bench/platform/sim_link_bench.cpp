// The simulated link at a line rate: how much of the rate a host reaches with 64 KiB
// overlapped transfers, and how much CPU the process spends per second doing it (the link
// thread must sleep between its steps, not spin). Reported as counters:
//   rate_ratio   achieved bytes per second / line rate (1.0 = the full rate)
//   cpu_per_sec  process CPU seconds (user + system, all threads) per real second
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/sim/sim_world.h"
#include "platform/world.h"

namespace {

using namespace plat;
using namespace plat::sim;

constexpr uint32_t kRate = 1000000;     // bytes per second
constexpr uint32_t kTotal = 1u << 20;   // 1 MiB per run
constexpr uint32_t kChunk = 64u << 10;  // 64 KiB per transfer

class SinkPeer : public SimPeer {
 public:
  void OnHostData(SimPort&, const uint8_t*, size_t n) override { got += n; }
  std::atomic<uint64_t> got{0};
};

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Run {
  double real = 0;
  double cpu = 0;
};

// Measures one run of `body` and adds it to the totals.
template <class F>
void Measure(Run& total, F&& body) {
  double c0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  body();
  total.real += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  total.cpu += CpuSeconds() - c0;
}

void Report(benchmark::State& state, const Run& r, uint64_t bytes, uint32_t rate) {
  if (rate) state.counters["rate_ratio"] = (static_cast<double>(bytes) / r.real) / rate;
  state.counters["cpu_per_sec"] = r.cpu / r.real;
  state.counters["MB_per_s"] = static_cast<double>(bytes) / r.real / 1e6;
}

// Host to printer: 64 KiB writes, `depth` of them in flight (1 = issue, wait, issue next).
void BM_SimLinkWrite(benchmark::State& state) {
  const uint32_t rate = static_cast<uint32_t>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  ScopedWorld scope(std::make_unique<SimWorld>());
  auto& world = static_cast<SimWorld&>(plat::world());
  auto peer = std::make_shared<SinkPeer>();
  SimPort& port = world.AttachParallel(1, peer);
  port.SetRate(rate);
  std::vector<uint8_t> data(kTotal, 0x55);
  std::vector<std::unique_ptr<AsyncIo>> ios;
  for (int i = 0; i < depth; ++i) ios.push_back(std::make_unique<AsyncIo>());
  std::unique_ptr<Device> dev;
  OpenOptions o;
  o.overlapped = true;
  if (world.OpenDevice("LPT1:", o, &dev) != Err::Ok) {
    state.SkipWithError("open failed");
    return;
  }
  Run total;
  uint64_t bytes = 0;
  for (auto _ : state) {
    Measure(total, [&] {
      uint32_t issued = 0;
      int slot = 0;
      std::vector<bool> busy(static_cast<size_t>(depth), false);
      while (issued < kTotal || std::find(busy.begin(), busy.end(), true) != busy.end()) {
        AsyncIo& io = *ios[static_cast<size_t>(slot)];
        uint32_t n = 0;
        if (busy[static_cast<size_t>(slot)]) {
          if (io.Wait(kInfinite, &n) != Err::Ok) state.SkipWithError("write failed");
          busy[static_cast<size_t>(slot)] = false;
        }
        if (issued < kTotal) {
          Err e = dev->WriteAsync(data.data() + issued, kChunk, io, &n);
          if (e == Err::Pending) busy[static_cast<size_t>(slot)] = true;
          else if (e != Err::Ok) state.SkipWithError("write failed");
          issued += kChunk;
        }
        slot = (slot + 1) % depth;
      }
    });
    bytes += kTotal;
  }
  Report(state, total, bytes, rate);
  dev.reset();
}

// Printer to host: the peer sends 1 MiB, the host reads it with 64 KiB overlapped reads.
void BM_SimLinkRead(benchmark::State& state) {
  const uint32_t rate = static_cast<uint32_t>(state.range(0));
  ScopedWorld scope(std::make_unique<SimWorld>());
  auto& world = static_cast<SimWorld&>(plat::world());
  SimPort& port = world.AttachParallel(1, std::make_shared<SinkPeer>());
  port.SetRate(rate);
  std::vector<uint8_t> data(kTotal, 0xAA), buf(kChunk);
  AsyncIo io;
  std::unique_ptr<Device> dev;
  OpenOptions o;
  o.overlapped = true;
  if (world.OpenDevice("LPT1:", o, &dev) != Err::Ok) {
    state.SkipWithError("open failed");
    return;
  }
  Run total;
  uint64_t bytes = 0;
  for (auto _ : state) {
    Measure(total, [&] {
      port.SendToHost(data.data(), data.size());
      uint32_t got = 0;
      while (got < kTotal) {
        uint32_t n = 0;
        Err e = dev->ReadAsync(buf.data(), kChunk, io, &n);
        if (e == Err::Pending) e = io.Wait(kInfinite, &n);
        if (e != Err::Ok) {
          state.SkipWithError("read failed");
          return;
        }
        got += n;
      }
    });
    bytes += kTotal;
  }
  Report(state, total, bytes, rate);
  dev.reset();
}

// Only at a line rate: an unlimited link (rate 0) completes every transfer in the caller's
// thread without moving bytes over time, so its "rate" and CPU share would measure nothing
// but a few microseconds of bookkeeping.
BENCHMARK(BM_SimLinkWrite)->ArgNames({"rate", "depth"})
    ->Args({kRate, 1})->Args({kRate, 2})
    ->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SimLinkRead)->ArgNames({"rate"})
    ->Args({kRate})
    ->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
