#include "transport/tool/iface.h"

#include <cstdio>
#include <cstring>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/world.h"

namespace tool {

namespace {

class DeviceSource final : public ByteSource {
 public:
  explicit DeviceSource(plat::Device& d) : d_(d) {}
  plat::Err Read(void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs) override {
    return d_.Read(buf, len, n, timeoutMs);
  }

 private:
  plat::Device& d_;
};

std::string NumberedName(const char* prefix, int n, const char* suffix) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%d%s", prefix, n, suffix);
  return buf;
}

}  // namespace

// ---- tables and helpers -------------------------------------------------------------------

int LimitSerialIndex(int index) {
  if (index < 0 || index >= kSerialTableSize) return kSerialTableSize - 1;
  return index;
}

void DecodeFormatByte(uint8_t format, SerialFormat* f) {
  f->byteSize = (format & 0x03) == 0x03 ? 8 : 7;
  f->stopBits = (format & 0x20) != 0 ? plat::kStopBits2 : plat::kStopBits1;
  switch (format & 0x1C) {
    case 0x10: f->parity = plat::kParityNone; break;
    case 0x04: f->parity = plat::kParityOdd; break;
    case 0x00: f->parity = plat::kParityEven; break;
    case 0x0C: f->parity = plat::kParityMark; break;
    case 0x08: f->parity = plat::kParitySpace; break;
    default: break;  // any other pattern keeps the parity it had
  }
}

bool UsbDevicePathForIndex(int index, std::string* path) {
  if (index < 0 || path == nullptr) return false;
  plat::Registry& reg = plat::world().registry();
  plat::RegValue count;
  if (!plat::Ok(reg.GetValue(plat::Hive::LocalMachine, plat::kUsbPrintEnumKey, "Count", &count)) ||
      count.type != plat::RegType::Dword)
    return false;
  if (static_cast<uint32_t>(index) >= count.dword) return false;
  plat::RegValue value;
  if (!plat::Ok(reg.GetValue(plat::Hive::LocalMachine, plat::kUsbPrintEnumKey,
                             std::to_string(index), &value)) ||
      (value.type != plat::RegType::Sz && value.type != plat::RegType::ExpandSz))
    return false;
  // USB\VID_1234&PID_5678\ABC -> \\?\USB#VID_1234&PID_5678#ABC#{guid}
  std::string id = value.str;
  size_t pid = id.find("&Pid");
  if (pid == std::string::npos) pid = id.find("&PID");
  if (pid == std::string::npos) return false;
  const size_t sep = id.find('\\', pid);
  if (sep == std::string::npos) return false;
  id[sep] = '#';
  if (id.size() < 4) return false;
  std::string p = "\\\\?\\USB#" + id.substr(4) + "#" + plat::kUsbPrintInterfaceGuid;
  if (p.size() > kMaxPathChars) return false;
  *path = std::move(p);
  return true;
}

// ---- CIface -------------------------------------------------------------------------------

CIface::CIface(uint8_t k)
    : kind(k),
      readTimeoutMs(k == kKindUsb ? kUsbDefaultTimeoutMs : kDefaultTimeoutMs),
      writeTimeoutMs(k == kKindUsb ? kUsbDefaultTimeoutMs : kDefaultTimeoutMs) {}

CIface::~CIface() {
  // Never leave the user's printers pointing at "FILE:" behind.
  redirected.Restore();
}

bool CIface::Setup(uint8_t n, uint32_t readMs, uint32_t writeMs) {
  portNumber = n;
  readTimeoutMs = readMs;
  writeTimeoutMs = writeMs;
  return true;
}

bool CIface::EnterPanelMode() { return false; }
bool CIface::LeavePanelMode(uint8_t) { return true; }

bool CIface::Open() {
  if (IsOpen()) return false;
  if (redirectOnOpen && kind != kKindUsb) redirected.Redirect(SpoolerPortName());
  return OpenPath();
}

bool CIface::Close() {
  device.reset();
  return true;
}

bool CIface::ReadBlock(uint8_t*, int*) { return false; }
bool CIface::Write(const uint8_t*, int) { return false; }
bool CIface::SetMode(uint8_t) { return true; }
bool CIface::Shutdown() { return false; }

std::string CIface::SpoolerPortName() const {
  return NumberedName(kind == kKindSerial ? "COM" : "LPT", portNumber, ":");
}

