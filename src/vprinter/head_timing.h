// How long the print mechanism takes: the figures of the 9-pin and 24-pin heads in one
// table (head_timing.cpp), and a clock that adds up carriage passes and paper feeds.
//
// A pass is the head's sweep over one line: everything printed between two paper moves,
// or a new sweep when printing starts again left of where the last one ended (a second
// pass over the same line). Its time is the printing at each part's speed plus the way to
// its start: the nearer end when printing both ways, the left end (with the return from
// the last pass) when printing one way only.
#pragma once

#include <cstdint>

namespace vprinter {

struct HeadFigures {
  int pins = 9;
  // Draft text, characters per second at 10, 12 and 15 cpi and condensed.
  double textCps10 = 0, textCps12 = 0, textCps15 = 0, textCpsCondensed = 0;
  // Letter quality text (ESC x 1) at 10 cpi; other pitches scale with it.
  double lqCps10 = 0;
  // Graphics: dot columns per second, by horizontal density.
  struct Graphics {
    int dpi;
    double columnsPerSecond;
  };
  static constexpr int kDensities = 8;
  Graphics graphics[kDensities] = {};
  double slewInchesPerSecond = 0;    // head moving without printing
  double returnInchesPerSecond = 0;  // carriage return of one-way printing
  double feedSettleSeconds = 0;      // start and stop of every paper move
  double feedInchesPerSecond = 0;
  bool bidirectional = true;         // the mechanism's default
};

// The figures of a 9-pin or 24-pin head.
const HeadFigures& HeadFiguresFor(int pins);

// Columns per second of graphics at `dpi` (the nearest density in the table below it).
double GraphicsColumnsPerSecond(const HeadFigures& f, int dpi);

class HeadClock {
 public:
  explicit HeadClock(const HeadFigures& figures) : f_(&figures) {}
  void SetFigures(const HeadFigures& figures) { f_ = &figures; }
  void SetBidirectional(bool on) { bidirectional_ = on; }

  // Printing from x0 to x1 (inches from the left edge) at `inchesPerSecond`.
  void Print(double x0, double x1, double inchesPerSecond);
  // A paper move of `inches` (either way); ends the pass.
  void Feed(double inches);
  // Ends the pass under way.
  void EndPass();
  // Seconds so far since the last Restart (the pass under way included).
  double Seconds() const;
  // Starts counting afresh (a new sheet); the head stays where it is.
  void Restart();

 private:
  const HeadFigures* f_;
  bool bidirectional_ = true;
  double seconds_ = 0;
  double headX_ = 0;
  bool inPass_ = false;
  double passMin_ = 0, passMax_ = 0, passEnd_ = 0, passPrint_ = 0;
};

}  // namespace vprinter
