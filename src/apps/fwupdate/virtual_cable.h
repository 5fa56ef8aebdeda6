// The parallel cable between the host's registers and the virtual printer, for the
// updater's demonstrations: it can be pulled and plugged back, by hand (the window's
// virtual-printer menu) or after a number of bytes (--fault disconnect-at-byte=N). While
// pulled every status line floats high (0x78: not ready) and nothing reaches the printer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/sim/sim_world.h"

namespace fwupdate {

class VirtualCable : public plat::sim::SimRegisterPeer {
 public:
  explicit VirtualCable(std::shared_ptr<plat::sim::SimRegisterPeer> printer) : printer_(std::move(printer)) {}

  void SetPulled(bool pulled) { pulled_.store(pulled); }
  bool Pulled() const { return pulled_.load(); }
  // Pulls the cable once `n` more bytes have been strobed (0: never).
  void PullAfterBytes(uint64_t n) { pullAt_.store(n ? strobes_.load() + n : 0); }

  uint8_t ReadStatus() override { return Pulled() ? kFloating : printer_->ReadStatus(); }
  uint8_t ReadControl() override { return printer_->ReadControl(); }
  uint8_t ReadData() override { return printer_->ReadData(); }
  void WriteData(uint8_t v) override {
    if (!Pulled()) printer_->WriteData(v);
  }
  void WriteControl(uint8_t v) override {
    if (Pulled()) return;
    if ((v & 1) && !(lastControl_.exchange(v) & 1)) {
      uint64_t n = ++strobes_;
      uint64_t at = pullAt_.load();
      if (at && n > at) {
        pulled_.store(true);
        return;
      }
    } else {
      lastControl_.store(v);
    }
    printer_->WriteControl(v);
  }

  static constexpr uint8_t kFloating = 0x78;

 private:
  std::shared_ptr<plat::sim::SimRegisterPeer> printer_;
  std::atomic<bool> pulled_{false};
  std::atomic<uint64_t> strobes_{0};
  std::atomic<uint64_t> pullAt_{0};
  std::atomic<uint8_t> lastControl_{0};
};

}  // namespace fwupdate
