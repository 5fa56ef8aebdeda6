// The parallel-port download engine: the first parallel port's registers through the
// platform's port I/O provider, and the compatibility handshake that hands a firmware
// image to a printer in download mode byte by byte.
//
// One engine belongs to one window for the window's life. Prepare and Release run on the
// window's thread around a download, the register traffic of a transfer on the download
// worker; only one of them uses the engine at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/port_io.h"

namespace lpt {

// Status register: busy line (set = not busy), select, error line (set = no error).
inline constexpr uint8_t kStatusReadyMask = 0x98;
// Control register: INIT kept inactive (0x04), strobe active (0x01).
inline constexpr uint8_t kControlStrobeOn = 0x05;
inline constexpr uint8_t kControlStrobeOff = 0x04;
inline constexpr int kProbeReads = 100000;
// A wait for a busy printer reads the status without pause this often, then between
// reads gives the processor away, first for a millisecond, after kShortPauses of those
// for kLongPauseMs: a printer that is ready again within the first stretch (the normal
// case, microseconds per byte) costs no speed, one that stays busy (a flash erase, a
// pulled cable) costs next to no processor time.
inline constexpr int kSpinReads = 20000;
inline constexpr int kShortPauses = 100;
inline constexpr uint32_t kShortPauseMs = 1;
inline constexpr uint32_t kLongPauseMs = 10;

// Gives the port I/O provider ("loads the library"); nullptr when there is none.
using PortIoLoader = std::function<std::unique_ptr<plat::PortIo>()>;
// The provider of the process's world.
PortIoLoader WorldPortIo();

class CLptDownload {
 public:
  explicit CLptDownload(PortIoLoader loader = WorldPortIo());
  ~CLptDownload();
  CLptDownload(const CLptDownload&) = delete;
  CLptDownload& operator=(const CLptDownload&) = delete;

  void LoadDriverLibrary();
  // True when the registers can be used: loads the provider when there is none, starts
  // it (claims the port), sets the addresses. On false, LastProblem() says why.
  bool Prepare();
  // Stops the provider when it runs (the port is given back).
  void Release();
  void SetBase(uint16_t base);
  // Status register; 0 without a provider (never reads as ready).
  uint8_t ReadStatus();
  // Without a provider these do nothing.
  void WriteData(uint8_t value);
  void WriteControl(uint8_t value);

  // True when the printer shows ready within kProbeReads status reads.
  bool ProbeReady();
  // One byte of the compatibility handshake: wait for ready, data, strobe 5 then 4.
  // False when the download was abandoned while waiting.
  bool SendByte(uint8_t value);
  // Every byte in order; `progress` = bytes sent × 100 / size after each byte.
  bool SendImage(const uint8_t* data, size_t size);
  uint8_t GetProgress() const { return progress.load(std::memory_order_relaxed); }

  // The download was given up (the window's stall rule): a wait in SendByte ends with
  // false. Cleared by ResumeSending before the next download.
  void Abandon() { abandoned_.store(true, std::memory_order_relaxed); }
  void ResumeSending() { abandoned_.store(false, std::memory_order_relaxed); }
  bool Abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

  // Why the last Prepare failed (err Ok when it did not).
  const plat::PortIoProblem& LastProblem() const { return problem_; }

  // The engine's fields. `progress` is written by the worker and read by the window's
  // timer; `driverReady` passes between the window's thread and the worker.
  std::atomic<uint8_t> progress{0};
  uint16_t dataPort = 0;
  uint16_t statusPort = 0;
  uint16_t controlPort = 0;
  std::atomic<bool> driverReady{false};
  std::unique_ptr<plat::PortIo> library;

 private:
  PortIoLoader loader_;
  std::atomic<bool> abandoned_{false};
  plat::PortIoProblem problem_;
};

}  // namespace lpt