void CIface::ReleaseLink() {
  redirected.Restore();
  mode = 0;
  redirectOnOpen = 1;
}

bool CIface::OpenPath() {
  if (IsOpen() || path.empty() || path.size() > kMaxPathChars) return false;
  plat::OpenOptions options;
  // Shared like the parallel class and USB printer devices allow; a serial port is
  // always the caller's alone.
  options.exclusive = kind == kKindSerial;
  options.overlapped = false;
  std::unique_ptr<plat::Device> d;
  if (!plat::Ok(plat::world().OpenDevice(path, options, &d)) || !d) return false;
  device = std::move(d);
  return true;
}

bool CIface::WriteCommand(const std::array<uint8_t, 10>& command, int writeSize) {
  if (writeSize <= kPanelCommandSize) return Write(command.data(), kPanelCommandSize);
  std::array<uint8_t, kUsbCommandWriteSize> padded{};
  std::memcpy(padded.data(), command.data(), command.size());
  return Write(padded.data(), kUsbCommandWriteSize);
}

bool CIface::EnterPanelModeWith(bool setModeMustSucceed, uint32_t pauseAfterSetModeMs,
                                int commandWriteSize, uint32_t headerTimeoutMs) {
  if (!Open()) return false;
  // What an earlier session left unread (an answer refused as too long, say) would be
  // taken for the echo; it belongs to no request of this session.
  DiscardPendingInput();
  // Reopens while the printer is in panel mode must not re-point printers again.
  redirectOnOpen = 0;
  if (!SetMode(1) && setModeMustSucceed) return false;
  if (pauseAfterSetModeMs != 0) plat::Sleep(pauseAfterSetModeMs);
  if (!WriteCommand(kEnterPanelCommand, commandWriteSize)) return false;
  int length = static_cast<int>(reply.size());
  const bool read = headerTimeoutMs != 0 ? ReadBlockTimed(reply.data(), &length, headerTimeoutMs)
                                         : ReadBlock(reply.data(), &length);
  if (!read) return false;
  // The printer echoes the command; more payload may follow it.
  return length >= kPanelCommandSize &&
         std::memcmp(reply.data(), kEnterPanelCommand.data(), kPanelCommandSize) == 0;
}

void CIface::DiscardPendingInput() {
  if (!IsOpen()) return;
  uint8_t scratch[512];
  for (size_t dropped = 0; dropped < kMaxDiscard;) {
    uint32_t n = 0;
    if (device->Read(scratch, sizeof scratch, &n, 0) != plat::Err::Ok || n == 0) return;
    dropped += n;
  }
}

bool CIface::ReadBlockTimed(uint8_t* buffer, int* length, uint32_t headerTimeoutMs) {
  if (!IsOpen() || length == nullptr) return false;
  DeviceSource src(*device);
  return ReadFramedBlock(src, headerTimeoutMs, readTimeoutMs, buffer, length, &markerSeen);
}

bool CIface::WriteStreaming(const uint8_t* buffer, int length) {
  if (!IsOpen() || length < 0 || (length > 0 && buffer == nullptr)) return false;
  uint32_t sent = 0;
  const auto total = static_cast<uint32_t>(length);
  while (sent < total) {
    uint32_t n = 0;
    const plat::Err e = device->Write(buffer + sent, total - sent, &n, writeTimeoutMs);
    if (n > total - sent) return false;
    sent += n;
    if (e == plat::Err::Ok) continue;
    // A slow line or a printer holding the line with XOFF still makes progress; only a
    // standstill of a whole time-out ends the write.
    if (e == plat::Err::Timeout && n > 0) continue;
    return false;
  }
  // Sent means on the wire: a line that cannot get the last bytes out fails the write.
  return device->Flush(writeTimeoutMs) == plat::Err::Ok;
}

bool CIface::DrainOutput() { return !IsOpen() || device->Flush(writeTimeoutMs) == plat::Err::Ok; }

// ---- CECP (parallel) ----------------------------------------------------------------------

CECP::CECP() : CIface(kKindParallel) {}

bool CECP::Setup(uint8_t n, uint32_t readMs, uint32_t writeMs) {
  CIface::Setup(n, readMs, writeMs);
  mode = 0;
  return true;
}

bool CECP::Open() {
  if (IsOpen()) return false;
  path = SpoolerPortName();
  return CIface::Open();
}

