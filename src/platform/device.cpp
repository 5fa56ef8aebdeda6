/*
 * Gives device backends shared, stateless rules for answers, line records and serial time-outs.
 * The two time-out functions turn the raw record into limits in which 0 means no limit, so a zero
 * that means "do not wait" has to become End::Immediate instead.
 */
#include "platform/device.h"

#include <algorithm>
#include <cstring>

namespace plat {

Err CopyAnswer(const void* data, size_t size, void* out, uint32_t outLen, uint32_t* returned) {
  uint32_t k = static_cast<uint32_t>(std::min<size_t>(size, outLen));
  if (k) std::memcpy(out, data, k);
  if (returned) *returned = k;
  // A 10-byte answer for a 4-byte buffer copies 4, sets *returned to 4 and gives MoreData.
  return size > outLen ? Err::MoreData : Err::Ok;
}

bool ValidDcb(const Dcb& d) {
  if (d.baudRate == 0) return false;
  if (d.byteSize < 5 || d.byteSize > 8) return false;
  if (d.parity > kParitySpace) return false;
  if (d.stopBits > kStopBits2) return false;
  // An enum class can still hold a value cast from a raw byte, so the codes are range-checked too.
  return static_cast<uint8_t>(d.fDtrControl) <= 2 && static_cast<uint8_t>(d.fRtsControl) <= 3;
}

SerialReadRule SerialReadRuleFor(const CommTimeouts& t, uint32_t len) {
  constexpr uint32_t kMax = CommTimeouts::kMaxDword;
  SerialReadRule r;
  if (t.readInterval == kMax && t.readTotalMultiplier == 0 && t.readTotalConstant == 0) {
    r.end = SerialReadRule::End::Immediate;
  } else if (t.readInterval == kMax && t.readTotalMultiplier == kMax) {
    // Here kMax in both fields selects a mode and is not a duration.
    if (t.readTotalConstant == 0) {
      r.end = SerialReadRule::End::Immediate;
    } else {
      r.end = SerialReadRule::End::Any;
      // A constant of kMax leaves totalMs at 0, so the read waits without limit for its first
      // byte.
      if (t.readTotalConstant != kMax) r.totalMs = t.readTotalConstant;
    }
  } else {
    // With multiplier 2, constant 50 and 100 bytes, the total limit is 250 ms.
    r.end = SerialReadRule::End::All;
    // Both factors are 32-bit: the product and the sum fit in 64 bits.
    r.totalMs = static_cast<uint64_t>(t.readTotalMultiplier) * len + t.readTotalConstant;
    if (t.readInterval != kMax) r.intervalMs = t.readInterval;
  }
  return r;
}

uint64_t SerialWriteLimitMs(const CommTimeouts& t, uint32_t len) {
  return static_cast<uint64_t>(t.writeTotalMultiplier) * len + t.writeTotalConstant;
}

void SetPrinterLine(Dcb* d, const PrinterLine& line) {
  d->baudRate = line.baud;
  d->byteSize = line.byteSize;
  d->stopBits = line.stopBits;
  if (line.setParity) d->parity = line.parity;
  d->fBinary = true;
  d->fParity = line.checkParity;
  d->fOutxCtsFlow = false;
  d->fOutxDsrFlow = line.dsrHandshake;
  d->fDtrControl = line.dtr;
  d->fDsrSensitivity = line.dsrHandshake;
  d->fOutX = line.xonXoffOutput;
  d->fInX = false;
  d->fNull = false;
  d->fAbortOnError = false;
  d->fRtsControl = RtsControl::Disable;
  d->xonLim = 512;
  d->xoffLim = 2048;
  d->xonChar = 0x11;
  d->xoffChar = 0x13;
  d->errorChar = 0;
  d->eofChar = 0;
  d->evtChar = 0;
}

}  // namespace plat
