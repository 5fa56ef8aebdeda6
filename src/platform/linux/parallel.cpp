#include "platform/linux/parallel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/linux/errno_map.h"
#include "platform/linux/node_claims.h"
#include "platform/linux/stream_engine.h"

namespace plat::linux_world {

namespace {

constexpr size_t kWriteChunk = 4096;       // a cancel waits at most one chunk's handshake
constexpr uint32_t kDeviceIdWaitMs = 2000;  // a device ID comes at once or not at all
constexpr uint32_t kDeviceIdRetryUs = 5000;
constexpr uint32_t kInitPulseUs = 100;      // well beyond the 50 us a printer needs
constexpr uint32_t kReverseRetryMs = 100;   // a printer without a reverse channel is asked again

// Status register lines (raw PC register values; BUSY is inverted by the port).
constexpr uint8_t kRegNotBusy = 0x80;
constexpr uint8_t kRegNotAck = 0x40;
constexpr uint8_t kRegPaperOut = 0x20;
constexpr uint8_t kRegSelect = 0x10;
constexpr uint8_t kRegNotError = 0x08;
constexpr uint8_t kCtlInit = 0x04;  // nInit line high: not resetting

bool NoPrinter(uint8_t status) {
  return (status & (kParStatusPowerOff | kParStatusNotConnected)) != 0;
}

uint16_t Pick(uint16_t mask, uint16_t preferred) {
  if (mask & preferred) return preferred;
  return static_cast<uint16_t>(mask & -mask);  // lowest bit
}

// Opens and claims the port. Exclusive first; a port that another driver (normally lp)
// is registered on cannot be exclusive in ppdev, so it is then claimed shared: while the
// claim is held nobody else drives the lines either.
Err ClaimPort(SysCalls& sys, const std::string& node, bool exclusive, int* fdOut) {
  int fd = sys.Open(node, O_RDWR);
  if (fd < 0) return ErrFromOpen(-fd);
  if (exclusive) {
    int rc = sys.Ioctl(fd, PPEXCL, nullptr);
    if (rc == 0) rc = sys.Ioctl(fd, PPCLAIM, nullptr);
    if (rc == 0) {
      *fdOut = fd;
      return Err::Ok;
    }
    sys.Close(fd);
    if (rc != -ENXIO && rc != -EBUSY) return ErrFromOpen(-rc);
    fd = sys.Open(node, O_RDWR);
    if (fd < 0) return ErrFromOpen(-fd);
  }
  int rc = sys.Ioctl(fd, PPCLAIM, nullptr);
  if (rc != 0) {
    sys.Close(fd);
    return ErrFromOpen(-rc);  // ENXIO: no such port
  }
  *fdOut = fd;
  return Err::Ok;
}

class ParallelDevice final : public StreamDevice {
 public:
  ParallelDevice(std::string name, SysCalls& sys, int fd, const OpenOptions& options,
                 std::unique_ptr<NodeClaim> claim)
      : StreamDevice(std::move(name), options), sys_(sys), fd_(fd), claim_(std::move(claim)) {
    int modes = 0;
    if (sys_.Ioctl(fd_, PPGETMODES, &modes) == 0) portModes_ = modes;
    int m = IEEE1284_MODE_COMPAT;
    sys_.Ioctl(fd_, PPNEGOT, &m);  // start from compatibility mode, whatever the last user left
    StartEngine();
  }

  ~ParallelDevice() override {
    StopEngine();
    sys_.Ioctl(fd_, PPRELEASE, nullptr);
    sys_.Close(fd_);
  }

  DeviceKind Kind() const override { return DeviceKind::Parallel; }

