// Arbitrary print data through the ESC/P interpreter, in arbitrary pieces.
//
// Input: byte 0 picks the head and settings (bit 0: 24 pins, bit 1: no double-byte mode,
// bit 2: CR feeds a line, bits 3-4: pitch, bit 5: the first sheet encoded as PNG), byte 1
// seeds the piece sizes, the rest is print data. Every sheet must lie within the paper and the byte
// count must add up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vprinter/escp_interpreter.h"
#include "vprinter/page_png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  vprinter::PaperSetup setup;
  setup.pins = data[0] & 1 ? 24 : 9;
  setup.chinese = !(data[0] & 2);
  setup.crAddsLf = (data[0] & 4) != 0;
  static const int kPitches[] = {10, 12, 15, 17};
  setup.pitch = kPitches[data[0] >> 3 & 3];
  const bool png = (data[0] & 0x20) != 0;
  uint32_t seed = data[1];
  data += 2;
  size -= 2;

  vprinter::EscpInterpreter escp(setup);
  uint64_t sheets = 0;
  escp.SetSink([&](const vprinter::PageImage& page, const vprinter::SheetInfo& info) {
    if (page.WidthUnits() > setup.widthUnits || page.HeightUnits() > 22 * vprinter::kUnitsY)
      std::abort();
    if (page.Width() > 16 * 360 || page.Height() > 22 * 360) std::abort();
    if (!(info.seconds >= 0) || info.number != ++sheets) std::abort();
    if (png && sheets == 1 && !page.Blank() && vprinter::EncodePagePng(page).empty()) std::abort();
  });
  size_t at = 0;
  while (at < size) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = 1 + (seed >> 16) % 97;
    const size_t n = piece < size - at ? piece : size - at;
    escp.Feed(data + at, n);
    if (escp.RawPending() > 6 * 65535 + 8) std::abort();  // at most one graphics command's data
    at += n;
  }
  escp.EndJob();
  if (escp.Stats().bytes != size || escp.Stats().pages != sheets || escp.RawPending() != 0)
    std::abort();
  return 0;
}
