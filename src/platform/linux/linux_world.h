// The real Linux machine: device backends (termios, ppdev, libusb), the file-backed
// registry store with USB views synthesized from what is present, the CUPS spooler, the
// steady clock, XDG folders and a lock-file instance lock.
#pragma once

#include <memory>
#include <string>

#include "platform/world.h"

namespace plat::linux_world {

// Device-name table: COMn, LPTn and lptn to device nodes. Defaults /dev/ttyS(n-1),
// /dev/parport(n-1), /dev/lp(n-1); overridden by the user's "devices.conf" in the
// configuration folder. Nothing is guessed beyond the table.
struct DeviceTable;

// The suite's per-user configuration folder ($XDG_CONFIG_HOME or ~/.config, then
// "norvik-printers"), named without creating it: Folders::UserConfigFolder creates it,
// readers of single files there need not.
std::string UserConfigPath();

// Opens a device by its name (see platform/device.h) on the real machine.
Err OpenLinuxDevice(std::string_view name, const OpenOptions& options, std::unique_ptr<Device>* out);
Err OpenLinuxRawParallel(int portNumber, std::unique_ptr<RawParallel>* out);
// Present USB printer interfaces (libusb).
std::unique_ptr<UsbEnumerator> MakeLinuxUsbEnumerator();
// Fills the USB views of the registry (usbprint Enum list, interface class keys) from
// what is present; called before the port code reads them.
void SynthesizeUsbRegistry(Registry& reg, const std::vector<UsbPrinterInterface>& present);
// The spooler (CUPS).
std::unique_ptr<Spooler> MakeLinuxSpooler();
// The printing system on CUPS (libcups); nullptr in a build without libcups.
std::unique_ptr<PrinterSystem> MakeLinuxPrinterSystem();
// Files opened with xdg-open, passwords asked at the terminal.
std::unique_ptr<Desktop> MakeLinuxDesktop();

std::unique_ptr<World> MakeLinuxWorld();

}  // namespace plat::linux_world
