// USB printer-class interfaces through libusb (behind the adapter of usb_api.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/linux/usb_api.h"
#include "platform/usb.h"

namespace plat::linux_world {

// Class requests and vendor requests wait this long for the printer.
inline constexpr uint32_t kUsbControlTimeoutMs = 5000;

// A present printer interface and what it takes to open it.
struct UsbPrinterFound {
  UsbPrinterInterface info;
  UsbDeviceDesc device;
  uint8_t interfaceNumber = 0;
  UsbAltSetting alt;  // the setting used: bidirectional when there is one
};

// The present printer interfaces in a stable order: bus, then port path, then interface
// number. Instance IDs are USB\VID_vvvv&PID_pppp\<serial> (with &MI_nn after the IDs for
// one interface of a composite device); a device without a usable serial number, or
// with one it shares with a twin, gets "<bus>-<port path>" instead, which stays the same
// as long as it is plugged into the same socket. Port numbers follow the order (1, 2, ...).
std::vector<UsbPrinterFound> FindUsbPrinters(UsbApi& api);

std::unique_ptr<UsbEnumerator> MakeUsbEnumerator(UsbApi& api);

// Opens the interface whose device path is `path` (letter case aside): claims it, with
// the kernel's printer driver detached while we hold it. Busy while another program holds it.
Err OpenUsbDevice(UsbApi& api, const std::string& path, const OpenOptions& options, std::unique_ptr<Device>* out);

}  // namespace plat::linux_world
