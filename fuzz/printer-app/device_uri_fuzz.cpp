// Any text as a device URI: the parser reads only inside it, and what it takes writes back
// to a URI that parses to the same device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/printer-app/device_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view uri(reinterpret_cast<const char*>(data), size);
  printerapp::DeviceUri d;
  if (!printerapp::ParseDeviceUri(uri, &d)) return 0;
  printerapp::DeviceUri again;
  if (!printerapp::ParseDeviceUri(printerapp::FormatDeviceUri(d), &again)) std::abort();
  if (again.kind != d.kind || again.port != d.port || again.baud != d.baud || again.make != d.make ||
      again.model != d.model || again.serial != d.serial)
    std::abort();
  return 0;
}
