// Parallel ports through ppdev (the class requests and the raw registers) and the plain
// line-printer file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/device.h"
#include "platform/linux/sys_seam.h"

namespace plat::linux_world {

// The single modes inside the negotiation mask groups of device.h.
inline constexpr uint16_t kModeEppHw = 0x0020;
inline constexpr uint16_t kModeEppSw = 0x0040;
inline constexpr uint16_t kModeBoundedEcp = 0x0080;
inline constexpr uint16_t kModeEcpHwNoIrq = 0x0100;
inline constexpr uint16_t kModeEcpHwIrq = 0x0200;
inline constexpr uint16_t kModeEcpSw = 0x0400;

// ppdev takes a write's inactivity time-out from the device when the port is claimed,
// not per call; the backend sets this slice once at open (and claims again so that it
// counts) and builds each transfer's own time-out, and cancel, on top of it.
inline constexpr uint32_t kPpdevWriteSliceMs = 100;

// The status byte of kParQueryInformation (kParStatus*) from the raw status register.
uint8_t ParStatusFromRegister(uint8_t reg);

// LPTn through ppdev at `node`.
Err OpenParallelDevice(const std::string& name, const std::string& node, const OpenOptions& options,
                       SysCalls& sys, std::unique_ptr<Device>* out);
// The registers of the ppdev port at `node`, claimed for the object's life.
Err OpenPpdevRegisters(const std::string& node, SysCalls& sys, std::unique_ptr<RawParallel>* out);
// "lptn" as a plain file (line-printer device, or any file the table names): writes only.
Err OpenLptFileDevice(const std::string& name, const std::string& node, const OpenOptions& options,
                      SysCalls& sys, std::unique_ptr<Device>* out);

}  // namespace plat::linux_world
