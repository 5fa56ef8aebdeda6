// CBPort: fields and their reset, the open and close sequence, spooler re-pointing, direct
// transfers and device requests. The buffered mode is in bport_buffered.cpp.
#include <algorithm>
#include <cstdio>

#include "platform/text.h"
#include "platform/world.h"
#include "transport/component/ports.h"

namespace kp {

namespace {

// How long Close gives each worker to end after its stop flag was set.
constexpr uint32_t kWorkerStopMs = 5000;

// Printers with more entries than this are left alone (the record the enumeration fills
// has room for fewer).

std::string PortNameOf(PortKind kind, uint8_t number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, kind == kPortParallel ? "LPT%d:" : "COM%d:", number);
  return buf;
}

}  // namespace

// ---- rings ------------------------------------------------------------------------------

RingState CBPort::Ring::Snapshot() const {
  RingState s;
  s.buffer = buffer.load();
  s.size = size.load();
  s.putIndex = putIndex.load();
  s.takeIndex = takeIndex.load();
  s.count = count.load();
  return s;
}

void CBPort::Ring::Install(const RingState& s) {
  buffer.store(s.buffer);
  size.store(s.size);
  putIndex.store(s.putIndex);
  takeIndex.store(s.takeIndex);
  count.store(s.count);
}

void CBPort::Ring::Empty() {
  count.store(0);
  putIndex.store(0);
  takeIndex.store(0);
}

RingState CBPort::ReceiveRing() const { return rx_.Snapshot(); }
RingState CBPort::TransmitRing() const { return tx_.Snapshot(); }

// ---- construction -----------------------------------------------------------------------

CBPort::CBPort(PortKind kind) : kind_(kind) { ResetFields(); }

CBPort::~CBPort() {
  if (!Close()) {
    // A worker did not end in time; it must not outlive the object, so wait for it.
    readerStop_.store(true);
    writerStop_.store(true);
    KickReader();
    KickWriter();
    if (device_) device_->CancelIo();
    if (readerThread_.joinable()) readerThread_.join();
    if (writerThread_.joinable()) writerThread_.join();
  }
}

void CBPort::ResetFields() {
  notifyWindow_ = nullptr;
  readerStop_.store(false);
  readerHold_.store(false);
  readTimeoutMs_ = kDefaultTimeoutMs;
  writerStop_.store(false);
  writerHold_.store(false);
  writeTimeoutMs_ = kDefaultTimeoutMs;
  portNumber_ = 1;
  channel_ = 0;
  status_.store(0);
  lastPosted_.store(0xFFFF);
  receiveBudget_.store(0);
  {
    plat::MutexLock g(rxMu_);
    rx_.Install({rxStorage_.data(), kDefaultRxSize, 0, 0, 0});
    ++rxGeneration_;
  }
  {
    plat::MutexLock g(txMu_);
    tx_.Install({txStorage_.data(), kDefaultTxSize, 0, 0, 0});
    ++txGeneration_;
  }
  pendingRead_.store(0);
  pendingWrite_.store(0);
}

bool CBPort::ApplySettings(const PortSettings* s) {
  // Rings and time-outs are what the workers run on; they change only while none runs.
  if (device_ || readerThread_.joinable() || writerThread_.joinable()) return false;
  ResetFields();
  if (!s) return true;
  portNumber_ = s->portNumber;
  notifyWindow_ = s->notifyWindow;
  if (s->rxBuffer && s->rxSize) {
    plat::MutexLock g(rxMu_);
    rx_.Install({s->rxBuffer, s->rxSize, 0, 0, 0});
  }
  if (s->txBuffer && s->txSize) {
    plat::MutexLock g(txMu_);
    tx_.Install({s->txBuffer, s->txSize, 0, 0, 0});
  }
  if (s->readTimeoutMs) readTimeoutMs_ = s->readTimeoutMs;
  if (s->writeTimeoutMs) writeTimeoutMs_ = s->writeTimeoutMs;
  return true;
}

// ---- open -------------------------------------------------------------------------------

bool CBPort::OpenDevice(const std::u16string& path, unsigned options) {
  if (device_ && !Close()) return false;

  const bool redirect = kind_ == kPortSerial || kind_ == kPortParallel;
  if (redirect) RedirectPrinters();

  plat::OpenOptions oo;
  oo.exclusive = true;
  oo.overlapped = true;
  std::unique_ptr<plat::Device> dev;
  plat::Err e = plat::world().OpenDevice(plat::Utf16ToUtf8(path), oo, &dev);
  bool ok = false;
  if (e == plat::Err::Ok && dev) {
    device_ = std::move(dev);
    SetStatus(ReaderHeld | WriterHeld);
    if (options & 0xFFFFu) {
      ClearOptions(DirectIo | SerializeIo);
      if (options & 0x1u) SetOptions(DirectIo);
      if (options & 0x2u) SetOptions(SerializeIo);
    }
    if (!readEvent_) readEvent_ = std::make_unique<plat::AsyncIo>();
    if (!writeEvent_) writeEvent_ = std::make_unique<plat::AsyncIo>();
    ok = (this->options() & DirectIo) ? true : StartWorkers();
  }

  if (redirect) RestorePrinters();
  return ok;
}

void CBPort::RedirectPrinters() { redirected_.Redirect(PortNameOf(kind_, portNumber_)); }

void CBPort::RestorePrinters() { redirected_.Restore(); }

// ---- close ------------------------------------------------------------------------------

bool CBPort::WaitWorkerEnd(std::thread& t, const std::atomic<bool>& done, uint32_t ms) {
  if (!t.joinable()) return true;
  {
    plat::MutexLock lk(wakeMu_);
    plat::clock().WaitUntil(waiterCv_, lk.native(), ms, [&] { return done.load(); });
  }
  if (!done.load()) return false;
  t.join();
  return true;
}