bool CECP::Reopen() {
  Close();
  return Open();
}

bool CECP::EnterPanelMode() { return EnterPanelModeWith(true, 0, kPanelCommandSize, 0); }

bool CECP::LeavePanelMode(uint8_t how) {
  if (!IsOpen()) {
    // The link is already closed (a failed exchange closed it): still give the printers
    // back, or they would stay on "FILE:" for good.
    ReleaseLink();
    return false;
  }
  if (how != 0) WriteCommand(kLeavePanelCommand, kPanelCommandSize);
  ReleaseLink();
  return Close();
}

bool CECP::ReadBlock(uint8_t* buffer, int* length) {
  if (!ReadBlockTimed(buffer, length, readTimeoutMs)) return false;
  // The reverse channel is set up afresh for every answer.
  return Reopen();
}

bool CECP::Write(const uint8_t* buffer, int length) {
  if (!IsOpen() || length < 0 || (length > 0 && buffer == nullptr)) return false;
  uint32_t n = 0;
  const plat::Err e =
      device->Write(buffer, static_cast<uint32_t>(length), &n, writeTimeoutMs);
  return e == plat::Err::Ok && n == static_cast<uint32_t>(length);
}

bool CECP::SetMode(uint8_t newMode) {
  if (!IsOpen()) return false;
  if (mode != 1) {
    const uint32_t start = plat::TickCount();
    for (;;) {
      const uint16_t in[2] = {plat::kModeChannelNibble, plat::kModeCompatibility};
      uint16_t out[2] = {0, 0};
      uint32_t returned = 0;
      const plat::Err e =
          device->Request(plat::req::kIeee1284Negotiate, in, sizeof in, out, sizeof out, &returned);
      if (plat::OkOrNotConnected(e) && ((out[0] & in[0]) != 0 || (out[1] & in[1]) != 0)) break;
      if (plat::TickCount() - start >= kNegotiateLimitMs) return false;
      plat::Sleep(10);
    }
  }
  if (!Reopen()) return false;
  uint8_t ready[2] = {0, 0};
  DeviceSource src(*device);
  if (!TimedRead(src, ready, 2, readTimeoutMs)) return false;
  if (ready[0] != kParallelReady0 || ready[1] != kParallelReady1) return false;
  mode = newMode;
  return true;
}

bool CECP::Shutdown() {
  ReleaseLink();
  Close();
  return true;
}

// ---- CUartPort (serial) -------------------------------------------------------------------

CUartPort::CUartPort() : CIface(kKindSerial) {}

CUartPort::~CUartPort() { Close(); }

bool CUartPort::Setup(uint8_t n, uint32_t readMs, uint32_t writeMs) {
  CIface::Setup(n, readMs, writeMs);
  mode = 0;
  return true;
}

bool CUartPort::Open() {
  if (IsOpen()) return false;
  path = NumberedName("COM", portNumber, "");
  if (!CIface::Open()) return false;
  // The port is usable even when the line could not be set; the exchange will tell.
  ConfigureLine(baud, parity, stopBits, byteSize, true, false);
  return true;
}

bool CUartPort::Close() {
  bool drained = true;
  if (IsOpen()) {
    // What was written goes out before the purge, which is only for what is stale.
    drained = DrainOutput();
    device->Purge(plat::kPurgeAll);
    if (hasSavedConfig) device->SetCommConfig(savedConfig);
  }
  hasSavedConfig = false;
  device.reset();
  return drained;
}

bool CUartPort::ConfigureLine(uint32_t baudRate, uint8_t parityCode, uint8_t stopCode,
                              uint8_t dataBits, bool saveCurrent, bool xonXoff) {
  if (!IsOpen()) return false;
  plat::CommConfig cfg;
  cfg.size = plat::kCommConfigSize;
  if (!plat::Ok(device->GetCommConfig(&cfg))) return false;
  if (saveCurrent) {
    savedConfig = cfg;
    hasSavedConfig = true;
  }
  plat::PrinterLine line;
  line.baud = baudRate;
  line.byteSize = dataBits;
  line.stopBits = stopCode;
  line.parity = parityCode;
  line.checkParity = parityCode != plat::kParityNone;
  line.xonXoffOutput = xonXoff;
  line.dtr = plat::DtrControl::Enable;
  plat::SetPrinterLine(&cfg.dcb, line);
  // A new speed or frame must not catch bytes still on their way out, nor the purge drop them.
  const bool drained = DrainOutput();
  device->Purge(plat::kPurgeAll);
  const bool ok = drained && plat::Ok(device->SetCommConfig(cfg));
  // A read returns as soon as a byte is there, or after the read time-out.
  plat::CommTimeouts t;
  if (plat::Ok(device->GetCommTimeouts(&t))) {
    t.readInterval = plat::CommTimeouts::kMaxDword;
    t.readTotalMultiplier = plat::CommTimeouts::kMaxDword;
    t.readTotalConstant = readTimeoutMs;
    device->SetCommTimeouts(t);
  }
  return ok;
}

