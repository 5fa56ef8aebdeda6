/*
 * Turns a port kind and its numbers into one of three member port objects, set up for a later
 * open. SelectPort gives USB and parallel only a port number and time-outs, and passes serial on
 * to ConfigureSerial, which also fills the line parameters from the rate and format tables. The
 * returned pointers are borrowed from the set, and choosing the same kind again reconfigures the
 * same object.
 */
#include "transport/tool/port_set.h"

namespace tool {

namespace {
// A port number the lists cannot produce becomes 0, which opens nothing.
uint8_t PortNumberByte(int n) { return (n < 0 || n > 255) ? 0 : static_cast<uint8_t>(n); }
}  // namespace

CIface* PortSet::Port(int kind) {
  switch (kind) {
    case kKindUsb: return &usb;
    case kKindParallel: return &parallel;
    case kKindSerial: return &serial;
    default: return nullptr;
  }
}

CIface* PortSet::SelectPort(int kind, int portNumber, int baudIndex, int formatIndex) {
  switch (kind) {
    case kKindUsb:
    case kKindParallel: {
      CIface* p = Port(kind);
      p->Setup(PortNumberByte(portNumber), kDefaultTimeoutMs, kDefaultTimeoutMs);
      return p;
    }
    case kKindSerial: return ConfigureSerial(portNumber, baudIndex, formatIndex);
    default: return nullptr;
  }
}

CUartPort* PortSet::ConfigureSerial(int portNumber, int baudIndex, int formatIndex) {
  serial.Setup(PortNumberByte(portNumber), kDefaultTimeoutMs, kDefaultTimeoutMs);
  const int b = LimitSerialIndex(baudIndex);
  const int f = LimitSerialIndex(formatIndex);
  serial.baudIndex = static_cast<uint8_t>(b);
  serial.formatIndex = static_cast<uint8_t>(f);
  serial.baud = kBaudRates[static_cast<size_t>(b)];
  // Starts from the port's present values, so a field that the decoder does not write would keep
  // its old setting.
  SerialFormat format{serial.byteSize, serial.stopBits, serial.parity};
  DecodeFormatByte(kFormatBytes[static_cast<size_t>(f)], &format);
  serial.byteSize = format.byteSize;
  serial.stopBits = format.stopBits;
  serial.parity = format.parity;
  return &serial;
}

}  // namespace tool
