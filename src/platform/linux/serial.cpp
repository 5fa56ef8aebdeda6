#include "platform/linux/serial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/linux/errno_map.h"
#include "platform/linux/node_claims.h"
#include "platform/linux/serial_line.h"
#include "platform/linux/stream_engine.h"

namespace plat::linux_world {

namespace {

// How long a pseudo-terminal's far end is given to notice a new speed or frame: longer
// than a virtual printer's stall on a loaded machine.
constexpr int kPtyLineSettleMs = 200;

// A tty without modem lines (pseudo-terminal) answers ENOTTY or EINVAL.
bool NoModemLines(int rc) { return rc == -ENOTTY || rc == -EINVAL; }

Err ErrFromLine(int rc) {
  if (rc == 0) return Err::Ok;
  if (NoModemLines(rc)) return Err::NotSupported;
  return ErrFromIo(-rc);
}

class TtyModemLines final : public ModemLines {
 public:
  explicit TtyModemLines(int fd) : fd_(fd) {}
  Err Status(uint32_t* bits) override { return ErrFromLine(LineModemStatus(fd_, bits)); }
  Err SetDtr(bool on) override { return ErrFromLine(LineSetDtr(fd_, on)); }
  Err SetRts(bool on) override { return ErrFromLine(LineSetRts(fd_, on)); }

 private:
  int fd_;
};

class SerialDevice final : public StreamDevice {
 public:
  SerialDevice(std::string name, int fd, const OpenOptions& options, bool exclusive,
               std::unique_ptr<ModemLines> lines, std::unique_ptr<NodeClaim> claim, const LineFrame& frame)
      : StreamDevice(std::move(name), options), fd_(fd), exclusive_(exclusive), lines_(std::move(lines)),
        claim_(std::move(claim)) {
    dcb_.baudRate = frame.baud;
    dcb_.byteSize = frame.byteSize;
    dcb_.parity = frame.parity;
    dcb_.stopBits = frame.stopBits;
    uint32_t bits = 0;
    modemLines_ = lines_->Status(&bits) != Err::NotSupported;
    pty_ = LineIsPseudoTerminal(fd_);
    LineErrors(fd_, &counts_);  // the driver counts since it started: report from now on
    StartEngine();
  }

  ~SerialDevice() override {
    StopEngine();  // ends every transfer before the descriptor goes
    if (exclusive_) LineShared(fd_);
    ::close(fd_);
  }

  DeviceKind Kind() const override { return DeviceKind::Serial; }

  Err Request(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t* returned) override {
    if (returned) *returned = 0;
    return Err::InvalidFunction;
  }

  Err GetCommConfig(CommConfig* cfg) override {
    if (!cfg || cfg->size < kCommConfigSize) return Err::InvalidParameter;
    LineFrame f;
    if (int rc = LineGet(fd_, &f)) return ErrFromIo(-rc);
    plat::MutexLock g(mu_);
    Dcb d = dcb_;
    d.baudRate = f.baud;
    if (!frameKept_ || modemLines_) {
      d.byteSize = f.byteSize;
      d.parity = f.parity;
      d.stopBits = f.stopBits;
    }
    d.fParity = f.checkParity;
    d.fOutX = f.outX;
    d.fInX = f.inX;
    d.xonChar = f.xonChar;
    d.xoffChar = f.xoffChar;
    d.fOutxCtsFlow = f.rtsCts && d.fOutxCtsFlow;
    if (!f.rtsCts && d.fRtsControl == RtsControl::Handshake) d.fRtsControl = RtsControl::Enable;
    cfg->size = kCommConfigSize;
    cfg->dcb = d;
    return Err::Ok;
  }

