// The 24-pin mode switch: three fixed command strings written to the plain "lpt1" device
// (the first parallel printer device), each as its own write; and the one-button
// window's logic, which sends them on a worker so that a busy printer never freezes it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"

namespace pin24 {

inline constexpr const char* kDeviceName = "lpt1";
inline constexpr const char* kWindowCaption = "KD-529地税专用";
inline constexpr const char* kButtonCaption = "Pin24Mode";
// A write that the printer does not take within this time is given up.
inline constexpr uint32_t kWriteTimeoutMs = 10000;

// The three strings, in their order; 18 bytes in all, NULs included.
const std::array<std::vector<uint8_t>, 3>& Sequence();

struct SendResult {
  plat::Err err = plat::Err::Ok;  // Ok: all 18 bytes written
  uint32_t bytesWritten = 0;
  std::string device;  // the node "lpt1" leads to, when known
  std::string group;   // the group that may open it, when known
};

// Opens "lpt1", writes the three strings, closes it.
SendResult SendPin24Mode(uint32_t timeoutMs = kWriteTimeoutMs);

// What to tell the user about a failed send (empty for success).
std::string FailureText(const SendResult& r);

class IPin24View {
 public:
  virtual ~IPin24View() = default;
  virtual void SetBusy(bool busy) = 0;  // the button is disabled while a send runs
  virtual void ShowFailure(const std::string& text) = 0;
};

class CPin24Mode {
 public:
  explicit CPin24Mode(IPin24View& view) : view_(view) {}
  ~CPin24Mode();
  // The button: starts a send unless one runs.
  void OnClick();
  // Polled by the window's timer while busy: ends a finished send and reports a failure.
  // True while a send is still running.
  bool OnTimer();
  bool Busy() const { return worker_.joinable(); }

 private:
  IPin24View& view_;
  std::thread worker_;
  std::atomic<bool> done_{false};
  SendResult result_;
};

}  // namespace pin24
