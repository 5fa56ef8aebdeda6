/*
 * Pins the band to the bottom edge of the client area and gives the browser the rest; most
 * controls take x from the right edge of an earlier one, so the order of the assignments matters.
 */
#include "configtool/band_layout.h"

namespace configtool {

WindowLayout LayoutControls(int cx, int cy, const BandControls& s) {
  WindowLayout out;
  if (cy < kBandHeight) {
    out.browser = {0, 0, cx, 0};
    return out;
  }
  out.browser = {2, 2, cx - 4, cy - kBandHeight};
  out.bandMoved = true;
  BandControls& b = out.band;
  b = s;

  b.selectLabel.x = 2;
  b.selectLabel.y = cy - 106;
  const int row = cy - 108;
  b.interfaceList.x = s.selectLabel.w + 10;
  b.interfaceList.y = row;
  b.portList.x = b.interfaceList.Right() + 2;
  b.portList.y = row;
  b.connect.x = b.portList.Right() + 6;
  b.connect.y = row;
  b.disconnect.x = b.connect.Right() + 12;
  b.disconnect.y = row;

  b.uartGroup.x = 2;
  b.uartGroup.y = cy - 82;
  // The box starts at x 2, so taking off 2 makes it end level with the disconnect button.
  b.uartGroup.w = b.disconnect.Right() - 2;
  b.baudLabel.x = 20;
  b.baudLabel.y = cy - 64;
  b.baudList.x = s.baudLabel.w + 28;
  b.baudList.y = cy - 68;
  b.formatLabel.x = b.baudList.Right() + 48;
  b.formatLabel.y = cy - 64;
  b.formatList.x = b.formatLabel.Right() + 2;
  b.formatList.y = cy - 68;

  b.statusLine.x = 0;
  b.statusLine.y = cy - 68 + s.formatList.h + 20;
  b.statusLine.w = cx;
  return out;
}

}  // namespace configtool