  Err Request(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
              uint32_t* returned) override {
    if (returned) *returned = 0;
    if ((!in && inLen) || (!out && outLen)) return Err::InvalidParameter;
    const auto* input = static_cast<const uint8_t*>(in);
    switch (code) {
      case req::kParQueryInformation: {
        uint8_t reg = 0;
        if (int rc = sys_.Ioctl(fd_, PPRSTATUS, &reg); rc < 0) return ErrFromIo(-rc);
        uint8_t st = ParStatusFromRegister(reg);
        return CopyAnswer(&st, 1, out, outLen, returned);
      }
      case req::kParSetInformation:
        if (inLen < 1 || input[0] != kParInit) return Err::InvalidParameter;
        return PulseInit();
      case req::kParQueryDeviceId:
        return DeviceId(out, outLen, returned);
      case req::kIeee1284Negotiate: {
        if (inLen < 4) return Err::InvalidParameter;
        uint16_t masks[2];
        std::memcpy(masks, input, 4);
        uint16_t got[2] = {0, 0};
        Err e = Negotiate(masks[0], masks[1], got);
        if (e != Err::Ok) return e;
        return CopyAnswer(got, 4, out, outLen, returned);
      }
      case req::kParSetWriteAddress:
      case req::kParSetReadAddress: {
        if (inLen < 1 || input[0] > 0x7F) return Err::InvalidParameter;
        {
          plat::MutexLock pl(engine().AttemptLock());
          (code == req::kParSetWriteAddress ? writeAddr_ : readAddr_) = input[0];
        }
        return outLen ? CopyAnswer(input, 1, out, outLen, returned) : Err::Ok;
      }
      default:
        return Err::InvalidFunction;
    }
  }

 private:
  // ---- requests (caller's thread, under the port lock) ----

  uint8_t StatusLocked() KP_REQUIRES(engine().AttemptLock()) {
    uint8_t reg = 0;
    if (sys_.Ioctl(fd_, PPRSTATUS, &reg) < 0) return kParStatusNotConnected;
    return ParStatusFromRegister(reg);
  }

  int NegotiateMode(int mode) KP_REQUIRES(engine().AttemptLock()) {
    int m = mode;
    int rc = sys_.Ioctl(fd_, PPNEGOT, &m);
    if (rc == 0) {
      mode_ = mode;
    } else {
      mode_ = IEEE1284_MODE_COMPAT;  // a failed negotiation ends in compatibility mode
    }
    wireAddr_ = -1;
    return rc;
  }

  // Negotiates the fastest mode in the masks the printer takes: ECP, EPP, then a reverse
  // mode (byte, nibble) with compatibility mode for writing (ppdev switches between the
  // two by itself as reads and writes come).
  Err Negotiate(uint16_t readMask, uint16_t writeMask, uint16_t got[2]) {
    plat::MutexLock pl(engine().AttemptLock());
    // A port without a powered printer answers "not connected"; the masks stay 0.
    if (NoPrinter(StatusLocked())) return Err::NotConnected;
    const uint16_t both = readMask | writeMask;
    if ((both & kModeEcpAny) && NegotiateMode(IEEE1284_MODE_ECP) == 0) {
      uint16_t pref = (portModes_ & PARPORT_MODE_ECP) ? kModeEcpHwNoIrq : kModeEcpSw;
      got[0] = Pick(readMask & kModeEcpAny, pref);
      got[1] = Pick(writeMask & kModeEcpAny, pref);
      return Err::Ok;
    }
    if ((both & kModeEppAny) && NegotiateMode(IEEE1284_MODE_EPP) == 0) {
      uint16_t pref = (portModes_ & PARPORT_MODE_EPP) ? kModeEppHw : kModeEppSw;
      got[0] = Pick(readMask & kModeEppAny, pref);
      got[1] = Pick(writeMask & kModeEppAny, pref);
      return Err::Ok;
    }
    const uint16_t nibble = kModeNibble | kModeChannelNibble;
    const uint16_t forward = kModeCompatibility | kModeCentronics;
    if ((readMask & kModeByteBidir) && NegotiateMode(IEEE1284_MODE_BYTE) == 0) {
      got[0] = kModeByteBidir;
    } else if ((readMask & nibble) && NegotiateMode(IEEE1284_MODE_NIBBLE) == 0) {
      got[0] = Pick(readMask & nibble, kModeNibble);
    }
    if (writeMask & forward) {
      // Compatibility mode needs no negotiation: it is where every other mode ends.
      if (!got[0]) NegotiateMode(IEEE1284_MODE_COMPAT);
      got[1] = Pick(writeMask & forward, kModeCompatibility);
    }
    if (!got[0] && !got[1]) {
      NegotiateMode(IEEE1284_MODE_COMPAT);
      return Err::NotSupported;
    }
    return Err::Ok;
  }

