// The tool's USB port (the printer found through the usbprint Enum list).
#include "transport/tool/iface.h"

#include <cstring>

#include "platform/world.h"
#include "transport/tool/port_internal.h"

namespace tool {

using detail::DeviceSource;
using detail::NumberedName;

// ---- CUSBPort -----------------------------------------------------------------------------

CUSBPort::CUSBPort() : CIface(kKindUsb) {}

bool CUSBPort::Open() {
  if (IsOpen()) return false;
  std::string p;
  // Port numbers count from 1 and the list from 0, so port 1 asks for index 0.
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
  // With `how` 0 neither the command nor the mode request is sent; the port is only reset locally
  // and closed. Unlike on the serial port, 3 is no special case here and closes the port too.
  if (how != 0) {
    WriteCommand(kLeavePanelCommand, kUsbCommandWriteSize);
    SetMode(0);
  }
  plat::Sleep(1);
  // Needed even after SetMode(0), which leaves `mode` unchanged when its request fails.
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
  // Every nonzero mode sends the same bytes, but `mode` then keeps the exact value passed in.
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