  Err SetCommConfig(const CommConfig& cfg) override {
    const Dcb& d = cfg.dcb;
    if (cfg.size < kCommConfigSize || !ValidDcb(d)) return Err::InvalidParameter;
    LineFrame f;
    f.baud = d.baudRate;
    f.byteSize = d.byteSize;
    f.parity = d.parity;
    f.stopBits = d.stopBits;
    f.checkParity = d.fParity;
    f.outX = d.fOutX;
    f.inX = d.fInX;
    f.rtsCts = d.fOutxCtsFlow || d.fRtsControl == RtsControl::Handshake;
    f.xonChar = d.xonChar;
    f.xoffChar = d.xoffChar;
    LineFrame before;
    if (int rc = LineGet(fd_, &before)) return ErrFromIo(-rc);
    {
      // The decoder must not see a half-changed line.
      plat::MutexLock pl(engine().AttemptLock());
      if (int rc = LineSet(fd_, f)) return rc == -EINVAL ? Err::InvalidParameter : ErrFromIo(-rc);
      LineFrame now;
      if (LineGet(fd_, &now) == 0) {
        // A speed the hardware cannot come near (beyond 3 %), or a frame it does not
        // keep, is refused rather than silently changed. A pseudo-terminal keeps no
        // frame at all (the kernel makes it 8 bits without parity): there the record
        // keeps what was asked, as the far end cannot tell the difference.
        bool speedOff = now.baud < f.baud - f.baud / 33 || now.baud > f.baud + f.baud / 33;
        bool frameOff = now.byteSize != f.byteSize || now.parity != f.parity;
        if (speedOff || (frameOff && modemLines_)) {
          LineSet(fd_, before);
          return Err::InvalidParameter;
        }
      }
      plat::MutexLock g(mu_);
      frameKept_ = true;
      dcb_ = d;
      marking_ = f.checkParity;
      decodeOpts_.errorChar = d.fErrorChar;
      decodeOpts_.errorValue = d.errorChar;
      decodeOpts_.dropNull = d.fNull;
      if (!marking_) decoder_.Reset();
    }
    // A pseudo-terminal carries the new speed or frame beside the bytes, not between them:
    // its far end (a virtual printer) learns of the change a moment after it. Bytes
    // written at once could be taken at the old line, so the far end gets that moment.
    LineFrame after;
    if (pty_ && LineGet(fd_, &after) == 0 &&
        (after.baud != before.baud || after.byteSize != before.byteSize || after.parity != before.parity ||
         after.stopBits != before.stopBits))
      std::this_thread::sleep_for(std::chrono::milliseconds(kPtyLineSettleMs));
    // Lines the tty does not have (pseudo-terminal) are no reason to refuse the record.
    Err e = lines_->SetDtr(d.fDtrControl != DtrControl::Disable);
    if (e != Err::Ok && e != Err::NotSupported) return e;
    if (d.fRtsControl != RtsControl::Handshake) {
      e = lines_->SetRts(d.fRtsControl != RtsControl::Disable);
      if (e != Err::Ok && e != Err::NotSupported) return e;
    }
    return Err::Ok;
  }

  Err GetCommTimeouts(CommTimeouts* t) override {
    if (!t) return Err::InvalidParameter;
    plat::MutexLock g(mu_);
    *t = timeouts_;
    return Err::Ok;
  }
  Err SetCommTimeouts(const CommTimeouts& t) override {
    plat::MutexLock g(mu_);
    timeouts_ = t;
    return Err::Ok;
  }

  Err Purge(uint32_t flags) override {
    if (flags & ~kPurgeAll) return Err::InvalidParameter;
    if (flags & (kPurgeRxAbort | kPurgeTxAbort)) {
      engine().Cancel((flags & kPurgeRxAbort) != 0, (flags & kPurgeTxAbort) != 0);
    }
    plat::MutexLock pl(engine().AttemptLock());
    // On a pseudo-terminal written bytes are already the far end's: only input is ours.
    const bool txClear = (flags & kPurgeTxClear) != 0 && !pty_;
    if (int rc = LineFlush(fd_, (flags & kPurgeRxClear) != 0, txClear)) return ErrFromIo(-rc);
    if (flags & kPurgeRxClear) decoder_.Reset();
    return Err::Ok;
  }

  Err ClearCommError(uint32_t* errors, CommStat* stat) override {
    uint32_t e = 0;
    LineErrorCounts c;
    uint32_t marked;
    {
      plat::MutexLock pl(engine().AttemptLock());
      marked = decoder_.TakeErrors();
    }
    if (LineErrors(fd_, &c) == 0) {
      plat::MutexLock g(mu_);
      if (c.parity != counts_.parity) e |= kCommErrorParity;
      if (c.frame != counts_.frame) e |= kCommErrorFrame;
      if (c.overrun != counts_.overrun) e |= kCommErrorOverrun;
      if (c.brk != counts_.brk) e |= kCommErrorBreak;
      if (c.bufOverrun != counts_.bufOverrun) e |= kCommErrorRxOver;
      counts_ = c;
    } else {
      e |= marked;  // no counters (pseudo-terminal): what the marked stream showed
    }
    if (errors) *errors = e;
    if (stat) {
      uint32_t in = 0, out = 0;
      LineInQueue(fd_, &in);
      LineOutQueue(fd_, &out);
      stat->inQueue = in;
      stat->outQueue = static_cast<uint32_t>(std::min<uint64_t>(out + engine().QueuedWriteBytes(), UINT32_MAX));
    }
    return Err::Ok;
  }

