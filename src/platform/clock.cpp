/*
 * Runs a steady clock at a fixed scale: NowMs multiplies real time and ToReal divides by the same
 * factor, so at scale 10, 50 real ms read as 500 and a 500 ms wait takes 50.
 */
#include "platform/clock.h"

#include <thread>

namespace plat {

ScaledClock::ScaledClock(double scale)
    : scale_(scale > 0 ? scale : 1.0), start_(std::chrono::steady_clock::now()) {}

uint64_t ScaledClock::NowMs() {
  auto real = std::chrono::steady_clock::now() - start_;
  double ms = std::chrono::duration<double, std::milli>(real).count() * scale_;
  return static_cast<uint64_t>(ms);
}

std::chrono::nanoseconds ScaledClock::ToReal(uint32_t ms) {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(ms) * 1e6 / scale_));
}

void ScaledClock::Sleep(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  // Sleep against the scaled deadline so that short sleeps do not drift upwards.
  uint64_t until = NowMs() + ms;
  // Looks again after each sleep, since NowMs and ToReal both round down.
  for (;;) {
    uint64_t now = NowMs();
    if (now >= until) return;
    std::this_thread::sleep_for(ToReal(static_cast<uint32_t>(until - now)));
  }
}

}  // namespace plat
