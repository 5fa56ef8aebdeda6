// Helpers of the platform tests: a world that only provides a clock (the completion waits
// of AsyncIo go through the world's clock; real time unless a scale is given), and nothing
// else.
#pragma once

#include <cstdlib>
#include <memory>

#include "platform/world.h"

namespace kp_test {

class RealClockWorld : public plat::World {
 public:
  explicit RealClockWorld(double scale = 1.0) : clock_(scale) {}
  const char* Name() const override { return "linux-test"; }
  plat::Err OpenDevice(std::string_view, const plat::OpenOptions&,
                       std::unique_ptr<plat::Device>*) override {
    return plat::Err::FileNotFound;
  }
  plat::Registry& registry() override { return reg_; }
  plat::UsbEnumerator& usb() override { return usb_; }
  plat::Spooler& spooler() override { return spooler_; }
  plat::Clock& clock() override { return clock_; }
  plat::Folders& folders() override { std::abort(); }
  std::unique_ptr<plat::InstanceLock> AcquireInstanceLock(std::string_view) override {
    return nullptr;
  }

 private:
  struct NoUsb : plat::UsbEnumerator {
    std::vector<plat::UsbPrinterInterface> PresentPrinterInterfaces() override { return {}; }
  } usb_;
  plat::ScaledClock clock_;
  plat::MemRegistry reg_;
  plat::MemSpooler spooler_;
};

// Generous upper bound for waits that end on an event: only reached when something is broken.
inline constexpr uint32_t kEventuallyMs = 5000;

}  // namespace kp_test
