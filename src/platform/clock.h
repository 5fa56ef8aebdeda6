// Tick count and sleep. In the simulated world time is scaled (tests run the long
// protocol waits many times faster); every wait of the port and protocol code goes
// through here, including condition-variable waits (WaitUntil).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds of (possibly scaled) time since the clock started; wraps like a 32-bit tick count.
  uint32_t TickCount() { return static_cast<uint32_t>(NowMs()); }
  virtual uint64_t NowMs() = 0;
  virtual void Sleep(uint32_t ms) = 0;
  // Real duration of `ms` clock milliseconds (ms / scale).
  virtual std::chrono::nanoseconds ToReal(uint32_t ms) = 0;
  // Clock milliseconds per real millisecond (1 in the Linux world).
  virtual double Scale() const = 0;

  // Waits on `cv` until `pred` holds or `ms` clock milliseconds pass (kInfinite: no limit).
  // Returns pred().
  template <class Pred>
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                 Pred pred) {
    if (ms == kInfinite) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_for(lock, ToReal(ms), pred);
  }
};

// Steady clock at a fixed scale (1.0 = real time).
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double scale = 1.0);
  uint64_t NowMs() override;
  void Sleep(uint32_t ms) override;
  std::chrono::nanoseconds ToReal(uint32_t ms) override;
  double Scale() const override { return scale_; }

 private:
  double scale_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace plat
