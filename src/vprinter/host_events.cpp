// What the simulated ports report to the printer: a device opened or closed, bytes from
// the host (with the disconnect fault and the serial line check), the device requests of
// the USB and parallel class drivers, and serial line changes (the DTR reset train).
#include <algorithm>

#include "vprinter/printer_core.h"

namespace vprinter {

using namespace proto;

void PrinterCore::OnOpen(Transport t, const void* peer, plat::sim::SimPort& port) {
  Lock lk(mu_);
  Session& s = S(t);
  Learn(s, peer, port);
  s.open = true;
  EndPrintRun(s);
  if (t == Transport::Serial) {
    s.serial.hostLine = port.HostLine();
    s.serial.hostLineKnown = true;
  }
  Note(s, "opened");
  if (t == Transport::Parallel && s.nibbleArmed && Up()) {
    // After the reverse-channel negotiation the printer announces itself once.
    s.nibbleArmed = false;
    Answer a;
    a.bytes = {kEsc, kEndMark};
    Reply(s, std::move(a));
  }
}

void PrinterCore::OnClose(Transport t, const void* peer, plat::sim::SimPort& port) {
  Lock lk(mu_);
  Session& s = S(t);
  Learn(s, peer, port);
  s.open = false;
  EndPrintRun(s);
  // A command or frame cut by the close is forgotten; the mode stays.
  if (s.mode == Mode::Command || s.mode == Mode::Panel) ResetParser(s);
  Note(s, "closed");
}

void PrinterCore::OnLineChange(Transport t, const void* peer, plat::sim::SimPort& port,
                                        const plat::sim::SerialLine& line) {
  Lock lk(mu_);
  Session& s = S(t);
  Learn(s, peer, port);
  s.serial.hostLine = line;
  s.serial.hostLineKnown = true;
  bool fell = s.serial.dtr && !line.dtr;
  s.serial.dtr = line.dtr;
  ApplyModem(s);
  if (fell && Up()) {
    uint64_t now = NowMs();
    s.serial.dtrFalls = (s.serial.dtrFalls > 0 && now - s.serial.lastDtrFallMs <= kDtrPulseGapMs) ? s.serial.dtrFalls + 1 : 1;
    s.serial.lastDtrFallMs = now;
    if (s.serial.dtrFalls >= kDtrResetFalls) {
      s.serial.dtrFalls = 0;
      Note(s, "reset by DTR pulses");
      // Later than the host's last pulse, so its own line changes still succeed.
      HostReset(s, 500);
    }
  }
}

void PrinterCore::OnHostData(Transport t, const void* peer, plat::sim::SimPort& port, const uint8_t* d,
                                      size_t n) {
  Lock lk(mu_);
  Session& s = S(t);
  Learn(s, peer, port);
  counters_.bytesFromHost += n;
  if (s.downloadStalled && !s.disconnected) {
    // Bytes already on their way when the link stalled: kept for later, in order.
    s.stash.insert(s.stash.end(), d, d + n);
    return;
  }
  if (!Up() || s.disconnected) {
    Record(s, '<', d, n, "dropped: the printer is not ready");
    return;
  }
  size_t take = n;
  bool cut = false;
  if (fault_.kind == FaultKind::DisconnectAtByte) {
    uint64_t left = fault_.atByte > faultBytes_ ? fault_.atByte - faultBytes_ : 0;
    if (take >= left) {
      take = static_cast<size_t>(left);
      cut = true;
    }
    faultBytes_ += take;
  }
  if (t == Transport::Serial && s.serial.switchToken && s.mode == Mode::Command &&
      NowMs() - s.serial.switchAtMs >= cfg_.serialPanelWaitMs) {
    s.serial.switchToken = 0;  // the wait for the panel command is over, timer or not
    SetSessionLine(s, ownLine_);
  }
  if (t == Transport::Serial && !LinePasses(s)) {
    counters_.lineDropped += take;
    Record(s, '<', d, take, "lost: host line differs from the printer's");
  } else {
    Feed(s, d, take);
  }
  if (cut) PullCable(s, "cable pulled (disconnect fault)");
}

plat::Err PrinterCore::OnRequest(Transport t, const void* peer, plat::sim::SimPort& port, uint32_t code,
                                          const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  Lock lk(mu_);
  Session& s = S(t);
  Learn(s, peer, port);
  const bool usb = t == Transport::Usb, par = t == Transport::Parallel;
  switch (code) {
    case plat::req::kUsbGetLptStatus:
      if (!usb) return plat::Err::InvalidFunction;
      *out = {UsbStatusLocked()};
      return plat::Err::Ok;
    case plat::req::kUsbGet1284Id:
      if (!usb) return plat::Err::InvalidFunction;
      *out = DeviceIdBytes();
      return plat::Err::Ok;
    case plat::req::kUsbVendorSetCommand:
      if (!usb) return plat::Err::InvalidFunction;
      if (in.size() < 3) return plat::Err::InvalidParameter;
      Record(s, '<', in.data(), 3, "vendor request");
      if (in[0] == kVendorPanelChannel[0] && in[1] == kVendorPanelChannel[1]) {
        if (in[2] == kPanelChannelOpen) s.panelChannel = true;
        else if (in[2] == kPanelChannelClose) s.panelChannel = false;
        return plat::Err::Ok;
      }
      if (in[0] == kVendorPrinterReset) HostReset(s, 100);
      return plat::Err::Ok;                    // 01: channel select, taken as it is
    case plat::req::kUsbSoftReset:
      if (!usb) return plat::Err::InvalidFunction;
      ResetParser(s);
      return plat::Err::Ok;
    case plat::req::kParQueryInformation:
      if (!par) return plat::Err::InvalidFunction;
      *out = {ParallelStatusLocked()};
      return plat::Err::Ok;
    case plat::req::kParSetInformation:
      if (!par) return plat::Err::InvalidFunction;
      if (in.empty()) return plat::Err::InvalidParameter;
      if (!Up()) return plat::Err::NotConnected;
      if (in[0] & plat::kParInit) {
        Note(s, "INIT");
        HostReset(s, 300);
      }
      return plat::Err::Ok;
    case plat::req::kParQueryDeviceId:
      if (!par) return plat::Err::InvalidFunction;
      if (!Up()) return plat::Err::NotConnected;
      *out = DeviceIdBytes();
      return plat::Err::Ok;
    case plat::req::kIeee1284Negotiate: {
      if (!par) return plat::Err::InvalidFunction;
      if (in.size() < 4) return plat::Err::InvalidParameter;
      if (!Up()) return plat::Err::NotConnected;
      // Two 16-bit masks as the host keeps them in memory (little-endian).
      uint16_t rd = static_cast<uint16_t>(in[0] | (in[1] << 8)), wr = static_cast<uint16_t>(in[2] | (in[3] << 8));
      constexpr uint16_t kRead = plat::kModeCompatibility | plat::kModeNibble | plat::kModeChannelNibble |
                                 plat::kModeEcpAny;
      constexpr uint16_t kWrite = plat::kModeCompatibility | plat::kModeEcpAny;
      uint16_t r = rd & kRead, w = wr & kWrite;
      *out = {static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(w),
              static_cast<uint8_t>(w >> 8)};
      if (r & plat::kModeChannelNibble) {
        s.nibbleArmed = true;
        s.nibbleNegotiated = true;
      }
      Note(s, "negotiated read " + HexBytes(out->data(), 2, "") + " write " + HexBytes(out->data() + 2, 2, ""));
      return plat::Err::Ok;
    }
    case plat::req::kParSetWriteAddress:
    case plat::req::kParSetReadAddress:
      if (!par) return plat::Err::InvalidFunction;
      if (in.empty()) return plat::Err::InvalidParameter;
      *out = {in[0]};
      return plat::Err::Ok;
    default: return plat::Err::InvalidFunction;
  }
}

}  // namespace vprinter
