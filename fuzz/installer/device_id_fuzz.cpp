// IEEE 1284 device IDs as a printer may send them: the field readers and the URI mapping
// never read outside the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/installer/usb_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view id(reinterpret_cast<const char*>(data), size);
  std::string maker, model, vid, pid;
  installer::DeviceIdMakerModel(id, &maker, &model);
  installer::DeviceIdField(id, "MDL:");
  installer::DeviceIdField(id, "SN:");
  installer::CUSBPort::ParseVidPid(id, &vid, &pid);
  return 0;
}
