// Raster of any size and content at every resolution, and any bytes as a text document:
// the encoders never read or write outside their buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "escp/raster_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const escp::Resolution kRes[] = {{9, 60, 72},    {9, 120, 72},   {9, 240, 72},
                                          {24, 180, 180}, {24, 360, 180}, {24, 360, 360}};
  const escp::Resolution& r = kRes[data[0] % 6];
  const unsigned width = 1 + (data[1] | (data[2] & 0x07) << 8);  // up to 2048 dots
  const unsigned height = 1 + data[3] % 128;
  const auto end = data[2] & 0x80 ? escp::PageEnd::FormFeed : escp::PageEnd::Feed;
  data += 4;
  size -= 4;
  uint64_t total = 0;
  auto sink = [&](const uint8_t*, size_t n) { total += n; return true; };
  escp::RasterEncoder enc(r, sink);
  enc.StartJob(size ? data[0] % 12 : 0);
  const size_t bpl = (width + 7) / 8;
  std::vector<uint8_t> line(bpl);
  enc.StartPage(width, height);
  size_t at = 0;
  for (unsigned y = 0; y < height + 2 && size; ++y) {
    for (size_t i = 0; i < bpl; ++i) line[i] = data[(at++) % size];
    enc.AddLine(line.data());
  }
  enc.EndPage(end);
  enc.EndJob();

  escp::TextOptions to;
  to.linesPerPage = size ? data[0] : 0;
  to.pageEnd = end;
  escp::TextEncoder text(to, sink);
  text.StartJob();
  text.Add(reinterpret_cast<const char*>(data), size);
  text.EndJob(end == escp::PageEnd::FormFeed);
  return 0;
}
