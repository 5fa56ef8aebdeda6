// CUartPort: a printer on a serial port. DTR carries the channel (the printer answers on
// DSR) and pulses of DTR reset the printer.
#include <cstdio>

#include "platform/text.h"
#include "platform/world.h"
#include "transport/component/ports.h"

namespace kp {

namespace {
constexpr int kDsrTries = 10;
constexpr uint32_t kDsrPollMs = 10;
constexpr int kResetPulses = 5;
constexpr uint32_t kResetPulseMs = 100;
// The line settles and the printer follows the new speed.
constexpr uint32_t kBaudSettleMs = 2000;
}  // namespace

CUartPort::CUartPort() : CBPort(kPortSerial) { portNumber_ = 1; }
CUartPort::~CUartPort() = default;

bool CUartPort::Open(const PortSettings* settings, unsigned options) {
  if (IsOpen()) return true;
  ApplySettings(settings);
  char path[32];
  std::snprintf(path, sizeof path, "\\\\?\\COM%d", portNumber_);
  if (!OpenDevice(plat::Utf8ToUtf16(path), options)) return false;
  return Configure(settings);
}

bool CUartPort::Configure(const PortSettings* settings) {
  plat::Device* dev = device();
  if (!dev) return false;
  plat::CommConfig cfg;
  cfg.size = plat::kCommConfigSize;
  if (dev->GetCommConfig(&cfg) != plat::Err::Ok) return false;
  if (settings) {
    baud_ = settings->baud;
    byteSize_ = settings->byteSize;
    stopBits_ = settings->stopBits;
    parity_ = settings->parity;
    flow_ = settings->flow;
  }
  plat::PrinterLine line;
  line.baud = baud_;
  line.byteSize = byteSize_;
  line.stopBits = stopBits_;
  // The parity scheme stays the driver's; the component only switches checking on or off.
  line.setParity = false;
  line.checkParity = parity_ != 0;
  line.xonXoffOutput = flow_ == 1;
  line.dsrHandshake = flow_ == 2;
  line.dtr = line.dsrHandshake ? plat::DtrControl::Enable : plat::DtrControl::Disable;
  plat::SetPrinterLine(&cfg.dcb, line);
  cfg.size = plat::kCommConfigSize;
  const bool ok = dev->SetCommConfig(cfg) == plat::Err::Ok;
  if (settings) {
    // No time-outs: a read ends only when its bytes are there.
    dev->SetCommTimeouts(plat::CommTimeouts{});
  }
  dev->Purge(plat::kPurgeAll);
  return ok;
}

bool CUartPort::SetChannel(uint8_t channel) {
  if (channel == channel_) return true;
  if (flow_ == 2) return false;  // DTR belongs to the handshake
  plat::Device* dev = device();
  if (!dev) return false;
  if (dev->Escape(channel == 1 ? plat::EscapeFn::SetDtr : plat::EscapeFn::ClrDtr) != plat::Err::Ok)
    return false;
  for (int i = 0; i < kDsrTries; ++i) {
    uint32_t bits = 0;
    if (dev->GetModemStatus(&bits) == plat::Err::Ok) {
      const bool dsr = (bits & plat::kModemDsrOn) != 0;
      if ((channel == 1 && dsr) || (channel == 0 && !dsr)) {
        channel_ = channel;
        return true;
      }
    }
    plat::Sleep(kDsrPollMs);
  }
  return false;
}

bool CUartPort::ResetPrinter() {
  plat::Device* dev = device();
  if (!dev) return false;
  for (int i = 0; i < kResetPulses; ++i) {
    dev->Escape(plat::EscapeFn::ClrDtr);
    plat::Sleep(kResetPulseMs);
    dev->Escape(plat::EscapeFn::SetDtr);
    plat::Sleep(kResetPulseMs);
  }
  return dev->Escape(plat::EscapeFn::ClrDtr) == plat::Err::Ok;
}

bool CUartPort::SetBaud(uint32_t baud) {
  plat::Device* dev = device();
  if (!dev) return false;
  plat::CommConfig cfg;
  cfg.size = plat::kCommConfigSize;
  if (dev->GetCommConfig(&cfg) != plat::Err::Ok) return false;
  cfg.dcb.baudRate = baud;
  if (dev->SetCommConfig(cfg) != plat::Err::Ok) return false;
  baud_ = baud;
  plat::Sleep(kBaudSettleMs);
  dev->Purge(plat::kPurgeAll);
  return true;
}

bool CUartPort::GetModemStatus(uint32_t* bits) {
  plat::Device* dev = device();
  if (!dev || !bits) return false;
  return dev->GetModemStatus(bits) == plat::Err::Ok;
}

}  // namespace kp
