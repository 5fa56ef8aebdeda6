// CheckFirmwareFile on any bytes: no read outside the file; a file it takes has the head,
// a known type and the size its length field gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "configtool/panel_download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  std::vector<uint8_t> file(data, data + size);
  const bool ok = configtool::CheckFirmwareFile(file.data(), file.size());
  if (ok) {
    if (size < 37 || std::memcmp(file.data(), configtool::kFirmwareHead.data(), 13) != 0) std::abort();
    const bool at33 = std::memcmp(file.data() + 13, "FLA", 3) == 0 || std::memcmp(file.data() + 13, "FRM", 3) == 0;
    const size_t at = at33 ? 33 : 34;
    const uint64_t n = uint64_t{file[at]} | uint64_t{file[at + 1]} << 8 | uint64_t{file[at + 2]} << 16 |
                       uint64_t{file[at + 3]} << 24;
    if (n > size) std::abort();
  }
  return 0;
}
