// Why a Connect found no printer: the component only answers 0, but the opens it tried
// went through this process's world. korprn puts this world in front of the chosen one and
// keeps the failed opens of each line, so it can tell the user what the machine said
// (no such device, access denied and which group may open it, busy).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/world.h"

namespace korprn {

class OpenFailureWorld final : public plat::World {
 public:
  struct Failure {
    std::string device;
    plat::Err error;
    std::string node;   // where the name leads, when the world knows
    std::string group;  // the group that may open it, when the world knows
  };

  // Serves `inner`, which stays usable throughout: select this world first, then hand it
  // the ownership of `inner` that the selection gave back (Own).
  explicit OpenFailureWorld(plat::World* inner) : inner_(inner) {}
  void Own(std::unique_ptr<plat::World> inner) { owned_ = std::move(inner); }

  // Starts a new record (before each line).
  void Clear();
  std::vector<Failure> Failures() const;
  // The failures in words, one per device, or "" when no open failed.
  std::string Explain() const;

  const char* Name() const override { return inner_->Name(); }
  plat::Err OpenDevice(std::string_view name, const plat::OpenOptions& options,
                       std::unique_ptr<plat::Device>* out) override;
  plat::Err OpenRawParallel(int portNumber, std::unique_ptr<plat::RawParallel>* out) override {
    return inner_->OpenRawParallel(portNumber, out);
  }
  std::unique_ptr<plat::PortIo> OpenPortIo() override { return inner_->OpenPortIo(); }
  DeviceAccess DescribeDevice(std::string_view name) override { return inner_->DescribeDevice(name); }
  plat::Registry& registry() override { return inner_->registry(); }
  plat::UsbEnumerator& usb() override { return inner_->usb(); }
  plat::Spooler& spooler() override { return inner_->spooler(); }
  plat::Clock& clock() override { return inner_->clock(); }
  plat::Folders& folders() override { return inner_->folders(); }
  std::unique_ptr<plat::InstanceLock> AcquireInstanceLock(std::string_view name) override {
    return inner_->AcquireInstanceLock(name);
  }
  plat::DialogService& dialogs() override { return inner_->dialogs(); }
  plat::PrinterSystem& printers() override { return inner_->printers(); }
  plat::Desktop& desktop() override { return inner_->desktop(); }
  plat::World& inner() { return *inner_; }

 private:
  plat::World* inner_;
  std::unique_ptr<plat::World> owned_;
  mutable plat::Mutex mu_;
  std::vector<Failure> failures_ KP_GUARDED_BY(mu_);
};

}  // namespace korprn