  Err PulseInit() {
    plat::MutexLock pl(engine().AttemptLock());
    NegotiateMode(IEEE1284_MODE_COMPAT);  // the reset puts the printer in compatibility mode
    uint8_t ctl = 0;
    if (int rc = sys_.Ioctl(fd_, PPRCONTROL, &ctl); rc < 0) return ErrFromIo(-rc);
    uint8_t low = static_cast<uint8_t>(ctl & ~kCtlInit);
    uint8_t high = static_cast<uint8_t>(ctl | kCtlInit);
    if (int rc = sys_.Ioctl(fd_, PPWCONTROL, &low); rc < 0) return ErrFromIo(-rc);
    sys_.SleepMicroseconds(kInitPulseUs);
    if (int rc = sys_.Ioctl(fd_, PPWCONTROL, &high); rc < 0) return ErrFromIo(-rc);
    return NoPrinter(StatusLocked()) ? Err::NotConnected : Err::Ok;
  }

  // The device ID in nibble mode: its text, without the two length bytes the printer
  // sends first, ended by a 0 byte.
  Err DeviceId(void* out, uint32_t outLen, uint32_t* returned) {
    plat::MutexLock pl(engine().AttemptLock());
    if (NoPrinter(StatusLocked())) return Err::NotConnected;
    const int before = mode_;
    int rc = NegotiateMode(IEEE1284_MODE_NIBBLE | IEEE1284_DEVICEID);
    if (rc != 0) return rc == -ENXIO ? Err::NotSupported : Err::NotConnected;
    SetNonBlocking(true);
    std::vector<uint8_t> id(0xFFFF);
    size_t got = 0, want = 0xFFFF;
    for (uint32_t waited = 0; got < want && waited <= kDeviceIdWaitMs * 1000;) {
      ssize_t k = sys_.Read(fd_, id.data() + got, want - got);
      if (k > 0) {
        got += static_cast<size_t>(k);
        if (got >= 2 && want == 0xFFFF) want = std::max<size_t>(2, (size_t{id[0]} << 8) | id[1]);
        continue;
      }
      if (k < 0 && k != -EAGAIN && k != -EINTR && k != -EIO) break;
      sys_.SleepMicroseconds(kDeviceIdRetryUs);
      waited += kDeviceIdRetryUs;
    }
    NegotiateMode(IEEE1284_MODE_COMPAT);
    if (before != IEEE1284_MODE_COMPAT) NegotiateMode(before);
    if (got < 2 || got < want) return Err::GenFailure;  // cut short: not a device ID to trust
    std::vector<uint8_t> text(id.begin() + 2, id.begin() + static_cast<std::ptrdiff_t>(want));
    text.push_back(0);
    return CopyAnswer(text.data(), text.size(), out, outLen, returned);
  }

  void SetNonBlocking(bool on) KP_REQUIRES(engine().AttemptLock()) {
    if (nonBlocking_ == on) return;
    if (sys_.SetNonBlocking(fd_, on) == 0) nonBlocking_ = on;
  }

  bool Ecp() KP_REQUIRES(engine().AttemptLock()) { return (mode_ & IEEE1284_MODE_ECP) != 0; }

  // An ECP channel address goes out as a command byte (bit 7 set) before the data it is for.
  Step SendAddress(int addr) KP_REQUIRES(engine().AttemptLock()) {
    SetNonBlocking(false);
    int withAddr = mode_ | IEEE1284_ADDR;
    sys_.Ioctl(fd_, PPSETMODE, &withAddr);
    uint8_t cmd = static_cast<uint8_t>(0x80 | addr);
    ssize_t k = sys_.Write(fd_, &cmd, 1);
    int plain = mode_;
    sys_.Ioctl(fd_, PPSETMODE, &plain);
    if (k == 1) {
      wireAddr_ = addr;
      return {};
    }
    if (k == 0 || k == -EAGAIN || k == -EINTR) return {Err::Ok, 0, true};
    return {ErrFromIo(static_cast<int>(-k)), 0, false};
  }

  // ---- StreamPort (engine thread, under the port lock) ----

  Step TryRead(uint8_t* buf, size_t len) override KP_REQUIRES(engine().AttemptLock()) {
    if (Ecp() && readAddr_ >= 0 && wireAddr_ != readAddr_) {
      Step s = SendAddress(readAddr_);
      if (s.err != Err::Ok || s.wouldBlock) return s;
    }
    // EIO: the printer did not take the reverse-channel negotiation; to the caller that
    // is a printer with nothing to say, until its own time-out. Each try costs a
    // negotiation on the wire, so the next one waits a while.
    auto now = std::chrono::steady_clock::now();
    if (now < reverseRefusedUntil_) return {Err::Ok, 0, true};
    SetNonBlocking(true);  // a blocking ppdev read waits for data without any limit
    ssize_t k = sys_.Read(fd_, buf, len);
    if (k > 0) return {Err::Ok, static_cast<size_t>(k), false};
    if (k == -EIO) reverseRefusedUntil_ = now + std::chrono::milliseconds(kReverseRetryMs);
    if (k == 0 || k == -EAGAIN || k == -EINTR || k == -EIO) return {Err::Ok, 0, true};
    return {ErrFromIo(static_cast<int>(-k)), 0, false};
  }