bool CBPort::DrainOutput() {
  if (!device_) return true;
  const uint32_t start = plat::TickCount();
  // A writer that is let run empties the transmit ring first; a held one keeps its bytes.
  if (!(options() & DirectIo) && writerThread_.joinable() && !writerHold_.load()) WaitFor(2, writeTimeoutMs_);
  const uint32_t spent = plat::TickCount() - start;
  const uint32_t left = spent < writeTimeoutMs_ ? writeTimeoutMs_ - spent : 1;
  return device_->Flush(left) == plat::Err::Ok;
}

bool CBPort::Close() {
  // Bytes already written are bytes the line must carry: they go out (for at most the
  // write time-out) before the transfers are cancelled and the device closed.
  DrainOutput();
  readerStop_.store(true);
  writerStop_.store(true);
  KickReader();
  KickWriter();
  KickWaiters();
  // A worker waiting on a transfer ends by itself once the transfer is cancelled.
  if (device_ && (readerThread_.joinable() || writerThread_.joinable())) device_->CancelIo();

  const uint32_t start = plat::TickCount();
  bool readerGone = WaitWorkerEnd(readerThread_, readerDone_, kWorkerStopMs);
  uint32_t spent = plat::TickCount() - start;
  bool writerGone =
      WaitWorkerEnd(writerThread_, writerDone_, spent < kWorkerStopMs ? kWorkerStopMs - spent : 1);
  // A worker that is still running may still use the device and its completion record.
  if (!readerGone || !writerGone) return false;

  device_.reset();  // completes anything still in flight with Cancelled
  readEvent_.reset();
  writeEvent_.reset();
  return true;
}

// ---- virtual operations with their base behaviour --------------------------------------

bool CBPort::Open(const PortSettings*, unsigned) { return false; }

bool CBPort::Read(void* buffer, unsigned length, unsigned* got) {
  if (got) *got = 0;
  if (!device_) return false;
  if (options() & DirectIo) return DirectTransfer(true, buffer, length, got);
  return BufferedRead(buffer, length, got);
}

bool CBPort::Write(const void* buffer, unsigned length, unsigned* put) {
  if (put) *put = 0;
  if (!device_) return false;
  if (options() & DirectIo) return DirectTransfer(false, const_cast<void*>(buffer), length, put);
  return BufferedWrite(buffer, length, put);
}

void CBPort::Purge() {
  if (!device_) return;
  // The purge is for what is stale or unanswered, never for bytes still on their way out.
  if (!DrainOutput()) SetStatus(IoError);
  device_->Purge(plat::kPurgeAll);
  uint32_t errors = 0;
  plat::CommStat stat;
  device_->ClearCommError(&errors, &stat);
}

bool CBPort::Reconnect(bool) {
  if (!device_) return false;
  ResetBuffers(0);
  return true;
}

bool CBPort::SetChannel(uint8_t) { return false; }

void CBPort::ResetBuffers(uint8_t which) {
  if (which == 0 || which == 1) {
    plat::MutexLock g(txMu_);
    tx_.Empty();
    ++txGeneration_;
  }
  if (which == 0 || which == 2) {
    plat::MutexLock g(rxMu_);
    rx_.Empty();
    receiveBudget_.store(0);
    ++rxGeneration_;
  }
  KickWaiters();
}

bool CBPort::GetDeviceId(void*, unsigned*) { return false; }
bool CBPort::GetPortStatus(uint8_t*, unsigned*) { return false; }
bool CBPort::IsConnected() { return device_ != nullptr; }
bool CBPort::ResetPrinter() { return false; }

// ---- device requests and direct transfers ----------------------------------------------

bool CBPort::DeviceRequest(uint32_t code, const void* in, unsigned inSize, void* out,
                           unsigned* outSize) {
  unsigned cap = outSize ? *outSize : 0;
  if (outSize) *outSize = 0;
  if (!device_) return false;
  uint32_t returned = 0;
  plat::Err e = device_->Request(code, in, inSize, out, cap, &returned);
  if (outSize) *outSize = returned;
  if (e == plat::Err::Ok) return true;
  // A parallel port without a printer still takes requests such as INIT.
  return kind_ == kPortParallel && e == plat::Err::NotConnected;
}

bool CBPort::DirectTransfer(bool isRead, void* buffer, unsigned length, unsigned* done) {
  if (done) *done = 0;
  if (length == 0) return true;
  plat::AsyncIo* io = isRead ? readEvent_.get() : writeEvent_.get();
  if (!io) return false;

  uint32_t n = 0;
  plat::Err e = isRead ? device_->ReadAsync(buffer, length, *io, &n)
                       : device_->WriteAsync(buffer, length, *io, &n);
  if (e == plat::Err::Pending) {
    // Woken by the completion itself; the time-out bounds the wait as before.
    e = io->Wait(isRead ? readTimeoutMs_ : writeTimeoutMs_, &n);
    if (e == plat::Err::Incomplete) {
      device_->CancelIo();
      // The caller's buffer is in use until the transfer has really ended.
      e = io->Wait(plat::kInfinite, &n);
      // Finished in the same instant as the time-out: the bytes did pass.
      if (e != plat::Err::Ok) e = plat::Err::Timeout;
    }
  }
  if (e == plat::Err::Ok) {
    ClearStatus(IoError);
    if (done) *done = n;
    return true;
  }
  if (e != plat::Err::Timeout) device_->CancelIo();
  SetStatus(IoError);
  KickWaiters();
  return false;
}

}  // namespace kp