  Err Escape(EscapeFn fn) override {
    switch (fn) {
      case EscapeFn::SetDtr: return lines_->SetDtr(true);
      case EscapeFn::ClrDtr: return lines_->SetDtr(false);
      case EscapeFn::SetRts: return lines_->SetRts(true);
      case EscapeFn::ClrRts: return lines_->SetRts(false);
      case EscapeFn::SetXoff: return ErrFromLine(LineStopOutput(fd_, true));
      case EscapeFn::SetXon: return ErrFromLine(LineStopOutput(fd_, false));
      case EscapeFn::SetBreak: return ErrFromLine(LineBreak(fd_, true));
      case EscapeFn::ClrBreak: return ErrFromLine(LineBreak(fd_, false));
    }
    return Err::InvalidParameter;
  }

  Err GetModemStatus(uint32_t* status) override {
    if (!status) return Err::InvalidParameter;
    return lines_->Status(status);
  }

 private:
  ReadPolicy ReadPolicyFor(uint32_t len) override {
    CommTimeouts t;
    {
      plat::MutexLock g(mu_);
      t = timeouts_;
    }
    SerialReadRule r = SerialReadRuleFor(t, len);
    ReadPolicy p;
    p.end = r.end;
    if (r.totalMs) p.totalMs = static_cast<int64_t>(std::min<uint64_t>(r.totalMs, INT64_MAX));
    if (r.intervalMs) p.intervalMs = r.intervalMs;
    return p;
  }

  int64_t WriteLimitFor(uint32_t len) override {
    plat::MutexLock g(mu_);
    uint64_t total = SerialWriteLimitMs(timeouts_, len);
    return total ? static_cast<int64_t>(std::min<uint64_t>(total, INT64_MAX)) : -1;
  }

  // ---- StreamPort (engine thread, under the port lock) ----
  Step TryRead(uint8_t* buf, size_t len) override KP_REQUIRES(engine().AttemptLock()) {
    ssize_t k = ::read(fd_, buf, len);
    if (k < 0) {
      if (errno == EAGAIN || errno == EINTR) return {Err::Ok, 0, true};
      return {ErrFromIo(errno), 0, false};
    }
    if (k == 0) return {Err::GenFailure, 0, false};  // hung up: a non-blocking tty read is never empty otherwise
    size_t n = static_cast<size_t>(k);
    bool marking, dsrSensitive;
    MarkedInput::Options o;
    {
      plat::MutexLock g(mu_);
      marking = marking_;
      o = decodeOpts_;
      dsrSensitive = dcb_.fDsrSensitivity;
    }
    if (marking) {
      n = decoder_.Decode(buf, n, o);
    } else if (o.dropNull) {
      n = static_cast<size_t>(std::remove(buf, buf + n, uint8_t{0}) - buf);
    }
    if (dsrSensitive && modemLines_ && !DsrOn()) n = 0;  // input only counts while DSR is on
    if (n == 0) return {Err::Ok, 0, true};
    return {Err::Ok, n, false};
  }

  Step TryWrite(const uint8_t* buf, size_t len) override {
    ssize_t k = ::write(fd_, buf, len);
    if (k < 0) {
      if (errno == EAGAIN || errno == EINTR) return {Err::Ok, 0, true};
      return {ErrFromIo(errno), 0, false};
    }
    if (k == 0) return {Err::Ok, 0, true};
    return {Err::Ok, static_cast<size_t>(k), false};
  }

