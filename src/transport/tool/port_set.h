// The tool's three port objects (one per kind, alive for the whole run) and the choice of
// the one to use: kind, port number and serial table indexes -> a configured port.
#pragma once

#include <cstdint>

#include "transport/tool/iface.h"

namespace tool {

class PortSet {
 public:
  PortSet() = default;

  // Configures and returns the port object of `kind` (kKindUsb, kKindParallel,
  // kKindSerial), or nullptr for any other kind. USB and parallel: Setup(portNumber,
  // 10000, 10000). Serial: ConfigureSerial. Nothing is opened here.
  CIface* SelectPort(int kind, int portNumber, int baudIndex, int formatIndex);
  // The serial object gets the port number, `mode` 0, both time-outs 10000 ms, the two
  // indexes limited to 0..5 and stored, and baud, data bits, stop bits and parity from
  // the tables; it applies them when it opens the port.
  CUartPort* ConfigureSerial(int portNumber, int baudIndex, int formatIndex);

  CIface* Port(int kind);

  CUSBPort usb;
  CECP parallel;
  CUartPort serial;
};

}  // namespace tool
