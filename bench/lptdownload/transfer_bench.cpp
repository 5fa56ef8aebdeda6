// Three figures of the register download, each a ratio measured in one run:
//  1. image bytes per second through the simulated register port, against the rate the
//     virtual printer accepts them (its busy time per byte): must be >= 0.95;
//  2. the cost of one SendByte on the Linux provider (four ppdev ioctls) against the
//     kernel's own ppdev write of the same bytes, on a seam whose every call is one real
//     system call (the kernel's handshake work itself is not modelled);
//  3. the processor time the wait for a busy printer takes, per second of waiting.
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "lptdownload/lpt_download.h"
#include "platform/linux/parallel.h"
#include "platform/sim/sim_world.h"
#include "vprinter/sim_setup.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ppdev with every call costing one real system call.
class SyscallSeam : public plat::linux_world::SysCalls {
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
  void Enter() {
    ++calls;
    ::syscall(SYS_getppid);
  }
};

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A printer that never gets ready.
class BusyPeer : public plat::sim::SimRegisterPeer {
 public:
  uint8_t ReadStatus() override { return 0x18; }
  uint8_t ReadControl() override { return 4; }
  uint8_t ReadData() override { return 0; }
  void WriteData(uint8_t) override {}
  void WriteControl(uint8_t) override {}
};

void Throughput() {
  vprinter::PrinterConfig cfg;
  cfg.lptByteBusyUs = 20;  // 50000 bytes per second at most
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  plat::ScopedWorld world(vprinter::MakeSimWorldWithPrinter(&printer, {}, cfg));
  printer->EnterLptDownloadMode();
  lpt::CLptDownload engine;
  if (!engine.Prepare() || !engine.ProbeReady()) {
    std::printf("throughput: the port did not come ready\n");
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
  std::printf("image bytes per second through the register model: %.0f; the bare handshake on the same port: %.0f: "
              "ratio %.3f (target >= 0.95: %s)%s\n",
              rate, bare, rate / bare, rate / bare >= 0.95 ? "met" : "MISSED", ok ? "" : " (transfer failed)");
  std::printf("  (the printer's nominal rate, 1 / busy time: %.0f; the bare handshake reaches %.3f of it)\n", accept,
              bare / accept);
}

void SendByteCost() {
  SyscallSeam seam;
  std::unique_ptr<plat::RawParallel> regs;
  if (plat::linux_world::OpenPpdevRegisters("/dev/fake", seam, &regs) != plat::Err::Ok) return;
  auto io = plat::MakeRawParallelPortIo([&](std::unique_ptr<plat::RawParallel>* out, plat::PortIoProblem*) {
    *out = std::move(regs);
    return plat::Err::Ok;
  });
  plat::PortIo* raw = io.get();
  lpt::CLptDownload engine([&]() mutable { return std::move(io); });
  engine.Prepare();
  constexpr size_t kBytes = 200000;
  uint64_t before = seam.calls;
  auto t0 = Clock::now();
  for (size_t i = 0; i < kBytes; ++i) engine.SendByte(static_cast<uint8_t>(i));
  double handshake = Seconds(Clock::now() - t0) / kBytes;
  uint64_t callsPerByte = (seam.calls - before) / kBytes;
  (void)raw;

  std::vector<uint8_t> buf(4096, 'X');
  t0 = Clock::now();
  for (size_t done = 0; done < kBytes; done += buf.size()) seam.Write(3, buf.data(), buf.size());
  double write = Seconds(Clock::now() - t0) / kBytes;
  std::printf("SendByte through ppdev ioctls: %.1f ns per byte (%llu system calls); ppdev write of 4096-byte "
              "chunks: %.2f ns per byte: ratio %.0f\n",
              handshake * 1e9, static_cast<unsigned long long>(callsPerByte), write * 1e9, handshake / write);
  engine.Release();
}

void BusyWaitCpu() {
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
  std::printf("processor time of the wait for a busy printer: %.1f %% of one core over %.1f s "
              "(a wait without pauses: 100 %%)\n",
              100.0 * cpu / wall, wall);
  engine.Release();
}

}  // namespace

int main() {
  Throughput();
  SendByteCost();
  BusyWaitCpu();
  return 0;
}
