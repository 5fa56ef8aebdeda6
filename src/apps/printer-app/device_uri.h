// The application's own device URIs, served by our platform layer (both worlds):
//   norvik-usb://Norvik/LM-7614?serial=VP000001   a USB printer by model and serial number
//   norvik-lpt://LPT1                             parallel port n (devices.conf names its node)
//   norvik-com://COM1?baud=9600                   serial port n at the given speed
// URIs come from clients that add printers, so only these forms are taken: a URI can name
// a port, never a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace printerapp {

struct DeviceUri {
  enum class Kind { Usb, Lpt, Com };
  Kind kind = Kind::Usb;
  int port = 0;           // LPTn / COMn
  uint32_t baud = 9600;   // COM
  std::string make, model, serial;  // USB
};

bool ParseDeviceUri(std::string_view uri, DeviceUri* out);
std::string FormatDeviceUri(const DeviceUri& d);
// The platform layer's device name of a port URI ("LPT1:", "COM1").
std::string PortDeviceName(const DeviceUri& d);

}  // namespace printerapp
