// Profile files in any encoding: parse, then read sections and values with small and
// large buffers; lengths must stay within the buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::ProfileFile p;
  p.LoadBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const char* section : {"PRINTER_SERIES", "PRINTER_NAME", "S", ""}) {
    for (uint32_t buf : {0u, 1u, 2u, 3u, 20u, 2048u}) {
      std::vector<std::string> lines;
      const uint32_t n = p.ReadSection(section, buf, &lines);
      if (n > buf) std::abort();
      std::string v;
      const uint32_t m = p.ReadString(section, "k", buf, &v);
      if (buf && m > buf - 1) std::abort();
      if (plat::Utf16Length(v) != m) std::abort();
    }
  }
  return 0;
}
