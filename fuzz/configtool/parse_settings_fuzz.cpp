// The settings parser on arbitrary file content.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "configtool/sys_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  configtool::CSysInfo s;
  // As the file is read: the last byte ends the text.
  const std::string_view text(reinterpret_cast<const char*>(data), size == 0 ? 0 : size - 1);
  s.ParseSettings(text);
  // Whatever was taken is within the readable range, and writes back as 80 bytes.
  const uint8_t values[] = {s.lang, s.port, s.lpt, s.uart, s.uartBaudI, s.uartFormatI, s.usb};
  for (uint8_t v : values)
    if (v > 199) __builtin_trap();
  if (s.SettingsText().size() != configtool::kSettingsSize) __builtin_trap();
  return 0;
}
