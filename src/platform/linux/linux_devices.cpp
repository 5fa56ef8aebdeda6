// The Linux world's devices: device names through the device table to ttys, ppdev ports
// and lp files; USB interface paths through the enumeration.
#include "platform/linux/device_table.h"
#include "platform/linux/linux_world.h"
#include "platform/linux/parallel.h"
#include "platform/linux/serial.h"
#include "platform/linux/usb.h"

namespace plat::linux_world {

Err OpenLinuxDevice(std::string_view name, const OpenOptions& options, std::unique_ptr<Device>* out) {
  if (!out) return Err::InvalidParameter;
  out->reset();
  DeviceName d;
  // A name that is no device name at all names no device.
  if (ParseDeviceName(name, &d) != Err::Ok) return Err::FileNotFound;
  if (d.kind == DeviceKind::Usb) return OpenUsbDevice(LibusbApi(), d.usbPath, options, out);
  const std::string node = CurrentDeviceTable().NodeFor(d.kind, d.number);
  switch (d.kind) {
    case DeviceKind::Serial: return OpenSerialDevice(std::string(name), node, options, nullptr, out);
    case DeviceKind::Parallel: return OpenParallelDevice(std::string(name), node, options, RealSysCalls(), out);
    case DeviceKind::LptFile: return OpenLptFileDevice(std::string(name), node, options, RealSysCalls(), out);
    case DeviceKind::Usb: break;
  }
  return Err::FileNotFound;
}

Err OpenLinuxRawParallel(int portNumber, std::unique_ptr<RawParallel>* out) {
  if (!out) return Err::InvalidParameter;
  out->reset();
  std::string node = CurrentDeviceTable().NodeFor(DeviceKind::Parallel, portNumber);
  if (node.empty()) return Err::FileNotFound;
  return OpenPpdevRegisters(node, RealSysCalls(), out);
}

std::unique_ptr<UsbEnumerator> MakeLinuxUsbEnumerator() { return MakeUsbEnumerator(LibusbApi()); }

}  // namespace plat::linux_world
