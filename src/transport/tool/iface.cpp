#include "transport/tool/iface.h"

#include <cstdio>
#include <cstring>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/world.h"
#include "transport/tool/port_internal.h"

namespace tool {

using detail::DeviceSource;
using detail::NumberedName;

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

}  // namespace tool