bool CUartPort::EnterPanelMode() { return EnterPanelModeWith(true, 200, kPanelCommandSize, 0); }

bool CUartPort::LeavePanelMode(uint8_t how) {
  if (!IsOpen()) {
    ReleaseLink();
    return false;
  }
  if (how == 3) {
    // The printer waits for a firmware image on this same line; the port stays open.
    WriteCommand(kFirmwareModeCommand, kPanelCommandSize);
    plat::Sleep(100);
    ConfigureLine(kPanelBaud, plat::kParityNone, plat::kStopBits1, 8, false, true);
    plat::Sleep(200);
    return true;
  }
  if (how != 0) WriteCommand(kLeavePanelCommand, kPanelCommandSize);
  plat::Sleep(1);
  ReleaseLink();
  return Close();
}

bool CUartPort::ReadBlock(uint8_t* buffer, int* length) {
  return ReadBlockTimed(buffer, length, readTimeoutMs);
}

bool CUartPort::Write(const uint8_t* buffer, int length) { return WriteStreaming(buffer, length); }

bool CUartPort::SetMode(uint8_t newMode) {
  if (newMode != 1) return true;
  if (!IsOpen()) return false;
  // Wake the printer's receiver with XON/XOFF pairs before switching to the panel speed.
  // A write that does not get out means a stalled line: the switch fails at once instead
  // of waiting out the time-out of every one of the twenty.
  for (int i = 0; i < 20; ++i) {
    const uint8_t b = (i % 2 == 0) ? 0x11 : 0x13;
    if (!Write(&b, 1)) return false;
    plat::Sleep(1);
  }
  plat::Sleep(200);
  const bool ok = ConfigureLine(kPanelBaud, plat::kParityNone, plat::kStopBits1, 8, false, false);
  if (ok) mode = newMode;
  return ok;
}

bool CUartPort::Shutdown() {
  ReleaseLink();
  Close();
  return true;
}

// ---- CUSBPort -----------------------------------------------------------------------------

CUSBPort::CUSBPort() : CIface(kKindUsb) {}

bool CUSBPort::Open() {
  if (IsOpen()) return false;
  std::string p;
  if (!UsbDevicePathForIndex(static_cast<int>(portNumber) - 1, &p)) return false;
  path = p;
  return OpenPath();
}

bool CUSBPort::EnterPanelMode() {
  // The vendor request's answer does not matter here: the echo decides.
  return EnterPanelModeWith(false, 1, kUsbCommandWriteSize, kUsbHeaderTimeoutMs);
}

bool CUSBPort::LeavePanelMode(uint8_t how) {
  if (!IsOpen()) {
    mode = 0;
    return false;
  }
  if (how != 0) {
    WriteCommand(kLeavePanelCommand, kUsbCommandWriteSize);
    SetMode(0);
  }
  plat::Sleep(1);
  mode = 0;
  redirected.Restore();
  return Close();
}

bool CUSBPort::ReadBlock(uint8_t* buffer, int* length) {
  return ReadBlockTimed(buffer, length, readTimeoutMs);
}

bool CUSBPort::Write(const uint8_t* buffer, int length) { return WriteStreaming(buffer, length); }

bool CUSBPort::SetMode(uint8_t newMode) {
  if (!IsOpen()) return false;
  const auto& bytes = newMode != 0 ? kUsbPanelOn : kUsbPanelOff;
  uint32_t returned = 0;
  if (!plat::Ok(device->Request(plat::req::kUsbVendorSetCommand, bytes.data(),
                                static_cast<uint32_t>(bytes.size()), nullptr, 0, &returned)))
    return false;
  mode = newMode;
  return true;
}

bool CUSBPort::Shutdown() {
  mode = 0;
  return Close();
}

}  // namespace tool
