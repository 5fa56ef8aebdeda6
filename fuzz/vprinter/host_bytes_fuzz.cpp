// Arbitrary host bytes on one of the printer's cables, in arbitrary pieces.
//
// Input: byte 0 picks the cable (and whether the serial line matches), byte 1 seeds the
// piece sizes, the rest is what the host writes. Status requests are mixed in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vprinter/virtual_printer.h"

namespace {

// Stands in for the host's end of the cable. Bytes for the host are collected in last_ while the
// port is present; modem status, rate and stall changes are dropped, and the port counts as open
// throughout.
class FakePort final : public plat::sim::SimPort {
 public:
  explicit FakePort(plat::DeviceKind k) : kind_(k) {}
  const std::string& Name() const override { return name_; }
  plat::DeviceKind Kind() const override { return kind_; }
  void SendToHost(const uint8_t* d, size_t n) override {
    if (!present_) return;
    last_.insert(last_.end(), d, d + n);
    // Past 4096 bytes only the newest 64 are kept, so a long input cannot make the answers pile up
    // in memory.
    if (last_.size() > 4096) last_.erase(last_.begin(), last_.end() - 64);
  }
  void SetModemStatus(uint32_t) override {}
  plat::sim::SerialLine HostLine() const override { return line_; }
  void SetRate(uint32_t) override {}
  void SetStalled(bool) override {}
  void SetPresent(bool p) override { present_ = p; }
  bool Present() const override { return present_; }
  bool OpenByHost() const override { return true; }
  void ClearToHost() override {}
  uint64_t BytesFromHost() const override { return 0; }

  std::vector<uint8_t> last_;
  plat::sim::SerialLine line_;
  bool present_ = true;

 private:
  plat::DeviceKind kind_;
  std::string name_ = "fuzz";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const vprinter::Transport kCables[] = {vprinter::Transport::Usb, vprinter::Transport::Parallel,
                                                vprinter::Transport::LptFile, vprinter::Transport::Serial};
  static const plat::DeviceKind kKinds[] = {plat::DeviceKind::Usb, plat::DeviceKind::Parallel,
                                            plat::DeviceKind::LptFile, plat::DeviceKind::Serial};
  // One index picks the transport, the device kind and the peer, so both tables and the choice
  // below must keep the same order. Byte 0 = 0x13 gives 19 % 4 = 3, the serial cable, and its bit
  // 4 also changes the speed.
  size_t c = data[0] % 4;
  uint8_t seed = data[1];
  vprinter::PrinterConfig cfg;
  cfg.printStoreLimit = 1 << 16;
  auto printer = std::make_shared<vprinter::VirtualPrinter>(cfg);
  FakePort port(kKinds[c]);
  if (data[0] & 0x10) port.line_.config.dcb.baudRate = 19200;  // a host on the wrong speed
  auto peer = c == 0 ? printer->UsbPeer() : c == 1 ? printer->ParallelPeer() : c == 2 ? printer->LptFilePeer()
                                                                                       : printer->SerialPeer();
  printer->BindPort(kCables[c], &port);
  peer->OnOpen(port);
  size_t pos = 2;
  while (pos < size) {
    // Wraps at 256, so the same input is cut the same way on each run: seed 0 becomes 11 (piece
    // 12), then 418 - 256 = 162 (piece 66). A piece has at least one byte, so the loop always
    // advances.
    seed = static_cast<uint8_t>(seed * 37 + 11);
    size_t piece = 1 + seed % 97;
    if (piece > size - pos) piece = size - pos;
    peer->OnHostData(port, data + pos, piece);
    if (seed % 13 == 0) {
      std::vector<uint8_t> out;
      // The three cables other than USB share the parallel query, the serial one included.
      peer->OnRequest(port, c == 0 ? plat::req::kUsbGetLptStatus : plat::req::kParQueryInformation, {}, &out);
    }
    pos += piece;
  }
  peer->OnClose(port);
  return 0;
}
