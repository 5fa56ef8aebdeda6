// Figures of the register download, measured in one run:
//  1. image bytes per second through the simulated register port, against the printer's
//     nominal rate (one byte per busy time): at least 0.95; the bare handshake loop on the
//     same port is shown beside it (what any host could reach on this machine now);
//  2. the system calls one SendByte makes on the Linux provider (ppdev ioctls);
//  3. the processor time the wait for a busy printer takes, per second of waiting.
#include <sys/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "lptdownload/lpt_download.h"
#include "platform/linux/parallel.h"
#include "platform/sim/sim_world.h"
#include "vprinter/sim_setup.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ppdev that counts the calls the provider makes.
class CountingSeam : public plat::linux_world::SysCalls {
 public:
  int Open(const std::string&, int) override { return Enter(), 3; }
  int Close(int) override { return Enter(), 0; }
  int Ioctl(int, unsigned long req, void* arg) override {
    Enter();
    if (req == PPRSTATUS) *static_cast<uint8_t*>(arg) = 0x98;
    return 0;
  }
  ssize_t Read(int, void*, size_t) override { return Enter(), -EAGAIN; }
  ssize_t Write(int, const void*, size_t n) override { return Enter(), static_cast<ssize_t>(n); }
  int SetNonBlocking(int, bool) override { return Enter(), 0; }
  void SleepMicroseconds(uint32_t) override {}
  uint64_t calls = 0;

 private:
  void Enter() { ++calls; }
};

using kpbench::ThreadCpuSeconds;

// A printer that never gets ready.
class BusyPeer : public plat::sim::SimRegisterPeer {
 public:
  uint8_t ReadStatus() override { return 0x18; }
  uint8_t ReadControl() override { return 4; }
  uint8_t ReadData() override { return 0; }
  void WriteData(uint8_t) override {}
  void WriteControl(uint8_t) override {}
};

void Throughput(kpbench::Report& report) {
  vprinter::PrinterConfig cfg;
  cfg.lptByteBusyUs = 20;  // 50000 bytes per second at most
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  plat::ScopedWorld world(vprinter::MakeSimWorldWithPrinter(&printer, {}, cfg));
  printer->EnterLptDownloadMode();
  lpt::CLptDownload engine;
  if (!engine.Prepare() || !engine.ProbeReady()) {
    report.Failed("image through the register model");
    return;
  }
  std::vector<uint8_t> image(100000, 'X');
  // The least any host can do on this port: the bare handshake on the registers.
  double bare = 0;
  {
    std::unique_ptr<plat::RawParallel> regs;
    plat::world().OpenRawParallel(1, &regs);
    auto b0 = Clock::now();
    for (uint8_t v : image) {
      while ((regs->ReadStatus() & 0x98) != 0x98) {
      }
      regs->WriteData(v);
      regs->WriteControl(5);
      regs->WriteControl(4);
    }
    bare = static_cast<double>(image.size()) / Seconds(Clock::now() - b0);
  }
  auto t0 = Clock::now();
  bool ok = engine.SendImage(image.data(), image.size());
  double s = Seconds(Clock::now() - t0);
  engine.Release();
  double rate = static_cast<double>(image.size()) / s;
  double accept = 1e6 / cfg.lptByteBusyUs;
  report.Info("the printer's nominal rate (1 / busy time), bytes per second", accept, "B/s");
  report.Info("image through the register model, bytes per second", rate, "B/s");
  report.Figure("image rate against the printer's nominal rate", ok ? rate / accept : 0, "x", ">= 0.95",
                ok && rate / accept >= 0.95);
  report.Info("  the bare handshake loop against the nominal rate", bare / accept, "x");
}

void SendByteCost(kpbench::Report& report) {
  CountingSeam seam;
  std::unique_ptr<plat::RawParallel> regs;
  if (plat::linux_world::OpenPpdevRegisters("/dev/fake", seam, &regs) != plat::Err::Ok) return;
  auto io = plat::MakeRawParallelPortIo([&](std::unique_ptr<plat::RawParallel>* out, plat::PortIoProblem*) {
    *out = std::move(regs);
    return plat::Err::Ok;
  });
  plat::PortIo* raw = io.get();
  lpt::CLptDownload engine([&]() mutable { return std::move(io); });
  engine.Prepare();
  constexpr size_t kBytes = 20000;
  uint64_t before = seam.calls;
  for (size_t i = 0; i < kBytes; ++i) engine.SendByte(static_cast<uint8_t>(i));
  (void)raw;
  report.Info("SendByte through ppdev: system calls per byte", static_cast<double>(seam.calls - before) / kBytes,
              "");
  engine.Release();
}

void BusyWaitCpu(kpbench::Report& report) {
  auto sim = std::make_unique<plat::sim::SimWorld>();
  sim->AttachRawParallel(1, std::make_shared<BusyPeer>());
  plat::ScopedWorld world(std::move(sim));
  lpt::CLptDownload engine;
  engine.Prepare();
  std::atomic<double> cpu{0};
  auto t0 = Clock::now();
  std::thread waiter([&] {
    double c0 = ThreadCpuSeconds();
    engine.SendByte(0x41);  // waits until abandoned
    cpu = ThreadCpuSeconds() - c0;
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  engine.Abandon();
  waiter.join();
  double wall = Seconds(Clock::now() - t0);
  report.Figure("processor time of the wait for a busy printer (this thread)", 100.0 * cpu / wall, "%",
                "<= 3 %", 100.0 * cpu / wall <= 3.0);
  engine.Release();
}

}  // namespace

int main() {
  kpbench::Report report("lptdownload_transfer_bench");
  std::printf("Register download (simulated parallel port, real-time clock)\n");
  Throughput(report);
  SendByteCost(report);
  BusyWaitCpu(report);
  return report.Finish();
}
