// USB printer interface enumeration: the present printer-class interfaces with their
// device paths, in a stable order (what the device-installation functions list).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct UsbPrinterInterface {
  std::string devicePath;  // \\?\USB#VID_1234&PID_5678#ABC#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}
  std::string instanceId;  // USB\VID_1234&PID_5678\ABC
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string serial;
  int portNumber = 0;      // the spooler's USB port number (USB001 = 1)
};

// Device path of a USB interface from its instance ID and class GUID:
// "\\?\" + instance ID with "\" replaced by "#" + "#" + guid.
std::string UsbDevicePathFromInstanceId(const std::string& instanceId, const std::string& guid);

class UsbEnumerator {
 public:
  virtual ~UsbEnumerator() = default;
  virtual std::vector<UsbPrinterInterface> PresentPrinterInterfaces() = 0;
};

}  // namespace plat
