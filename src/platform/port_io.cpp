#include "platform/port_io.h"

#include <mutex>

namespace plat {

namespace {

class RawParallelPortIo final : public PortIo {
 public:
  explicit RawParallelPortIo(RawParallelOpener open) : open_(std::move(open)) {}

  bool Start(PortIoProblem* why) override {
    PortIoProblem local;
    if (!why) why = &local;
    *why = {};
    if (regs_) return true;
    std::unique_ptr<RawParallel> regs;
    Err e = open_ ? open_(&regs, why) : Err::FileNotFound;
    if (e == Err::Ok && !regs) e = Err::FileNotFound;
    if (e != Err::Ok) {
      why->err = e;
      return false;
    }
    regs_ = std::move(regs);
    return true;
  }
  void Stop() override { regs_.reset(); }
  bool Started() const override { return regs_ != nullptr; }

  // The register calls come from one thread at a time (the download worker, or the
  // window's thread while no worker runs), so they go straight to the port.
  bool GetPortVal(uint16_t address, uint8_t* value) override {
    uint8_t v = 0;
    bool ok = regs_ != nullptr;
    if (ok) {
      switch (address) {
        case kFirstParallelBase: v = regs_->ReadData(); break;
        case kFirstParallelBase + 1: v = regs_->ReadStatus(); break;
        case kFirstParallelBase + 2: v = regs_->ReadControl(); break;
        default: ok = false;
      }
    }
    if (value) *value = v;
    return ok;
  }
  bool SetPortVal(uint16_t address, uint8_t value) override {
    if (!regs_) return false;
    switch (address) {
      case kFirstParallelBase: regs_->WriteData(value); return true;
      case kFirstParallelBase + 2: regs_->WriteControl(value); return true;
      default: return false;  // the status register is read-only
    }
  }

 private:
  RawParallelOpener open_;
  std::unique_ptr<RawParallel> regs_;
};

}  // namespace

std::unique_ptr<PortIo> MakeRawParallelPortIo(RawParallelOpener open) {
  return std::make_unique<RawParallelPortIo>(std::move(open));
}

}  // namespace plat
