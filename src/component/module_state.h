// What every PrnCtrl object of the process shares: the settings, the three port objects,
// the connected port, the download state and the communication log. It comes into being
// when the module is first used and goes when the module unloads (or the host takes its
// world back): the open port is closed then and the log written out.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "component/log_file.h"
#include "transport/component/ports.h"

namespace kp {

// Bits of the option flags.
inline constexpr uint32_t kOptExitRestart = 0x1;
inline constexpr uint32_t kOptInitDevice = 0x2;
inline constexpr uint32_t kOptIoMode = 0x4;

inline constexpr uint8_t kLptModeNibble = 1;
inline constexpr uint8_t kLptModeEcp = 4;

class KorPrnModule {
 public:
  // The module's state, made on first use.
  static KorPrnModule& Get();
  // Closes the port, writes out the log and forgets the state; the next Get starts afresh
  // with the defaults. Only while no call is in flight.
  static void Unload();

  KorPrnModule() = default;
  ~KorPrnModule();
  KorPrnModule(const KorPrnModule&) = delete;
  KorPrnModule& operator=(const KorPrnModule&) = delete;

  bool IoMode() const { return (optionFlags.load() & kOptIoMode) != 0; }
  CBPort* Current() const { return currentPort.load(); }
  // Closes the current port (if any) and forgets it.
  void DropCurrent();

  std::atomic<uint32_t> timeoutMs{60000};
  std::atomic<uint8_t> lptMode{kLptModeNibble};
  std::atomic<uint8_t> lptPortIdx{1};
  std::atomic<uint32_t> optionFlags{kOptIoMode};
  std::atomic<uint32_t> baud{9600};
  std::atomic<int16_t> updateState{0};
  std::atomic<bool> waitWithoutLimit{false};

  CUSBPort usb;
  CECP ecp;
  CUartPort uart;
  std::atomic<CBPort*> currentPort{nullptr};

  CLogFile log;
};

// Objects alive plus factory locks; the module may unload only at zero.
std::atomic<long>& ModuleLockCount();

}  // namespace kp
