// Framing of the printer's answer blocks on the configuration tool's link:
//
//   offset 0..1  payload length, high byte first
//   offset 2..3  0x55 0xAA when the printer marks the answer (a restart follows)
//   offset 4..   payload
//
// Kept apart from the port classes so that the framing can be driven by any byte source
// (a device, or a fuzzer's buffer).
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "platform/errors.h"

namespace tool {

inline constexpr int kBlockHeaderSize = 4;
inline constexpr uint8_t kMarkerByte0 = 0x55;
inline constexpr uint8_t kMarkerByte1 = 0xAA;

// One blocking read as plat::Device::Read does it: returns as soon as at least one byte is
// there (Ok, *n > 0), or after `timeoutMs` with Timeout and *n = 0. Ok with *n = 0 is
// tolerated (a driver that returns at once with nothing).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual plat::Err Read(void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs) = 0;
};

// Reads exactly `len` bytes. The time-out counts from the last byte that arrived: false
// when `timeoutMs` of silence pass with bytes still missing, or on a device error.
// `clock` measures the silence (default: the world's clock).
bool TimedRead(ByteSource& src, uint8_t* buf, uint32_t len, uint32_t timeoutMs,
               plat::Clock* clock = nullptr);

// Reads one block. `*length` is the capacity of `buffer` on entry and the payload length on
// exit (only on success). `headerTimeoutMs` bounds the silence before and inside the
// header, `payloadTimeoutMs` inside the payload. `*markerSeen` is set to 1 or 0 as soon as
// a whole header has arrived. Fails on a short header or payload and on a payload longer
// than the capacity (nothing of it is read then).
bool ReadFramedBlock(ByteSource& src, uint32_t headerTimeoutMs, uint32_t payloadTimeoutMs,
                     uint8_t* buffer, int* length, uint8_t* markerSeen,
                     plat::Clock* clock = nullptr);

}  // namespace tool
