// The USB views of the registry, built from the printers present: the usbprint service's
// Enum list and one interface class key per printer interface, laid out as the simulated
// world lays them out, so that the port code reads both worlds alike.
#include "platform/linux/linux_world.h"

namespace plat::linux_world {

void SynthesizeUsbRegistry(Registry& reg, const std::vector<UsbPrinterInterface>& present) {
  const std::string classKey = InterfaceClassKey(kUsbPrintInterfaceGuid);
  // Only what is present now: a printer unplugged since the last view is gone from both.
  reg.DeleteTree(Hive::LocalMachine, kUsbPrintEnumKey);
  reg.DeleteTree(Hive::LocalMachine, classKey);
  if (present.empty()) return;
  reg.SetValue(Hive::LocalMachine, kUsbPrintEnumKey, "Count", RegValue::Dword(static_cast<uint32_t>(present.size())));
  for (size_t i = 0; i < present.size(); ++i) {
    const UsbPrinterInterface& p = present[i];
    reg.SetValue(Hive::LocalMachine, kUsbPrintEnumKey, std::to_string(i), RegValue::Sz(p.instanceId));
    // The interface's key is named after its device path, "\\?\" written as "##?#".
    const std::string k = classKey + "\\##?#" + p.devicePath.substr(4);
    reg.SetValue(Hive::LocalMachine, k, "DeviceInstance", RegValue::Sz(p.instanceId));
    reg.SetValue(Hive::LocalMachine, k + "\\#", "SymbolicLink", RegValue::Sz(p.devicePath));
    reg.SetValue(Hive::LocalMachine, k + "\\#\\Control", "Linked", RegValue::Dword(1));
    reg.SetValue(Hive::LocalMachine, k + "\\#\\Device Parameters", "Port Description",
                 RegValue::Sz("USB printer port"));
    reg.SetValue(Hive::LocalMachine, k + "\\#\\Device Parameters", "Port Number",
                 RegValue::Dword(static_cast<uint32_t>(p.portNumber)));
  }
}

}  // namespace plat::linux_world
