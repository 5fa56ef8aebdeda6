// The world a process runs in: the real Linux machine, or the simulated machine with
// virtual printers. A process picks one at start-up (SelectWorld), before anything asks
// for it; everything below the programs reaches the operating system only through it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/device.h"
#include "platform/folders.h"
#include "platform/printer_system.h"
#include "platform/port_io.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "platform/usb.h"

namespace plat {

class World {
 public:
  virtual ~World() = default;
  virtual const char* Name() const = 0;  // "linux" or "sim"

  virtual Err OpenDevice(std::string_view name, const OpenOptions& options,
                         std::unique_ptr<Device>* out) = 0;
  // Raw registers of parallel port n (1 = LPT1).
  virtual Err OpenRawParallel(int portNumber, std::unique_ptr<RawParallel>* out) {
    (void)portNumber; (void)out; return Err::NotSupported;
  }
  // Direct port I/O at the first parallel port's PC addresses (see port_io.h); nullptr
  // when this world has none. The provider must not outlive the world. By default it
  // serves the registers of OpenRawParallel(1).
  virtual std::unique_ptr<PortIo> OpenPortIo();
  // Where a device name leads on this machine (a device node) and the group that may
  // open it, for messages that tell the user what to fix; empty when unknown.
  struct DeviceAccess {
    std::string node;
    std::string group;
  };
  virtual DeviceAccess DescribeDevice(std::string_view name) { (void)name; return {}; }
  virtual Registry& registry() = 0;
  virtual UsbEnumerator& usb() = 0;
  virtual Spooler& spooler() = 0;
  virtual Clock& clock() = 0;
  virtual Folders& folders() = 0;
  // nullptr when another holder (in this or another process) has the lock, or when the
  // lock cannot be made at all (InstanceLockProblem then says why).
  virtual std::unique_ptr<InstanceLock> AcquireInstanceLock(std::string_view name) = 0;
  // After AcquireInstanceLock failed: why the lock could not be made, or empty when
  // another holder has it.
  virtual std::string InstanceLockProblem(std::string_view name) { (void)name; return {}; }
  // Who answers file dialogs: what the program installed with SetDialogs, else a service
  // that cancels every dialog.
  virtual DialogService& dialogs();
  void SetDialogs(std::shared_ptr<DialogService> service);

  // The printing system (queues, drivers, devices) and the desktop services. A world
  // without them answers NotSupported and declines every question.
  virtual PrinterSystem& printers();
  virtual Desktop& desktop();

 private:
  std::shared_ptr<DialogService> dialogs_;
};

// The process's world. There is no default: a call before SelectWorld ends the process
// with a message (a program must say first whether it runs on the real machine).
World& world();
bool WorldSelected();
// Installs `w` as the process's world and returns the previous one (tests swap worlds;
// programs call it once at start-up).
std::unique_ptr<World> SelectWorld(std::unique_ptr<World> w);

// Shorthands.
inline Clock& clock() { return world().clock(); }
inline void Sleep(uint32_t ms) { world().clock().Sleep(ms); }
inline uint32_t TickCount() { return world().clock().TickCount(); }

// Swaps a world in for the life of the object (tests).
class ScopedWorld {
 public:
  explicit ScopedWorld(std::unique_ptr<World> w) : prev_(SelectWorld(std::move(w))) {}
  ~ScopedWorld() { SelectWorld(std::move(prev_)); }
  ScopedWorld(const ScopedWorld&) = delete;
  ScopedWorld& operator=(const ScopedWorld&) = delete;

 private:
  std::unique_ptr<World> prev_;
};

}  // namespace plat
