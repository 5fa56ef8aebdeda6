// The tool's parallel port (ECP channel addresses, nibble answers).
#include "transport/tool/iface.h"

#include <cstring>

#include "platform/world.h"
#include "transport/tool/port_internal.h"

namespace tool {

using detail::DeviceSource;
using detail::NumberedName;

// ---- CECP (parallel) ----------------------------------------------------------------------

CECP::CECP() : CIface(kKindParallel) {}

bool CECP::Setup(uint8_t n, uint32_t readMs, uint32_t writeMs) {
  CIface::Setup(n, readMs, writeMs);
  mode = 0;
  return true;
}

bool CECP::Open() {
  if (IsOpen()) return false;
  path = SpoolerPortName();
  return CIface::Open();
}

// Goes back through Open, which re-points printers unless redirectOnOpen is 0; mode is kept, and
// if opening fails the port stays closed.
bool CECP::Reopen() {
  Close();
  return Open();
}

// The header time-out of 0 sends the echo through ReadBlock, so the port has already been closed
// and opened again when this returns true.
bool CECP::EnterPanelMode() { return EnterPanelModeWith(true, 0, kPanelCommandSize, 0); }

bool CECP::LeavePanelMode(uint8_t how) {
  if (!IsOpen()) {
    // The link is already closed (a failed exchange closed it): still give the printers
    // back, or they would stay on "FILE:" for good.
    ReleaseLink();
    return false;
  }
  if (how != 0) WriteCommand(kLeavePanelCommand, kPanelCommandSize);
  ReleaseLink();
  return Close();
}

bool CECP::ReadBlock(uint8_t* buffer, int* length) {
  // The buffer and length are already filled when Reopen fails, so false can also mean a complete
  // answer on a port that is now closed.
  if (!ReadBlockTimed(buffer, length, readTimeoutMs)) return false;
  // The reverse channel is set up afresh for every answer.
  return Reopen();
}

bool CECP::Write(const uint8_t* buffer, int length) {
  if (!IsOpen() || length < 0 || (length > 0 && buffer == nullptr)) return false;
  uint32_t n = 0;
  const plat::Err e =
      device->Write(buffer, static_cast<uint32_t>(length), &n, writeTimeoutMs);
  return e == plat::Err::Ok && n == static_cast<uint32_t>(length);
}

bool CECP::SetMode(uint8_t newMode) {
  if (!IsOpen()) return false;
  if (mode != 1) {
    const uint32_t start = plat::TickCount();
    for (;;) {
      const uint16_t in[2] = {plat::kModeChannelNibble, plat::kModeCompatibility};
      uint16_t out[2] = {0, 0};
      uint32_t returned = 0;
      const plat::Err e =
          device->Request(plat::req::kIeee1284Negotiate, in, sizeof in, out, sizeof out, &returned);
      // Each answer word is tested against the mode offered in the same position, and one shared
      // bit is enough; the words are zeroed on each pass so an earlier answer cannot count.
      if (plat::OkOrNotConnected(e) && ((out[0] & in[0]) != 0 || (out[1] & in[1]) != 0)) break;
      if (plat::TickCount() - start >= kNegotiateLimitMs) return false;
      plat::Sleep(10);
    }
  }
  if (!Reopen()) return false;
  uint8_t ready[2] = {0, 0};
  // Built only after Reopen, which replaces the device that the source holds by reference.
  DeviceSource src(*device);
  if (!TimedRead(src, ready, 2, readTimeoutMs)) return false;
  if (ready[0] != kParallelReady0 || ready[1] != kParallelReady1) return false;
  // Reached only after both ready bytes matched, so a failed switch leaves the old mode.
  mode = newMode;
  return true;
}

bool CECP::Shutdown() {
  ReleaseLink();
  Close();
  return true;
}

}  // namespace tool
