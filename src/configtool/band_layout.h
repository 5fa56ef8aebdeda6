// Where the main window's controls go for a client size: the browser above, the port band
// at the bottom, each control keeping its own size. Pure arithmetic, so that any toolkit
// lays the window out the same way.
#pragma once

namespace configtool {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  int Right() const { return x + w; }
  bool operator==(const Rect&) const = default;
};

// Below this client height the browser gets no height and the band stays where it was.
inline constexpr int kBandHeight = 112;

// The controls of the band with their own sizes (positions are ignored on input).
struct BandControls {
  Rect selectLabel;    // label 1001
  Rect interfaceList;  // list 1003
  Rect portList;       // list 1004
  Rect connect;        // button 1
  Rect disconnect;     // button 2
  Rect uartGroup;      // group box 1007 (its height is kept, its width follows the row)
  Rect baudLabel;      // label 1008
  Rect baudList;       // list 1005
  Rect formatLabel;    // label 1009
  Rect formatList;     // list 1006
  Rect statusLine;     // status line 1016 (its height is kept, its width follows the window)
};

struct WindowLayout {
  Rect browser;
  bool bandMoved = false;  // false: the band's controls stay where they are
  BandControls band;       // valid when bandMoved
};

// The layout for a client area of `cx` by `cy` pixels.
WindowLayout LayoutControls(int cx, int cy, const BandControls& sizes);

}  // namespace configtool
