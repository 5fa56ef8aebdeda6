// Helpers of the platform tests: a world that only provides a clock (the completion waits
// of AsyncIo go through the world's clock; real time unless a scale is given), and nothing
// else.
#pragma once

#include <cstdlib>
#include <memory>

#include "platform/world.h"

namespace plat::linux_world::testing {

class RealClockWorld : public World {
 public:
  explicit RealClockWorld(double scale = 1.0) : clock_(scale) {}
  const char* Name() const override { return "linux-test"; }
  Err OpenDevice(std::string_view, const OpenOptions&, std::unique_ptr<Device>*) override {
    return Err::FileNotFound;
  }
  Registry& registry() override { return reg_; }
  UsbEnumerator& usb() override { return usb_; }
  Spooler& spooler() override { return spooler_; }
  Clock& clock() override { return clock_; }
  Folders& folders() override { std::abort(); }
  std::unique_ptr<InstanceLock> AcquireInstanceLock(std::string_view) override { return nullptr; }

 private:
  struct NoUsb : UsbEnumerator {
    std::vector<UsbPrinterInterface> PresentPrinterInterfaces() override { return {}; }
  } usb_;
  ScaledClock clock_;
  MemRegistry reg_;
  MemSpooler spooler_;
};

// Generous upper bound for waits that end on an event: only reached when something is broken.
inline constexpr uint32_t kEventuallyMs = 5000;

}  // namespace plat::linux_world::testing
