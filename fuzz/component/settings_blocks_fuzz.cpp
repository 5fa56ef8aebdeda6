// The setMAC block parser and the dot frame builder: any text, no fault; blocks that parse
// carry their payload sums and fill the text exactly; dot frames end with their mark.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "component/device_tests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i < size; ++i) text += static_cast<char16_t>(data[i]);
  std::vector<uint8_t> blocks;
  if (kp::ParseSettingsBlocks(text, &blocks)) {
    if (blocks.size() * 2 != text.size()) std::abort();
    for (size_t at = 0; at < blocks.size();) {
      if (at + 24 > blocks.size()) std::abort();
      const size_t n = static_cast<size_t>(blocks[at + 16]) << 8 | blocks[at + 17];
      if (at + 24 + n > blocks.size()) std::abort();
      unsigned sum = 0;
      for (size_t i = 0; i < n; ++i) sum += blocks[at + 24 + i];
      if (blocks[at + 18] != ((sum >> 8) & 0xFF) || blocks[at + 19] != (sum & 0xFF)) std::abort();
      at += 24 + n;
    }
  }
  for (bool set : {false, true}) {
    std::vector<uint8_t> frame;
    unsigned pairs = 0;
    if (kp::BuildDotFrame(text, set, &frame, &pairs)) {
      if (frame.size() > 255 || frame.size() < 8 || frame.back() != 0x80 || pairs == 0) std::abort();
    }
  }
  return 0;
}
