// Direct port I/O: the registers of a parallel port by their PC I/O addresses, in place of
// a port I/O driver library. A provider serves the first parallel port at its usual
// addresses (data 0x378, status 0x379, control 0x37A) whatever hardware stands behind it:
// on Linux the ppdev port whose base is 0x378 (else the first one), in the simulated world
// the register model of the printer on LPT1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/device.h"
#include "platform/errors.h"

namespace plat {

inline constexpr uint16_t kFirstParallelBase = 0x378;

// Why a provider could not start, in words a user can act on.
struct PortIoProblem {
  Err err = Err::Ok;   // FileNotFound: no port; Busy: another program holds it;
                       // AccessDenied: no rights to the device
  std::string device;  // the device it tried ("/dev/parport0", "LPT1")
  std::string group;   // AccessDenied: the group that may use the device ("lp"), if known
};

class PortIo {
 public:
  virtual ~PortIo() = default;
  // Claims the port for direct access, for this process alone, until Stop. Calling it
  // again while started does nothing and succeeds.
  virtual bool Start(PortIoProblem* why) = 0;
  virtual void Stop() = 0;
  virtual bool Started() const = 0;
  // One byte from or to the register at `address`. False (and 0 read) when the provider
  // is not started or has no register there.
  virtual bool GetPortVal(uint16_t address, uint8_t* value) = 0;
  virtual bool SetPortVal(uint16_t address, uint8_t value) = 0;
};

// Opens the registers of the port that stands for the first parallel port; fills *why on
// failure.
using RawParallelOpener = std::function<Err(std::unique_ptr<RawParallel>* out, PortIoProblem* why)>;

// A provider on a RawParallel, which it opens at Start and closes at Stop.
std::unique_ptr<PortIo> MakeRawParallelPortIo(RawParallelOpener open);

}  // namespace plat
