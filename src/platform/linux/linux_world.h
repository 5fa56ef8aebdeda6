// The real Linux machine: device backends (termios, ppdev, libusb), the file-backed
// registry store with USB views synthesized from what is present, the printing system on
// CUPS, a spooler on CUPS (pointing a queue on a port "to FILE:" pauses it while the
// suite uses the port), the steady clock, XDG folders and a lock-file instance
// lock.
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

// The folder of the shipped files for a program in `programFolder`: the installed data
// folder relative to it when there is one, else the program's own folder.
std::string ShippedFolderFor(const std::string& programFolder);

// The suite's per-user data folder ($XDG_DATA_HOME or ~/.local/share, then
// "norvik-printers"), named without creating it.
std::string UserDataPath();

// Opens a device by its name (see platform/device.h) on the real machine.
Err OpenLinuxDevice(std::string_view name, const OpenOptions& options, std::unique_ptr<Device>* out);
Err OpenLinuxRawParallel(int portNumber, std::unique_ptr<RawParallel>* out);
// Present USB printer interfaces (libusb).
std::unique_ptr<UsbEnumerator> MakeLinuxUsbEnumerator();
// Fills the USB views of the registry (usbprint Enum list, interface class keys) from
// what is present; called before the port code reads them.
void SynthesizeUsbRegistry(Registry& reg, const std::vector<UsbPrinterInterface>& present);
// The spooler on CUPS: local printers are queues on our port nodes (linux/cups_spooler.cpp).
std::unique_ptr<Spooler> MakeLinuxSpooler();
// The printing system on CUPS (libcups).
std::unique_ptr<PrinterSystem> MakeLinuxPrinterSystem();
// Files opened with xdg-open, passwords asked at the terminal.
std::unique_ptr<Desktop> MakeLinuxDesktop();

// Whose registry the world writes: the user's (the default; reads also see the system's
// registrations) or the system's (the package's registration for every user; needs the
// right to write the system file).
enum class RegistryScope { User, System };

struct LinuxWorldOptions {
  RegistryScope registryScope = RegistryScope::User;
  // The system's registry file; empty: $NORVIK_SYSTEM_REGISTRY, else the installed
  // location (/var/lib/norvik-printers/registry.txt for a /usr install).
  std::string systemRegistryFile;
};

std::unique_ptr<World> MakeLinuxWorld(const LinuxWorldOptions& options = {});

}  // namespace plat::linux_world
