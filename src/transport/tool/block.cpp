/*
 * Reads length-prefixed answer blocks from a byte source: ReadFramedBlock takes the header through
 * TimedRead, checks the announced length against the caller's capacity, then takes the payload the
 * same way. Nothing is kept between calls, so after a failure the bytes not yet read are left to
 * whoever reads the source next.
 */
#include "transport/tool/block.h"

#include "platform/world.h"

namespace tool {

bool TimedRead(ByteSource& src, uint8_t* buf, uint32_t len, uint32_t timeoutMs,
               plat::Clock* clock) {
  plat::Clock& clk = clock != nullptr ? *clock : plat::clock();
  const bool endless = timeoutMs == plat::kInfinite;
  uint32_t got = 0;
  uint32_t lastByte = clk.TickCount();
  while (got < len) {
    // Unsigned subtraction stays right when the tick count wraps: a last byte at 0xFFFFFFF0 and a
    // count of 0x10 now give 32 ms of silence.
    const uint32_t silent = clk.TickCount() - lastByte;
    const uint32_t wait = endless ? plat::kInfinite : (silent >= timeoutMs ? 0 : timeoutMs - silent);
    uint32_t n = 0;
    const plat::Err e = src.Read(buf + got, len - got, &n, wait);
    if (e != plat::Err::Ok) return false;  // time-out or device error
    if (n > len - got) return false;       // a source that claims more than it was given
    if (n > 0) {
      got += n;
      lastByte = clk.TickCount();
      continue;
    }
    // A driver that returns at once without data: do not spin, and stop once silent too long.
    if (!endless && silent >= timeoutMs) return false;
    clk.Sleep(1);
  }
  return true;
}

bool ReadFramedBlock(ByteSource& src, uint32_t headerTimeoutMs, uint32_t payloadTimeoutMs,
                     uint8_t* buffer, int* length, uint8_t* markerSeen, plat::Clock* clock) {
  if (length == nullptr) return false;
  uint8_t header[kBlockHeaderSize];
  if (!TimedRead(src, header, kBlockHeaderSize, headerTimeoutMs, clock)) return false;
  // Bytes 0x01 0x02 give 258; the largest value is 65535, so payload is never negative.
  const int payload = (header[0] << 8) | header[1];
  if (markerSeen != nullptr)
    *markerSeen = (header[2] == kMarkerByte0 && header[3] == kMarkerByte1) ? 1 : 0;
  const int capacity = *length < 0 ? 0 : *length;
  if (payload > capacity) return false;
  if (payload > 0 && (buffer == nullptr ||
                      !TimedRead(src, buffer, static_cast<uint32_t>(payload), payloadTimeoutMs, clock)))
    return false;
  *length = payload;
  return true;
}

}  // namespace tool
