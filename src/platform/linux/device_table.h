// Where the port names lead on this machine: COMn, LPTn and the plain lptn file, each to
// a device node. Defaults follow the usual Linux numbering; the user's "devices.conf"
// overrides single entries. Nothing is guessed beyond the table.
//
// devices.conf, one entry a line, '#' starts a comment, names without regard to case:
//   com1      = /dev/ttyUSB0     serial port COM1
//   lpt1      = /dev/parport1    parallel port LPT1 (class requests and raw registers)
//   lpt1-file = /dev/usb/lp0     "lpt1" opened as a plain file
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"

namespace plat::linux_world {

struct DeviceTable {
  std::map<int, std::string> serial;    // COMn
  std::map<int, std::string> parallel;  // LPTn (ppdev)
  std::map<int, std::string> lptFile;   // lptn (plain file)

  // The node for port n of a kind: the override, else /dev/ttyS(n-1), /dev/parport(n-1)
  // or /dev/lp(n-1). Empty for USB (its paths come from the enumeration) or n < 1.
  std::string NodeFor(DeviceKind kind, int n) const;
};

// Parses the text of a devices.conf into `table` (entries add to or replace what it
// holds). Lines that cannot be used are skipped and described in `problems`.
void ParseDeviceTable(std::string_view text, DeviceTable* table, std::vector<std::string>* problems);

// Reads a devices.conf; a missing file leaves the table as it is (Ok).
Err LoadDeviceTable(const std::string& path, DeviceTable* table, std::vector<std::string>* problems);

// The user's devices.conf, in the suite's configuration folder (UserConfigPath).
std::string UserDeviceTablePath();

// The defaults with the user's file applied, read afresh (edits count at the next open).
DeviceTable CurrentDeviceTable();

}  // namespace plat::linux_world