  Step TryWrite(const uint8_t* buf, size_t len) override KP_REQUIRES(engine().AttemptLock()) {
    if (Ecp() && writeAddr_ >= 0 && wireAddr_ != writeAddr_) {
      Step s = SendAddress(writeAddr_);
      if (s.err != Err::Ok || s.wouldBlock) return s;
    }
    // Blocking, so that the kernel waits out a busy printer for up to the write slice.
    SetNonBlocking(false);
    ssize_t k = sys_.Write(fd_, buf, std::min(len, kWriteChunk));
    if (k > 0) return {Err::Ok, static_cast<size_t>(k), false};
    if (k == 0 || k == -EAGAIN || k == -EINTR) return {Err::Ok, 0, true};
    return {ErrFromIo(static_cast<int>(-k)), 0, false};
  }

  uint32_t RetryMs() override { return 5; }

  SysCalls& sys_;
  int fd_;
  std::unique_ptr<NodeClaim> claim_;
  int portModes_ = 0;
  // Port state, under the port lock.
  int mode_ KP_GUARDED_BY(engine().AttemptLock()) = IEEE1284_MODE_COMPAT;
  int readAddr_ KP_GUARDED_BY(engine().AttemptLock()) = -1;
  int writeAddr_ KP_GUARDED_BY(engine().AttemptLock()) = -1;
  int wireAddr_ KP_GUARDED_BY(engine().AttemptLock()) = -1;
  bool nonBlocking_ KP_GUARDED_BY(engine().AttemptLock()) = false;
  std::chrono::steady_clock::time_point reverseRefusedUntil_ KP_GUARDED_BY(engine().AttemptLock()){};
};

class PpdevRegisters final : public RawParallel {
 public:
  PpdevRegisters(SysCalls& sys, int fd, std::unique_ptr<NodeClaim> claim)
      : sys_(sys), fd_(fd), claim_(std::move(claim)) {}
  ~PpdevRegisters() override {
    sys_.Ioctl(fd_, PPRELEASE, nullptr);
    sys_.Close(fd_);
  }
  // A failed read gives 0, which never reads as a ready printer.
  uint8_t ReadStatus() override { return Get(PPRSTATUS); }
  uint8_t ReadControl() override { return Get(PPRCONTROL); }
  uint8_t ReadData() override { return Get(PPRDATA); }
  void WriteData(uint8_t v) override { sys_.Ioctl(fd_, PPWDATA, &v); }
  void WriteControl(uint8_t v) override { sys_.Ioctl(fd_, PPWCONTROL, &v); }

 private:
  uint8_t Get(unsigned long request) {
    uint8_t v = 0;
    return sys_.Ioctl(fd_, request, &v) < 0 ? 0 : v;
  }
  SysCalls& sys_;
  int fd_;
  std::unique_ptr<NodeClaim> claim_;
};

class LptFileDevice final : public StreamDevice {
 public:
  LptFileDevice(std::string name, SysCalls& sys, int fd, const OpenOptions& options,
                std::unique_ptr<NodeClaim> claim)
      : StreamDevice(std::move(name), options), sys_(sys), fd_(fd), claim_(std::move(claim)) {
    StartEngine();
  }
  ~LptFileDevice() override {
    StopEngine();
    sys_.Close(fd_);
  }
  DeviceKind Kind() const override { return DeviceKind::LptFile; }

  Err ReadAsync(void*, uint32_t, AsyncIo&, uint32_t* n) override {
    if (n) *n = 0;
    return Err::NotSupported;  // opened for writing raw bytes only
  }
  Err Read(void*, uint32_t, uint32_t* n, uint32_t) override {
    if (n) *n = 0;
    return Err::NotSupported;
  }
  Err Request(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t* returned) override {
    if (returned) *returned = 0;
    return Err::InvalidFunction;
  }

