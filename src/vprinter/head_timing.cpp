#include "vprinter/head_timing.h"

#include <algorithm>
#include <cmath>

namespace vprinter {

namespace {

// The family's mechanisms. The 9-pin head sweeps at 30 inches a second in draft text and
// single-density graphics; denser graphics slow the carriage so that each pin can fire
// again in time. The 24-pin head is a little slower, and much slower in letter quality.
const HeadFigures k9Pin = {
    .pins = 9,
    .textCps10 = 300, .textCps12 = 360, .textCps15 = 450, .textCpsCondensed = 257,
    .lqCps10 = 300,  // no letter quality on the 9-pin head: draft speed
    .graphics = {{60, 1800}, {72, 1440}, {80, 1600}, {90, 1800}, {120, 1800}, {144, 1440}, {240, 1800}, {0, 0}},
    .slewInchesPerSecond = 40,
    .returnInchesPerSecond = 40,
    .feedSettleSeconds = 0.010,
    .feedInchesPerSecond = 5.0,
    .bidirectional = true,
};

const HeadFigures k24Pin = {
    .pins = 24,
    .textCps10 = 270, .textCps12 = 324, .textCps15 = 405, .textCpsCondensed = 231,
    .lqCps10 = 90,
    .graphics = {{60, 1620}, {80, 1440}, {90, 1620}, {120, 1620}, {180, 1620}, {240, 1620}, {360, 1620}, {0, 0}},
    .slewInchesPerSecond = 36,
    .returnInchesPerSecond = 36,
    .feedSettleSeconds = 0.012,
    .feedInchesPerSecond = 4.0,
    .bidirectional = true,
};

}  // namespace

const HeadFigures& HeadFiguresFor(int pins) { return pins == 24 ? k24Pin : k9Pin; }

double GraphicsColumnsPerSecond(const HeadFigures& f, int dpi) {
  double best = f.graphics[0].columnsPerSecond;
  for (const auto& g : f.graphics)
    if (g.dpi > 0 && g.dpi <= dpi) best = g.columnsPerSecond;
  return best;
}

void HeadClock::Print(double x0, double x1, double inchesPerSecond) {
  if (x1 < x0) std::swap(x0, x1);
  if (inPass_ && x0 < passEnd_ - 1e-9) EndPass();  // back to the left: a new sweep
  if (!inPass_) {
    inPass_ = true;
    passMin_ = x0;
    passMax_ = x1;
    passPrint_ = 0;
  } else if (x0 > passEnd_) passPrint_ += (x0 - passEnd_) / f_->slewInchesPerSecond;  // over a gap
  passMin_ = std::min(passMin_, x0);
  passMax_ = std::max(passMax_, x1);
  passEnd_ = x1;
  if (inchesPerSecond > 0) passPrint_ += (x1 - x0) / inchesPerSecond;
}

void HeadClock::EndPass() {
  if (!inPass_) return;
  inPass_ = false;
  double way;
  if (bidirectional_) {
    const double toLeft = std::fabs(headX_ - passMin_), toRight = std::fabs(headX_ - passMax_);
    way = std::min(toLeft, toRight) / f_->slewInchesPerSecond;
    headX_ = toLeft <= toRight ? passMax_ : passMin_;
  } else {
    way = std::fabs(headX_ - passMin_) / f_->returnInchesPerSecond;
    headX_ = passMax_;
  }
  seconds_ += way + passPrint_;
}

void HeadClock::Feed(double inches) {
  EndPass();
  if (inches == 0) return;
  seconds_ += f_->feedSettleSeconds + std::fabs(inches) / f_->feedInchesPerSecond;
}

double HeadClock::Seconds() const {
  if (!inPass_) return seconds_;
  HeadClock copy = *this;
  copy.EndPass();
  return copy.seconds_;
}

void HeadClock::Restart() {
  EndPass();
  seconds_ = 0;
}

}  // namespace vprinter
