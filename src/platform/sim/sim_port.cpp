// The wire of a simulated device: host transfers, the line rate, serial line control and
// the peer callbacks.
//
// Locking: `mu_` guards the port's state and is never held while the peer is called.
// `peerMu_` is held around every peer callback (taken before `mu_`), so a peer sees one
// call at a time, in order. Completions (AsyncIo::Complete) are signalled under `mu_`:
// once a transfer has left the queues nobody touches its AsyncIo or buffer again, which
// is what lets a caller drop them as soon as it has seen the completion.
//
// The serial line control (line record, time-outs, purge, modem lines) is in
// sim_serial_line.cpp; the locking rule above holds there too.
#include "platform/sim/sim_port.h"

#include <algorithm>
#include <cstring>

namespace plat::sim::detail {

// ---- ByteQueue -------------------------------------------------------------------------

void ByteQueue::Append(const uint8_t* p, size_t n) {
  if (n == 0) return;
  Compact();
  buf_.insert(buf_.end(), p, p + n);
}

void ByteQueue::Take(uint8_t* out, size_t n) {
  if (n == 0) return;
  std::memcpy(out, buf_.data() + head_, n);
  head_ += n;
  if (head_ == buf_.size()) Clear();
}

void ByteQueue::MoveTo(ByteQueue& to, size_t n) {
  to.Append(buf_.data() + head_, n);
  head_ += n;
  if (head_ == buf_.size()) Clear();
}

void ByteQueue::Clear() {
  buf_.clear();
  head_ = 0;
}

void ByteQueue::Compact() {
  // Drop the consumed front once it is the larger part, so appends stay amortised O(1).
  if (head_ > 4096 && head_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

// ---- construction and the world's side -------------------------------------------------

PortImpl::PortImpl(std::string name, DeviceKind kind, std::shared_ptr<SimPeer> peer, double timeScale)
    : name_(std::move(name)), kind_(kind), scale_(timeScale > 0 ? timeScale : 1.0),
      peer_(std::move(peer)) {}

PortImpl::~PortImpl() { Shutdown(); }

void PortImpl::Shutdown() {
  {
    // Waits for a presence change whose hook is running; none starts afterwards.
    Lock pg(presenceMu_);
    presenceHook_ = nullptr;
  }
  {
    Lock lk(mu_);
    if (shutdown_ && !thread_.joinable()) return;
    shutdown_ = true;
    FailAllLocked(Err::GenFailure, nullptr, true, true);
    svcCv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

size_t PortImpl::OpenHandles() const {
  Lock lk(mu_);
  return handles_.size();
}

void PortImpl::SetPeer(std::shared_ptr<SimPeer> peer) {
  Lock lk(mu_);
  peer_ = std::move(peer);
}

void PortImpl::SetPresenceHook(std::function<void(bool)> hook) {
  Lock pg(presenceMu_);
  presenceHook_ = std::move(hook);
}

// ---- timing ----------------------------------------------------------------------------

std::chrono::nanoseconds PortImpl::ClockToReal(uint64_t ms) const {
  double ns = static_cast<double>(ms) * 1e6 / scale_;
  if (ns > 1e17) ns = 1e17;  // about three years: far enough
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

std::chrono::nanoseconds PortImpl::ByteTime(uint64_t bytes) const {
  double ns = static_cast<double>(bytes) * 1e9 / (static_cast<double>(rate_) * scale_);
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

// One step of the link moves about a millisecond's worth of bytes: a clock millisecond,
// or a real one when the clock runs faster, so that a scaled world does not wake the
// link thread more often than real time would.
uint64_t PortImpl::StepBytes() const {
  double k = static_cast<double>(rate_) * std::max(scale_, 1.0) / 1000.0;
  return k < 1 ? 1 : static_cast<uint64_t>(k);
}

// ---- completion bookkeeping -------------------------------------------------------------

void PortImpl::FinishLocked(Xfer& x, Err e) {
  x.finished = true;
  x.result = e;
  if (x.io) {
    x.io->Complete(e, x.done);
    x.io = nullptr;
  }
  x.buf = nullptr;
  cv_.notify_all();
}

void PortImpl::FailAllLocked(Err e, const void* owner, bool reads, bool writes) {
  auto sweep = [&](std::deque<XferPtr>& q) {
    mu_.AssertHeld();  // called from FailAllLocked only
    for (auto it = q.begin(); it != q.end();) {
      if (!owner || (*it)->owner == owner) {
        if (*it == txChunk_) txChunk_.reset();
        FinishLocked(**it, e);
        it = q.erase(it);
      } else {
        ++it;
      }
    }
  };
  if (reads) sweep(reads_);
  if (writes) sweep(writes_);
  svcCv_.notify_all();
}

// Hands readable bytes to the waiting reads, oldest first.
void PortImpl::FeedReadsLocked() {
  bool armed = false;
  while (!reads_.empty() && !toHost_.empty()) {
    Xfer& x = *reads_.front();
    uint32_t k = static_cast<uint32_t>(std::min<size_t>(x.len - x.done, toHost_.size()));
    toHost_.Take(x.buf + x.done, k);
    x.done += k;
    if (x.mode == Xfer::ReadMode::Any || x.done == x.len) {
      FinishLocked(x, Err::Ok);
      reads_.pop_front();
      continue;
    }
    if (x.intervalMs) {
      x.intervalDeadline = RealClock::now() + ClockToReal(x.intervalMs);
      armed = true;
    }
    break;
  }
  if (armed) svcCv_.notify_all();
}

void PortImpl::MoveToHostLocked(size_t n) {
  inTransit_.MoveTo(toHost_, n);
  FeedReadsLocked();
}

void PortImpl::ExpireLocked(RealTime now) {
  for (auto it = reads_.begin(); it != reads_.end();) {
    Xfer& x = **it;
    bool expired = (x.totalDeadline && now >= *x.totalDeadline) ||
                   (x.intervalMs && x.done > 0 && now >= x.intervalDeadline);
    if (expired) {
      // A serial read that runs out of time ends normally with what it has.
      FinishLocked(x, Err::Ok);
      it = reads_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = writes_.begin(); it != writes_.end();) {
    Xfer& x = **it;
    if (x.totalDeadline && now >= *x.totalDeadline) {
      if (*it == txChunk_) txChunk_.reset();
      FinishLocked(x, Err::Timeout);
      it = writes_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<RealTime> PortImpl::NextDeadlineLocked() const {
  std::optional<RealTime> next;
  auto consider = [&](RealTime t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& x : reads_) {
    if (x->totalDeadline) consider(*x->totalDeadline);
    if (x->intervalMs && x->done > 0) consider(x->intervalDeadline);
  }
  for (const auto& x : writes_) {
    if (x->totalDeadline) consider(*x->totalDeadline);
  }
  return next;
}

// ---- the link thread -------------------------------------------------------------------

void PortImpl::EnsureThreadLocked() {
  if (!thread_.joinable() && !shutdown_) thread_ = std::thread([this] { Run(); });
}

void PortImpl::DeliverLocked(const XferPtr& x, uint32_t k) {
  std::shared_ptr<SimPeer> peer = peer_;
  const uint8_t* p = x->data.data() + x->done;  // the transfer owns its bytes
  // The caller's scoped lock still owns mu_ when this returns: it is let go and taken
  // again here, around the peer's callback.
  mu_.unlock();
  {
    plat::MutexLock pl(peerMu_);
    if (peer) peer->OnHostData(*this, p, k);
  }
  mu_.lock();
  bytesFromHost_ += k;
  // Cancelled, timed out or failed meanwhile: the bytes went out, the transfer is over.
  if (x->finished) return;
  x->done += k;
  if (x->done == x->len) {
    // Nothing can be queued ahead of the head write, so it is still at the front.
    writes_.pop_front();
    FinishLocked(*x, Err::Ok);
  }
}

void PortImpl::Run() {
  Lock lk(mu_);
  while (!shutdown_) {
    RealTime now = RealClock::now();
    ExpireLocked(now);
    bool progressed = false;

    // Peer to host.
    if (!inTransit_.empty()) {
      if (rate_ == 0) {
        MoveToHostLocked(inTransit_.size());
        progressed = true;
      } else {
        if (!rxChunk_) {
          const uint64_t len = std::min<uint64_t>(inTransit_.size(), StepBytes());
          rx_.StartChunk(len, ByteTime(len), now);
          rxChunk_ = true;
        }
        if (rx_.chunkEnd <= now) {
          rx_.EndChunk(now);
          rxChunk_ = false;
          MoveToHostLocked(static_cast<size_t>(rx_.chunkLen));
          rx_.busy = !inTransit_.empty();
          progressed = true;
        }
      }
    } else {
      rx_.busy = false;
    }

    // Host to peer.
    if (!writes_.empty() && !stalled_ && present_) {
      XferPtr x = writes_.front();
      uint32_t rem = x->len - x->done;
      if (rate_ == 0) {
        txChunk_.reset();
        DeliverLocked(x, rem);
        progressed = true;
      } else {
        if (txChunk_ != x) {
          txChunk_ = x;
          const uint64_t len = std::min<uint64_t>(rem, StepBytes());
          tx_.StartChunk(len, ByteTime(len), now);
        }
        if (tx_.chunkEnd <= now) {
          tx_.EndChunk(now);
          const uint32_t k = static_cast<uint32_t>(tx_.chunkLen);
          txChunk_.reset();
          DeliverLocked(x, k);
          tx_.busy = !writes_.empty();
          progressed = true;
        }
      }
    } else {
      txChunk_.reset();  // stalled or gone: the chunk did not make it; timing restarts
      tx_.busy = false;
    }

    if (progressed || shutdown_) continue;
    std::optional<RealTime> next = NextDeadlineLocked();
    auto consider = [&](RealTime t) {
      if (!next || t < *next) next = t;
    };
    if (rxChunk_) consider(rx_.chunkEnd);
    if (txChunk_) consider(tx_.chunkEnd);
    if (next) {
      svcCv_.wait_until(lk.native(), *next);
    } else {
      svcCv_.wait(lk.native());
    }
  }
}

// ---- the peer's side -------------------------------------------------------------------

void PortImpl::SendToHost(const uint8_t* data, size_t n) {
  if (n == 0 || !data) return;
  Lock lk(mu_);
  if (shutdown_ || !present_) return;
  // A serial receiver that nobody has open loses what arrives.
  if (kind_ == DeviceKind::Serial && liveOpen_ == 0) return;
  if (rate_ == 0 && inTransit_.empty()) {
    toHost_.Append(data, n);
    FeedReadsLocked();
    return;
  }
  inTransit_.Append(data, n);
  EnsureThreadLocked();
  svcCv_.notify_all();
}

void PortImpl::SetModemStatus(uint32_t bits) {
  Lock lk(mu_);
  modem_ = bits;
}

SerialLine PortImpl::HostLine() const {
  Lock lk(mu_);
  return line_;
}

void PortImpl::SetRate(uint32_t bytesPerSecond) {
  Lock lk(mu_);
  if (rate_ == bytesPerSecond) return;
  rate_ = bytesPerSecond;
  txChunk_.reset();
  rxChunk_ = false;
  tx_.Restart();
  rx_.Restart();
  if (rate_ == 0 && !inTransit_.empty()) MoveToHostLocked(inTransit_.size());
  if (!writes_.empty() || !inTransit_.empty()) EnsureThreadLocked();
  svcCv_.notify_all();
}

void PortImpl::SetStalled(bool stalled) {
  Lock lk(mu_);
  stalled_ = stalled;
  if (!stalled && !writes_.empty()) EnsureThreadLocked();
  svcCv_.notify_all();
}

void PortImpl::SetPresent(bool present) {
  Lock pg(presenceMu_);
  {
    Lock lk(mu_);
    if (present_ == present || shutdown_) return;
    present_ = present;
    if (!present) {
      // Every handle open now belongs to the device that went away.
      ++gen_;
      liveOpen_ = 0;
      liveExclusive_ = false;
      FailAllLocked(Err::GenFailure, nullptr, true, true);
      toHost_.Clear();
      inTransit_.Clear();
      rxChunk_ = false;
      txChunk_.reset();
    }
  }
  // Under the presence lock: Shutdown cannot return (and the world go) while it runs.
  if (presenceHook_) presenceHook_(present);
}

bool PortImpl::Present() const {
  Lock lk(mu_);
  return present_ && !shutdown_;
}

bool PortImpl::OpenByHost() const {
  Lock lk(mu_);
  return liveOpen_ > 0;
}

void PortImpl::ClearToHost() {
  Lock lk(mu_);
  toHost_.Clear();
  inTransit_.Clear();
  rxChunk_ = false;
}

uint64_t PortImpl::BytesFromHost() const {
  Lock lk(mu_);
  return bytesFromHost_;
}

// ---- open and close --------------------------------------------------------------------

Err PortImpl::AliveLocked(const SimDevice* h) const {
  if (shutdown_ || h->gen() != gen_) return Err::GenFailure;
  return Err::Ok;
}

Err PortImpl::Open(std::shared_ptr<PortImpl> self, std::string openName, const OpenOptions& options,
                   std::unique_ptr<Device>* out) {
  std::shared_ptr<SimPeer> peer;
  std::unique_ptr<SimDevice> dev;
  bool lineChanged = false;
  SerialLine line;
  {
    Lock lk(mu_);
    if (shutdown_ || !present_) return Err::FileNotFound;
    if (liveOpen_ > 0 && (options.exclusive || liveExclusive_)) return Err::AccessDenied;
    dev = std::make_unique<SimDevice>(std::move(self), std::move(openName), options, gen_);
    handles_.insert(dev.get());
    if (liveOpen_ == 0 && kind_ == DeviceKind::Serial) {
      // A fresh open of a serial port starts with empty buffers and raises the control
      // lines the line record asks for.
      toHost_.Clear();
      inTransit_.Clear();
      rxChunk_ = false;
      SerialLine before = line_;
      ApplyControlLinesLocked();
      lineChanged = line_.dtr != before.dtr || line_.rts != before.rts;
      line = line_;
    }
    ++liveOpen_;
    liveExclusive_ = options.exclusive;
    peer = peer_;
  }
  {
    plat::MutexLock pl(peerMu_);
    if (peer) {
      peer->OnOpen(*this);
      if (lineChanged) peer->OnLineChange(*this, line);
    }
  }
  *out = std::move(dev);
  return Err::Ok;
}

void PortImpl::Close(SimDevice* h) {
  std::shared_ptr<SimPeer> peer;
  bool lineChanged = false;
  bool notify = false;
  SerialLine line;
  {
    Lock lk(mu_);
    FailAllLocked(Err::Cancelled, h, true, true);
    handles_.erase(h);
    if (h->gen() == gen_ && liveOpen_ > 0) {
      --liveOpen_;
      if (liveOpen_ == 0) {
        liveExclusive_ = false;
        if (kind_ == DeviceKind::Serial && (line_.dtr || line_.rts)) {
          // Closing the port drops the control lines, as a serial driver does.
          line_.dtr = line_.rts = false;
          lineChanged = true;
          line = line_;
        }
      }
    }
    notify = !shutdown_;
    peer = peer_;
  }
  if (!notify) return;
  plat::MutexLock pl(peerMu_);
  if (peer) {
    if (lineChanged) peer->OnLineChange(*this, line);
    peer->OnClose(*this);
  }
}

// ---- transfers -------------------------------------------------------------------------

PortImpl::XferPtr PortImpl::StartReadLocked(SimDevice* h, uint8_t* buf, uint32_t len, AsyncIo* io) {
  auto x = std::make_shared<Xfer>();
  x->owner = h;
  x->buf = buf;
  x->len = len;
  x->io = io;
  RealTime now = RealClock::now();
  if (kind_ == DeviceKind::Serial) {
    // The line's read time-outs decide when a serial read ends.
    SerialReadRule r = SerialReadRuleFor(line_.timeouts, len);
    x->mode = r.end;
    if (r.totalMs) x->totalDeadline = now + ClockToReal(r.totalMs);
    x->intervalMs = r.intervalMs;
  }
  if (reads_.empty()) {
    uint32_t k = static_cast<uint32_t>(std::min<size_t>(len, toHost_.size()));
    toHost_.Take(buf, k);
    x->done = k;
    if (x->mode == Xfer::ReadMode::Immediate || (x->mode == Xfer::ReadMode::Any && k > 0) ||
        k == len) {
      FinishLocked(*x, Err::Ok);
      return x;
    }
    if (k > 0 && x->intervalMs) x->intervalDeadline = now + ClockToReal(x->intervalMs);
  } else if (x->mode == Xfer::ReadMode::Immediate) {
    // Earlier reads wait for the bytes: there is nothing for this one.
    FinishLocked(*x, Err::Ok);
    return x;
  }
  reads_.push_back(x);
  if (x->totalDeadline || x->intervalMs) {
    EnsureThreadLocked();
    svcCv_.notify_all();
  }
  return x;
}

bool PortImpl::FastWriteLocked() const {
  return rate_ == 0 && !stalled_ && present_ && writes_.empty();
}

PortImpl::XferPtr PortImpl::QueueWriteLocked(SimDevice* h, const uint8_t* buf, uint32_t len, AsyncIo* io) {
  auto x = std::make_shared<Xfer>();
  x->owner = h;
  x->write = true;
  x->data.assign(buf, buf + len);
  x->len = len;
  x->io = io;
  if (kind_ == DeviceKind::Serial) {
    uint64_t total = SerialWriteLimitMs(line_.timeouts, len);
    if (total) x->totalDeadline = RealClock::now() + ClockToReal(total);
  }
  writes_.push_back(x);
  EnsureThreadLocked();
  svcCv_.notify_all();
  return x;
}

Err PortImpl::StartWrite(SimDevice* h, const uint8_t* buf, uint32_t len, AsyncIo* io, XferPtr* queued) {
  {
    Lock lk(mu_);
    if (Err e = AliveLocked(h); e != Err::Ok) return e;
    if (!FastWriteLocked()) {
      *queued = QueueWriteLocked(h, buf, len, io);
      return Err::Pending;
    }
  }
  // An unlimited link delivers in the caller's thread: no thread hop, no copy.
  plat::MutexLock pl(peerMu_);
  Lock lk(mu_);
  if (Err e = AliveLocked(h); e != Err::Ok) return e;
  if (!FastWriteLocked()) {
    *queued = QueueWriteLocked(h, buf, len, io);
    return Err::Pending;
  }
  std::shared_ptr<SimPeer> peer = peer_;
  lk.Unlock();
  if (peer) peer->OnHostData(*this, buf, len);
  lk.Lock();
  bytesFromHost_ += len;
  // The device may have gone away while the peer took the bytes.
  return AliveLocked(h);
}

Err PortImpl::ReadAsync(SimDevice* h, void* buf, uint32_t len, AsyncIo& io, uint32_t* n) {
  if (n) *n = 0;
  if (!h->options().overlapped || (!buf && len)) return Err::InvalidParameter;
  io.Begin();
  Lock lk(mu_);
  if (Err e = AliveLocked(h); e != Err::Ok) {
    io.Complete(e, 0);
    return e;
  }
  if (len == 0) {
    io.Complete(Err::Ok, 0);
    return Err::Ok;
  }
  XferPtr x = StartReadLocked(h, static_cast<uint8_t*>(buf), len, &io);
  if (!x->finished) return Err::Pending;
  if (n) *n = x->done;
  return x->result;
}

Err PortImpl::WriteAsync(SimDevice* h, const void* buf, uint32_t len, AsyncIo& io, uint32_t* n) {
  if (n) *n = 0;
  if (!h->options().overlapped || (!buf && len)) return Err::InvalidParameter;
  io.Begin();
  if (len == 0) {
    Lock lk(mu_);
    Err e = AliveLocked(h);
    io.Complete(e, 0);
    return e;
  }
  XferPtr queued;
  Err e = StartWrite(h, static_cast<const uint8_t*>(buf), len, &io, &queued);
  if (e == Err::Pending) return e;
  uint32_t done = e == Err::Ok ? len : 0;
  io.Complete(e, done);
  if (n) *n = done;
  return e;
}

Err PortImpl::CancelIo(SimDevice* h) {
  Lock lk(mu_);
  FailAllLocked(Err::Cancelled, h, true, true);
  return Err::Ok;
}

// A blocking transfer's wait: until it has finished or `timeoutMs` clock ms have passed.
bool PortImpl::WaitFinished(Lock& lk, const Xfer& x, uint32_t timeoutMs) {
  auto done = [&] {
    mu_.AssertHeld();  // condition checks run with the lock held
    return x.finished;
  };
  if (timeoutMs == kInfinite) {
    cv_.wait(lk.native(), done);
    return true;
  }
  return cv_.wait_until(lk.native(), RealClock::now() + ClockToReal(timeoutMs), done);
}

Err PortImpl::Read(SimDevice* h, void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs) {
  if (n) *n = 0;
  if (!buf && len) return Err::InvalidParameter;
  Lock lk(mu_);
  if (Err e = AliveLocked(h); e != Err::Ok) return e;
  if (len == 0) return Err::Ok;
  XferPtr x = StartReadLocked(h, static_cast<uint8_t*>(buf), len, nullptr);
  if (!x->finished) {
    if (!WaitFinished(lk, *x, timeoutMs)) {
      reads_.erase(std::find(reads_.begin(), reads_.end(), x));
      FinishLocked(*x, Err::Timeout);
    }
  }
  if (n) *n = x->done;
  // A blocking read that ends without a byte has timed out, whichever clock ended it.
  if (x->result == Err::Ok && x->done == 0) return Err::Timeout;
  return x->result;
}

Err PortImpl::Write(SimDevice* h, const void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs) {
  if (n) *n = 0;
  if (!buf && len) return Err::InvalidParameter;
  if (len == 0) {
    Lock lk(mu_);
    return AliveLocked(h);
  }
  XferPtr x;
  Err e = StartWrite(h, static_cast<const uint8_t*>(buf), len, nullptr, &x);
  if (e != Err::Pending) {
    if (n && e == Err::Ok) *n = len;
    return e;
  }
  Lock lk(mu_);
  if (!WaitFinished(lk, *x, timeoutMs)) {
    if (x == txChunk_) txChunk_.reset();
    writes_.erase(std::find(writes_.begin(), writes_.end(), x));
    FinishLocked(*x, Err::Timeout);
  }
  if (n) *n = x->done;
  return x->result;
}

Err PortImpl::Flush(SimDevice* h, uint32_t timeoutMs) {
  Lock lk(mu_);
  if (Err e = AliveLocked(h); e != Err::Ok) return e;
  auto drained = [&] {
    mu_.AssertHeld();  // condition checks run with the lock held
    if (AliveLocked(h) != Err::Ok) return true;
    return std::none_of(writes_.begin(), writes_.end(), [&](const XferPtr& x) { return x->owner == h; });
  };
  if (timeoutMs == kInfinite) {
    cv_.wait(lk.native(), drained);
  } else if (!cv_.wait_until(lk.native(), RealClock::now() + ClockToReal(timeoutMs), drained)) {
    return Err::Timeout;
  }
  return AliveLocked(h);
}

// ---- requests ---------------------------------------------------------

Err PortImpl::Request(SimDevice* h, uint32_t code, const void* in, uint32_t inLen, void* out,
                      uint32_t outLen, uint32_t* returned) {
  if (returned) *returned = 0;
  if ((!in && inLen) || (!out && outLen)) return Err::InvalidParameter;
  std::shared_ptr<SimPeer> peer;
  {
    Lock lk(mu_);
    if (AliveLocked(h) != Err::Ok) return Err::NotConnected;
    peer = peer_;
  }
  if (!peer) return Err::NotConnected;
  const auto* p = static_cast<const uint8_t*>(in);
  std::vector<uint8_t> input(p, p + inLen);
  std::vector<uint8_t> output;
  Err e;
  {
    plat::MutexLock pl(peerMu_);
    e = peer->OnRequest(*this, code, input, &output);
  }
  Err cut = CopyAnswer(output.data(), output.size(), out, outLen, returned);
  return e == Err::Ok ? cut : e;
}

}  // namespace plat::sim::detail
