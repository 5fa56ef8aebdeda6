// The exchange-table image walker: any image from the printer either fails its checks or
// loads, and every walk over a loaded image (item list, names, entries) ends inside it.
// Images are resealed half of the time so that the walks, not only the checks, are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "component/exchange_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> img(data, data + size);
  if (img.size() >= 20 && (img[0] & 1)) {
    img[0] = 'C';
    img[1] = 'T';
    img[2] = 'S';
    img[3] = 'R';
    const uint32_t len = static_cast<uint32_t>(img.size());
    img[12] = static_cast<uint8_t>(len >> 24);
    img[13] = static_cast<uint8_t>(len >> 16);
    img[14] = static_cast<uint8_t>(len >> 8);
    img[15] = static_cast<uint8_t>(len);
    uint32_t sum = 0;
    for (size_t i = 20; i < img.size(); ++i) sum += img[i];
    img[8] = static_cast<uint8_t>(sum >> 24);
    img[9] = static_cast<uint8_t>(sum >> 16);
    img[10] = static_cast<uint8_t>(sum >> 8);
    img[11] = static_cast<uint8_t>(sum);
  }
  static kp::CExchgTbl table;  // 64 KiB: made once
  if (!table.Load(img.data(), img.size())) return 0;
  (void)table.ItemList();
  for (int id = 0; id <= 5; ++id) {
    (void)table.ItemName(id);
    for (int k = 0; k < 8; ++k) (void)table.EntryText(id, k);
  }
  // A loaded image is what the table gives back.
  if (table.Image().size() > img.size()) std::abort();
  return 0;
}