 private:
  Step TryRead(uint8_t*, size_t) override { return {Err::NotSupported, 0, false}; }
  // Non-blocking: the lp driver gives EAGAIN while the printer is busy, and the engine
  // tries again on its timer (lp cannot be polled).
  Step TryWrite(const uint8_t* buf, size_t len) override {
    ssize_t k = sys_.Write(fd_, buf, std::min(len, kWriteChunk));
    if (k > 0) return {Err::Ok, static_cast<size_t>(k), false};
    if (k == 0 || k == -EAGAIN || k == -EINTR) return {Err::Ok, 0, true};
    return {ErrFromIo(static_cast<int>(-k)), 0, false};
  }
  uint32_t RetryMs() override { return 10; }

  SysCalls& sys_;
  int fd_;
  std::unique_ptr<NodeClaim> claim_;
};

}  // namespace

uint8_t ParStatusFromRegister(uint8_t reg) {
  // An unpowered printer pulls its outputs low: error and acknowledge active, BUSY low.
  if ((reg & (kRegNotBusy | kRegNotAck | kRegNotError)) == kRegNotBusy) return kParStatusPowerOff;
  // Nothing on the cable: every line floats high.
  if ((reg & 0xF8) == (kRegNotAck | kRegPaperOut | kRegSelect | kRegNotError)) return kParStatusNotConnected;
  uint8_t s = 0;
  if (!(reg & kRegNotBusy)) s |= kParStatusBusy;
  if (reg & kRegSelect) s |= kParStatusSelected;
  if (reg & kRegPaperOut) {
    s |= kParStatusPaperEmpty;
  } else if (!(reg & kRegNotError) || !(reg & kRegSelect)) {
    s |= kParStatusOffline;
  }
  return s;
}

Err OpenParallelDevice(const std::string& name, const std::string& node, const OpenOptions& options,
                       SysCalls& sys, std::unique_ptr<Device>* out) {
  if (!out) return Err::InvalidParameter;
  out->reset();
  auto claim = std::make_unique<NodeClaim>();
  if (!claim->Acquire(NodeKey(node), options.exclusive)) return Err::AccessDenied;
  int fd = -1;
  if (Err e = ClaimPort(sys, node, options.exclusive, &fd); e != Err::Ok) return e;
  // ppdev reads the write time-out from the device at claim time only: set it, then
  // claim again so that it counts.
  timeval slice{0, static_cast<suseconds_t>(kPpdevWriteSliceMs * 1000)};
  int rc = sys.Ioctl(fd, PPSETTIME, &slice);
  if (rc == 0) rc = sys.Ioctl(fd, PPRELEASE, nullptr);
  if (rc == 0) {
    rc = sys.Ioctl(fd, PPCLAIM, nullptr);
    if (rc != 0) {
      sys.Close(fd);
      return ErrFromOpen(-rc);
    }
  }
  if (rc != 0) {
    sys.Ioctl(fd, PPRELEASE, nullptr);
    sys.Close(fd);
    return ErrFromIo(-rc);
  }
  *out = std::make_unique<ParallelDevice>(name, sys, fd, options, std::move(claim));
  return Err::Ok;
}

Err OpenPpdevRegisters(const std::string& node, SysCalls& sys, std::unique_ptr<RawParallel>* out) {
  if (!out) return Err::InvalidParameter;
  out->reset();
  auto claim = std::make_unique<NodeClaim>();
  if (!claim->Acquire(NodeKey(node), true)) return Err::AccessDenied;
  int fd = -1;
  if (Err e = ClaimPort(sys, node, true, &fd); e != Err::Ok) return e;
  int forward = 0;  // the data lines drive the printer
  sys.Ioctl(fd, PPDATADIR, &forward);
  *out = std::make_unique<PpdevRegisters>(sys, fd, std::move(claim));
  return Err::Ok;
}

Err OpenLptFileDevice(const std::string& name, const std::string& node, const OpenOptions& options,
                      SysCalls& sys, std::unique_ptr<Device>* out) {
  if (!out) return Err::InvalidParameter;
  out->reset();
  auto claim = std::make_unique<NodeClaim>();
  if (!claim->Acquire(NodeKey(node), options.exclusive)) return Err::AccessDenied;
  int fd = sys.Open(node, O_WRONLY | O_NONBLOCK);
  if (fd < 0) return ErrFromOpen(-fd);
  *out = std::make_unique<LptFileDevice>(name, sys, fd, options, std::move(claim));
  return Err::Ok;
}

}  // namespace plat::linux_world
