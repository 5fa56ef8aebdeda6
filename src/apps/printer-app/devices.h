// The device schemes norvik-usb, norvik-lpt and norvik-com registered with PAPPL: its jobs
// and its device list reach the printers through our platform layer, so the Linux
// backends (libusb, ppdev, termios) and the simulated world serve them alike.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <pappl/pappl.h>

namespace printerapp {

// Registers the schemes (once, before the system runs).
void RegisterDeviceSchemes();

struct FoundDevice {
  std::string info;  // "Norvik LM-7614 (USB VP000001)"
  std::string uri;
  std::string deviceId;
};
// The printers on every cable of the world, as the device list shows them.
std::vector<FoundDevice> ListDevices();
// The family's USB printers whose serial number is not in `known` (only those are opened,
// so a printer busy with a job is left alone).
std::vector<FoundDevice> NewUsbPrinters(const std::vector<std::string>& known);

// printer-state-reasons from a printer's status: the USB port status byte, the parallel
// status byte, or the serial modem lines.
pappl_preason_t UsbStatusReasons(uint8_t status);
pappl_preason_t ParallelStatusReasons(uint8_t status);
pappl_preason_t SerialStatusReasons(uint32_t modemBits);

}  // namespace printerapp
