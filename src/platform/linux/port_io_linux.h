// The Linux port I/O provider: the first parallel port's registers through ppdev.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/device_table.h"
#include "platform/linux/sys_seam.h"
#include "platform/port_io.h"

namespace plat::linux_world {

// One parallel port as the kernel lists it under /proc/sys/dev/parport.
struct ParportInfo {
  int number = -1;           // n of parportn
  uint64_t base = 0;         // first I/O address ("base-addr")
  std::string active;        // the device that holds the port now ("none": nobody)
};

// The ports under `root` (normally /proc/sys/dev/parport), by number. Empty when the
// folder is missing (no parport driver loaded).
std::vector<ParportInfo> ListParports(const std::string& root);

// The device node that stands for the first parallel port: the user's devices.conf entry
// for LPT1 when there is one, else the port whose base is 0x378, else the lowest-numbered
// port, else /dev/parport0 (so that a missing port is reported by its usual name).
// *info: what the kernel says about the chosen port, when it lists it.
std::string ChooseFirstPortNode(const DeviceTable& table, const std::vector<ParportInfo>& ports,
                                const ParportInfo** info);

// The group that may open `path` (its group owner's name), empty when unknown.
std::string DeviceGroup(const std::string& path);

// Opens the registers of the first parallel port (ChooseFirstPortNode), refusing a port
// that another program holds (Busy) instead of waiting for it; *why names the device, and
// the group to join when the rights are missing.
Err OpenFirstPortRegisters(SysCalls& sys, const std::string& procRoot, const DeviceTable& table,
                           std::unique_ptr<RawParallel>* out, PortIoProblem* why);

// The provider on `sys`, choosing its port from `procRoot` and `table()` at each Start.
std::unique_ptr<PortIo> MakePpdevPortIo(SysCalls& sys, std::string procRoot, std::function<DeviceTable()> table);

// The provider of the real machine (the user's device table read afresh at each Start).
std::unique_ptr<PortIo> MakeLinuxPortIo();

}  // namespace plat::linux_world
