// CheckConfigFile and the file name of a download form on any bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "configtool/panel_download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  if (configtool::CheckConfigFile(file.data(), file.size())) {
    const size_t n = size_t{file[11]} | size_t{file[12]} << 8;
    if (n + 15 != size || file[size - 2] != 0x1B || file[size - 1] != 0x5C) std::abort();
  }
  if (auto name = configtool::FormFileName(file.data(), file.size())) {
    if (name->size() > size || name->find('"') != std::string::npos) std::abort();
  }
  return 0;
}
