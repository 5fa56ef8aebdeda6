// Waiting for what another thread, a process or an event loop brings about: the test polls
// the state it needs instead of sleeping a fixed time and hoping it has come.
#pragma once

#include <chrono>
#include <thread>

namespace kp_test {

// Generous bound for a wait that ends on an event: only reached when something is broken,
// so a loaded machine or a sanitizer build does not reach it either.
inline constexpr std::chrono::milliseconds kWaitLimit{20000};

// Polls `pred` until it holds or `limit` (real time) has passed, calling `pause` between
// two polls (a short sleep, or a turn of an event loop that must keep running). True when
// `pred` held; it is asked once more after the last pause, so a late success counts.
template <class Pred, class Pause>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds limit, Pause&& pause) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    pause();
  }
}

// A pause of `step` between two polls, for conditions that cost something to ask (a request
// to a server, a program run).
inline auto Every(std::chrono::milliseconds step) {
  return [step] { std::this_thread::sleep_for(step); };
}

template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds limit = kWaitLimit) {
  return WaitUntil(pred, limit, Every(std::chrono::milliseconds(2)));
}

}  // namespace kp_test
