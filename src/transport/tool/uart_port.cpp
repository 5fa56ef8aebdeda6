// The tool's serial port (line set-up, the panel mode's speed switch).
#include "transport/tool/iface.h"

#include <cstring>

#include "platform/world.h"
#include "transport/tool/port_internal.h"

namespace tool {

using detail::DeviceSource;
using detail::NumberedName;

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

}  // namespace tool