  // Bytes still in the driver's queue, plus one while the UART's transmitter still holds
  // some (its FIFO and shift register, which the queue count leaves out): a write is done
  // when the last bit has left the wire.
  size_t Unsent() override {
    uint32_t n = 0;
    if (LineOutQueue(fd_, &n) != 0) n = 0;
    bool empty = true;
    if (n == 0 && !pty_ && LineTransmitterEmpty(fd_, &empty) == 0 && !empty) n = 1;
    return n;
  }
  void DropUnsent() override {
    if (!pty_) LineFlush(fd_, false, true);
  }

  // The DSR side of the DTR/DSR handshake: the kernel has no such flow control.
  bool MayWrite() override {
    bool gate;
    {
      plat::MutexLock g(mu_);
      gate = dcb_.fOutxDsrFlow;
    }
    return !gate || !modemLines_ || DsrOn();
  }
  int PollFd() override { return fd_; }
  uint32_t RetryMs() override { return 5; }

  bool DsrOn() {
    uint32_t bits = 0;
    return lines_->Status(&bits) == Err::Ok && (bits & kModemDsrOn);
  }

  int fd_;
  bool exclusive_;
  std::unique_ptr<ModemLines> lines_;
  std::unique_ptr<NodeClaim> claim_;
  bool modemLines_ = false;
  bool pty_ = false;

  plat::Mutex mu_;
  Dcb dcb_ KP_GUARDED_BY(mu_);
  CommTimeouts timeouts_ KP_GUARDED_BY(mu_);
  bool marking_ KP_GUARDED_BY(mu_) = false;
  // A record was set: on a pseudo-terminal its frame lives here.
  bool frameKept_ KP_GUARDED_BY(mu_) = false;
  MarkedInput::Options decodeOpts_ KP_GUARDED_BY(mu_);
  LineErrorCounts counts_ KP_GUARDED_BY(mu_);
  // The engine decodes in its attempts, which hold the port lock; others take it.
  MarkedInput decoder_ KP_GUARDED_BY(engine().AttemptLock());
};

}  // namespace

size_t MarkedInput::Decode(uint8_t* buf, size_t n, const Options& o) {
  size_t out = 0;
  auto put = [&](uint8_t c, bool error) {
    if (error) {
      errors_ |= kCommErrorParity;
      if (o.errorChar) c = o.errorValue;
    }
    if (o.dropNull && c == 0) return;
    buf[out++] = c;
  };
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = buf[i];
    switch (state_) {
      case 0:
        if (c == 0xFF) {
          state_ = 1;
        } else {
          put(c, false);
        }
        break;
      case 1:
        if (c == 0xFF) {
          state_ = 0;
          put(0xFF, false);
        } else if (c == 0x00) {
          state_ = 2;
        } else {
          // Not a mark the tty writes; keep both bytes rather than lose one.
          state_ = 0;
          put(0xFF, false);
          put(c, false);
        }
        break;
      default:
        state_ = 0;
        put(c, true);
        break;
    }
  }
  return out;
}

uint32_t MarkedInput::TakeErrors() {
  uint32_t e = errors_;
  errors_ = 0;
  return e;
}

Err OpenSerialDevice(const std::string& name, const std::string& node, const OpenOptions& options,
                     std::unique_ptr<ModemLines> lines, std::unique_ptr<Device>* out) {
  if (!out) return Err::InvalidParameter;
  out->reset();
  auto claim = std::make_unique<NodeClaim>();
  if (!claim->Acquire(NodeKey(node), options.exclusive)) return Err::AccessDenied;
  int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrFromOpen(errno);
  LineFrame frame;
  if (LineGet(fd, &frame) != 0) {
    ::close(fd);
    return Err::NotSupported;  // not a terminal: no serial port behind this name
  }
  // Another program of ours (or any that locks the node) holding it: a clear Busy.
  if (::flock(fd, (options.exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? Err::Busy : ErrFromOpen(e);
  }
  if (options.exclusive && LineExclusive(fd) != 0) {
    ::close(fd);
    return Err::Io;
  }
  if (int rc = LineMakeRaw(fd)) {
    if (options.exclusive) LineShared(fd);
    ::close(fd);
    return ErrFromIo(-rc);
  }
  if (!lines) lines = std::make_unique<TtyModemLines>(fd);
  *out = std::make_unique<SerialDevice>(name, fd, options, options.exclusive, std::move(lines), std::move(claim),
                                        frame);
  return Err::Ok;
}

}  // namespace plat::linux_world
