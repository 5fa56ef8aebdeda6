// The printer's own cost per byte (print data, firmware images, panel requests), through
// its USB peer with a port that only counts. The ratio to the fastest link (USB at about
// 1 MB/s) shows the printer is never what limits a transfer.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "vprinter/formats.h"
#include "vprinter/virtual_printer.h"

namespace {

class CountingPort final : public plat::sim::SimPort {
 public:
  const std::string& Name() const override { return name_; }
  plat::DeviceKind Kind() const override { return plat::DeviceKind::Usb; }
  void SendToHost(const uint8_t*, size_t n) override { sent += n; }
  void SetModemStatus(uint32_t) override {}
  plat::sim::SerialLine HostLine() const override { return {}; }
  void SetRate(uint32_t) override {}
  void SetStalled(bool) override {}
  void SetPresent(bool) override {}
  bool Present() const override { return true; }
  bool OpenByHost() const override { return true; }
  void ClearToHost() override {}
  uint64_t BytesFromHost() const override { return 0; }
  uint64_t sent = 0;

 private:
  std::string name_ = "bench";
};

constexpr double kUsbLinkBytesPerSecond = 1'000'000;

// bytes_per_second, and the same as a multiple of the USB link's rate.
void Report(benchmark::State& state, size_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
  state.counters["times_usb_link"] = benchmark::Counter(
      static_cast<double>(state.iterations() * bytesPerIteration) / kUsbLinkBytesPerSecond, benchmark::Counter::kIsRate);
}

void BM_PrintData(benchmark::State& state) {
  vprinter::PrinterConfig cfg;
  cfg.printStoreLimit = 1 << 20;
  auto printer = std::make_shared<vprinter::VirtualPrinter>(cfg);
  auto peer = printer->UsbPeer();
  CountingPort port;
  printer->BindPort(vprinter::Transport::Usb, &port);
  std::vector<uint8_t> chunk(65536);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(0x20 + i % 90);
  size_t stored = 0;
  for (auto _ : state) {
    // The store is emptied before it fills, untimed: a full store would make later
    // iterations time its scan instead of taking the bytes.
    if (stored + chunk.size() > cfg.printStoreLimit) {
      state.PauseTiming();
      printer->ClearPrintData();
      stored = 0;
      state.ResumeTiming();
    }
    peer->OnHostData(port, chunk.data(), chunk.size());
    stored += chunk.size();
  }
  Report(state, chunk.size());
}
BENCHMARK(BM_PrintData);

void BM_FirmwareImage(benchmark::State& state) {
  std::vector<uint8_t> body(1 << 20, 0x5A);
  std::vector<uint8_t> img = vprinter::MakeFirmwareFile("FLA", body, "V1");
  for (auto _ : state) {
    vprinter::ImageReceiver r;
    for (size_t pos = 0; pos < img.size(); pos += 65536)
      r.Feed(img.data() + pos, std::min<size_t>(65536, img.size() - pos));
    benchmark::DoNotOptimize(r.Valid());
  }
  Report(state, img.size());
}
BENCHMARK(BM_FirmwareImage);

void BM_PanelRequest(benchmark::State& state) {
  auto printer = std::make_shared<vprinter::VirtualPrinter>();
  auto peer = printer->UsbPeer();
  CountingPort port;
  printer->BindPort(vprinter::Transport::Usb, &port);
  std::vector<uint8_t> in = {0x1D, 0x1A, 0x01};
  std::vector<uint8_t> out;
  peer->OnRequest(port, plat::req::kUsbVendorSetCommand, in, &out);
  std::vector<uint8_t> enter = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 0x4D, 0x4F, 0x44, 0x45, 0x15};
  peer->OnHostData(port, enter.data(), enter.size());
  std::string http = "GET /report.htm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<uint8_t> frame(enter.begin(), enter.end() - 1);
  frame.push_back(0x7A);
  frame.push_back(static_cast<uint8_t>(http.size() >> 8));
  frame.push_back(static_cast<uint8_t>(http.size()));
  frame.insert(frame.end(), http.begin(), http.end());
  frame.push_back(0x1B);
  frame.push_back(0x5C);
  const uint64_t sentBefore = port.sent;
  for (auto _ : state) peer->OnHostData(port, frame.data(), frame.size());
  const double answer = static_cast<double>(port.sent - sentBefore) / static_cast<double>(state.iterations());
  state.counters["answer_bytes"] = answer;
  // Request and answer both cross the link: how many such exchanges the printer handles
  // in the time the link takes to carry one.
  state.counters["times_usb_link"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * (static_cast<double>(frame.size()) + answer) / kUsbLinkBytesPerSecond,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PanelRequest);

}  // namespace
