// Placeholder for the real device backends (termios, ppdev, libusb) until they land;
// delete this file when they do.
#include "platform/linux/linux_world.h"

namespace plat::linux_world {

namespace {
class NoUsb : public UsbEnumerator {
 public:
  std::vector<UsbPrinterInterface> PresentPrinterInterfaces() override { return {}; }
};
}  // namespace

Err OpenLinuxDevice(std::string_view, const OpenOptions&, std::unique_ptr<Device>*) { return Err::NotSupported; }
Err OpenLinuxRawParallel(int, std::unique_ptr<RawParallel>*) { return Err::NotSupported; }
std::unique_ptr<UsbEnumerator> MakeLinuxUsbEnumerator() { return std::make_unique<NoUsb>(); }
void SynthesizeUsbRegistry(Registry&, const std::vector<UsbPrinterInterface>&) {}

}  // namespace plat::linux_world
