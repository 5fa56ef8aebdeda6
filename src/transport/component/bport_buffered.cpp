// CBPort, buffered mode: the receive and transmit rings, the reader and writer workers,
// hold and release, the receive budget and status notifications.
//
// Each worker runs one cycle (held? no budget? ring full? else one transfer step) but
// never spins: while a transfer is in flight they wait on its completion,
// and every pause wakes early when the caller changes something the worker acts on.
#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/world.h"
#include "transport/component/ports.h"

namespace kp {

namespace {

// Longest a worker waits on an in-flight transfer before it looks at its flags again.
constexpr uint32_t kIoSliceMs = 50;
// Pause after a transfer that failed at once, so a vanished device is not hammered.
constexpr uint32_t kErrorPauseMs = 50;
// Pauses of the cycle (each ends early on a relevant change).
constexpr uint32_t kReaderHeldMs = 100;
constexpr uint32_t kReaderNoBudgetMs = 50;
constexpr uint32_t kReaderFullMs = 100;
constexpr uint32_t kWriterHeldMs = 500;
constexpr uint32_t kWriterIdleMs = 300;
// The reader leaves this much room free in the receive ring.
constexpr int64_t kRxReserve = 64;
// Longest the caller waits for the reader to settle a cancelled read.
constexpr uint32_t kCancelSettleMs = 5000;

// The module-wide port lock: workers with SerializeIo issue each transfer under it.
std::mutex& PortLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// ---- wake-ups ---------------------------------------------------------------------------

void CBPort::KickReader() {
  {
    plat::MutexLock g(wakeMu_);
    readerGen_.fetch_add(1);
  }
  readerCv_.notify_all();
}

void CBPort::KickWriter() {
  {
    plat::MutexLock g(wakeMu_);
    writerGen_.fetch_add(1);
  }
  writerCv_.notify_all();
}

void CBPort::KickWaiters() {
  {
    plat::MutexLock g(wakeMu_);
    waiterGen_.fetch_add(1);
  }
  waiterCv_.notify_all();
}

void CBPort::Nap(uint32_t ms, const std::atomic<uint64_t>& gen, uint64_t seen,
                 const std::atomic<bool>& stop) {
  plat::MutexLock lk(wakeMu_);
  std::condition_variable& cv = &gen == &readerGen_ ? readerCv_ : writerCv_;
  plat::clock().WaitUntil(cv, lk.native(), ms, [&] { return gen.load() != seen || stop.load(); });
}

// ---- caller side ------------------------------------------------------------------------

bool CBPort::BufferedRead(void* buffer, unsigned length, unsigned* got) {
  uint32_t n = 0;
  {
    plat::MutexLock g(rxMu_);
    int32_t avail = std::max<int32_t>(rx_.count.load(), 0);
    n = std::min<uint32_t>(static_cast<uint32_t>(avail), length);
    uint8_t* buf = rx_.buffer.load();
    const uint32_t size = rx_.size.load();
    uint32_t take = rx_.takeIndex.load();
    if (take >= size) take = 0;
    uint8_t* dst = static_cast<uint8_t*>(buffer);
    for (uint32_t left = n; left > 0;) {
      uint32_t chunk = std::min(left, size - take);
      std::memcpy(dst, buf + take, chunk);
      dst += chunk;
      left -= chunk;
      take += chunk;
      if (take >= size) take = 0;
    }
    rx_.takeIndex.store(take);
    if (n > 0) {
      rx_.count.fetch_sub(static_cast<int32_t>(n));
      // So that the next notification reports the data again.
      lastPosted_.fetch_and(static_cast<uint16_t>(~RxData));
    }
  }
  if (got) *got = n;
  if (n > 0) KickReader();  // room again in a full ring
  return true;
}

bool CBPort::BufferedWrite(const void* buffer, unsigned length, unsigned* put) {
  uint32_t n = 0;
  {
    plat::MutexLock g(txMu_);
    const uint32_t size = tx_.size.load();
    int64_t used = std::max<int32_t>(tx_.count.load(), 0);
    int64_t free = std::max<int64_t>(static_cast<int64_t>(size) - used, 0);
    n = static_cast<uint32_t>(std::min<int64_t>(free, length));
    uint8_t* buf = tx_.buffer.load();
    uint32_t pos = tx_.putIndex.load();
    if (pos >= size) pos = 0;  // a lent ring may end with its put index at its size
    const uint8_t* src = static_cast<const uint8_t*>(buffer);
    for (uint32_t left = n; left > 0;) {
      uint32_t chunk = std::min(left, size - pos);
      std::memcpy(buf + pos, src, chunk);
      src += chunk;
      left -= chunk;
      pos += chunk;
      if (pos >= size) pos = 0;
    }
    tx_.putIndex.store(pos);
    if (n > 0) tx_.count.fetch_add(static_cast<int32_t>(n));
  }
  if (put) *put = n;
  if (n > 0) KickWriter();
  return true;
}

void CBPort::ExpectBytes(uint16_t n) {
  {
    // Under rxMu_, like the reader's decision to hold itself when its budget is spent.
    plat::MutexLock g(rxMu_);
    int32_t cur = receiveBudget_.load();
    for (;;) {
      int32_t next = (n != 0 && cur > 0) ? cur + n : n;
      if (receiveBudget_.compare_exchange_weak(cur, next)) break;
    }
  }
  KickReader();
}

void CBPort::HoldReader() {
  const bool wasHeld = readerHold_.exchange(true);
  if (!readerThread_.joinable() || (status() & ReaderHeld)) SetStatus(ReaderHeld);
  // A reader that has held itself (or was held) and says so has nothing new to act on.
  if (wasHeld && (status() & ReaderHeld)) return;
  KickReader();
}

void CBPort::ReleaseReader() {
  {
    plat::MutexLock g(rxMu_);
    readerHold_.store(false);
  }
  if (!readerThread_.joinable()) ClearStatus(ReaderHeld);
  KickReader();
}

void CBPort::HoldWriter(bool drainFirst) {
  if (drainFirst)
    SetOptions(DrainBeforeHold);
  else
    ClearOptions(DrainBeforeHold);
  const bool wasHeld = writerHold_.exchange(true);
  if (!writerThread_.joinable() || (status() & WriterHeld)) SetStatus(WriterHeld);
  // A writer parked on an earlier hold has nothing new to act on, unless it is to drain.
  if (wasHeld && !drainFirst && (status() & WriterHeld)) return;
  KickWriter();
}

void CBPort::ReleaseWriter() {
  {
    // Cleared here, not only when the writer next runs: a ring swap right after the
    // release must wait for the writer to send what is queued, not overtake it.
    plat::MutexLock g(txMu_);
    ClearOptions(DrainBeforeHold);
    writerHold_.store(false);
    ClearStatus(WriterHeld);
  }
  KickWriter();
}

void CBPort::PostStatus() {
  PortStatusSink* sink = notifyWindow_;
  if (!sink) return;
  uint16_t s = status();
  if (lastPosted_.load() == s) return;
  if (sink->PostPortStatus(kind_, s)) lastPosted_.store(s);
}

bool CBPort::WaitFor(uint8_t what, unsigned timeoutMs) {
  if (options() & DirectIo) return true;
  const bool forReader = what == 1;
  if (what != 1 && what != 2) return true;
  if (forReader ? !readerThread_.joinable() : !writerThread_.joinable()) return true;

  auto reached = [&] {
    return forReader ? rx_.count.load() > 0 : tx_.count.load() <= 0;
  };
  const std::atomic<bool>& stop = forReader ? readerStop_ : writerStop_;
  plat::MutexLock lk(wakeMu_);
  plat::clock().WaitUntil(waiterCv_, lk.native(), timeoutMs ? timeoutMs : plat::kInfinite, [&] {
    return reached() || (status() & IoError) || stop.load();
  });
  return reached();
}

RingState* CBPort::SwapTransmitRing(RingState* saved, const RingState* replacement) {
  plat::MutexLock lk(txMu_);
  if (!replacement) {
    if (saved) *saved = tx_.Snapshot();
    return saved;
  }

  bool didHold = false;
  // A hold the caller asked for before the swap stays after it.
  const bool callerHold = writerHold_.load();
  const bool callerDrain = (options() & DrainBeforeHold) != 0;
  if (!(status() & WriterHeld)) {
    didHold = true;
    SetOptions(DrainBeforeHold);
    writerHold_.store(true);
    if (!writerThread_.joinable()) {
      SetStatus(WriterHeld);
    } else {
      lk.Unlock();
      KickWriter();
      // The writer drains the ring, then parks. A transfer that failed or was given up
      // leaves bytes behind; then the writer parks without draining.
      plat::MutexLock wl(wakeMu_);
      plat::clock().WaitUntil(waiterCv_, wl.native(), plat::kInfinite, [&] {
        return ((status() & WriterHeld) && (tx_.count.load() <= 0 || (status() & IoError))) ||
               writerDone_.load() || writerStop_.load();
      });
      wl.Unlock();
      lk.Lock();
    }
  }
  // Taken now, after the drain, so that the saved ring does not claim bytes that were sent.
  if (saved) *saved = tx_.Snapshot();
  tx_.Install(*replacement);
  ++txGeneration_;
  if (didHold) {
    if (!callerDrain) ClearOptions(DrainBeforeHold);
    if (!callerHold) {
      writerHold_.store(false);
      if (!writerThread_.joinable()) ClearStatus(WriterHeld);
    }
  }
  lk.Unlock();
  KickWriter();
  return saved;
}

// ---- workers ----------------------------------------------------------------------------

bool CBPort::StartWorkers() {
  if (!readerThread_.joinable()) {
    readerStop_.store(false);
    readerHold_.store(true);
    readerDone_.store(false);
    {
      plat::MutexLock g(rxMu_);
      readerParked_ = false;
    }
    if (readEvent_) {
      try {
        readerThread_ = std::thread([this] { ReaderMain(); });
      } catch (const std::system_error&) {
        // No thread to be had: the result below says so and the caller fails the open.
      }
    }
  }
  if (!writerThread_.joinable()) {
    writerStop_.store(false);
    writerHold_.store(true);
    writerDone_.store(false);
    if (writeEvent_) {
      try {
        writerThread_ = std::thread([this] { WriterMain(); });
      } catch (const std::system_error&) {
        // As for the reader: reported by the result below.
      }
    }
  }
  return readerThread_.joinable() && writerThread_.joinable();
}

void CBPort::AccountRead(uint32_t n) {
  uint32_t put = rx_.putIndex.load() + n;
  if (put >= rx_.size.load()) put = 0;
  rx_.putIndex.store(put);
  rx_.count.fetch_add(static_cast<int32_t>(n));
  receiveBudget_.fetch_sub(static_cast<int32_t>(n));
}

void CBPort::AccountWrite(uint32_t n) {
  uint32_t take = tx_.takeIndex.load() + n;
  if (take >= tx_.size.load()) take = 0;
  tx_.takeIndex.store(take);
  tx_.count.fetch_sub(static_cast<int32_t>(n));
}

void CBPort::ReaderMain() {
  while (!readerStop_.load()) {
    const uint64_t seen = readerGen_.load();
    if (readerHold_.load()) {
      // A held reader still settles the read it has in flight, so that the caller can
      // discard its bytes instead of finding them in the ring later.
      if (pendingRead_.load()) {
        ReaderStep(false);
        continue;
      }
      if (!(status() & ReaderHeld)) SetStatus(ReaderHeld);
      {
        plat::MutexLock g(rxMu_);
        if (readerHold_.load() && !pendingRead_.load()) readerParked_ = true;
      }
      readerParks_.fetch_add(1);
      KickWaiters();
      Nap(kReaderHeldMs, readerGen_, seen, readerStop_);
      continue;
    }
    {
      // Leaving the park is decided under the lock a holding caller takes.
      plat::MutexLock g(rxMu_);
      if (readerHold_.load()) continue;
      readerParked_ = false;
    }
    ClearStatus(ReaderHeld);
    if (receiveBudget_.load() <= 0) {
      {
        // Checked again and acted on under the lock the caller takes to add budget and to
        // release the reader: a caller that read the reply and at once asked for more (an
        // answer's length, then its data) must not find its release undone by a hold
        // decided on the old, spent budget.
        plat::MutexLock g(rxMu_);
        if (receiveBudget_.load() <= 0 && (options() & ReplyExpected)) {
          ClearOptions(ReplyExpected);
          readerHold_.store(true);
        }
      }
      Nap(kReaderNoBudgetMs, readerGen_, seen, readerStop_);
      continue;
    }
    if (rx_.count.load() + kRxReserve >= static_cast<int64_t>(rx_.size.load())) {
      SetStatus(RxData);
      lastPosted_.fetch_and(static_cast<uint16_t>(~RxData));
      PostStatus();
      Nap(kReaderFullMs, readerGen_, seen, readerStop_);
      continue;
    }
    ReaderStep();
    if (rx_.count.load() != 0)
      SetStatus(RxData);
    else
      ClearStatus(RxData);
    PostStatus();
  }
  {
    plat::MutexLock g(wakeMu_);
    readerDone_.store(true);
  }
  waiterCv_.notify_all();
}

void CBPort::ReaderStep(bool mayIssue) {
  plat::MutexLock lk(rxMu_);
  uint8_t* buf = rx_.buffer.load();
  if (!buf) return;

  if (pendingRead_.load()) {
    lk.Unlock();
    uint32_t n = 0;
    plat::Err e = readEvent_->Wait(kIoSliceMs, &n);
    if (e == plat::Err::Incomplete || e == plat::Err::Pending) return;  // still running
    lk.Lock();
    if (e != plat::Err::Ok) {
      pendingRead_.store(0);
      lk.Unlock();
      KickWaiters();  // a caller discarding input waits for this
      return;
    }
    ClearStatus(IoError);
    n = std::min(n, pendingRead_.load());
    if (n > 0 && pendingReadGeneration_ == rxGeneration_) {
      AccountRead(n);
    } else if (n > 0 && rx_.count.load() == 0) {
      // The ring was emptied while the read was in flight: its bytes arrived after the
      // reset and start the emptied ring, where the caller will look for them.
      std::memmove(buf, buf + pendingReadOffset_, n);
      rx_.putIndex.store(0);
      rx_.takeIndex.store(0);
      AccountRead(n);
    }
    pendingRead_.store(0);
    if (n > 0) KickWaiters();
  }
  if (!mayIssue) return;

  const int64_t size = rx_.size.load();
  const int32_t count = rx_.count.load();
  if (count + kRxReserve >= size) return;
  uint32_t put, region;
  if (count <= 0) {
    rx_.putIndex.store(0);
    rx_.takeIndex.store(0);
    put = 0;
    region = static_cast<uint32_t>(size);
  } else {
    put = rx_.putIndex.load();
    uint32_t take = rx_.takeIndex.load();
    region = put < take ? take - put : static_cast<uint32_t>(size) - put;
  }
  const int32_t budget = receiveBudget_.load();
  if (budget <= 0) return;
  region = std::min<uint32_t>(region, static_cast<uint32_t>(budget));
  if (region == 0) return;

  pendingRead_.store(region);
  pendingReadGeneration_ = rxGeneration_;
  pendingReadOffset_ = put;
  uint32_t n = 0;
  plat::Err e;
  if (options() & SerializeIo) {
    std::lock_guard<std::mutex> g(PortLock());
    e = device_->ReadAsync(buf + put, region, *readEvent_, &n);
  } else {
    e = device_->ReadAsync(buf + put, region, *readEvent_, &n);
  }
  if (e == plat::Err::Ok) {
    ClearStatus(IoError);
    if (n > 0) AccountRead(std::min(n, region));
    pendingRead_.store(0);
    if (n > 0) KickWaiters();
  } else if (e != plat::Err::Pending) {
    pendingRead_.store(0);
    SetStatus(IoError);
    lk.Unlock();
    KickWaiters();
    const uint64_t seen = readerGen_.load();
    Nap(kErrorPauseMs, readerGen_, seen, readerStop_);
  }
}

// Collects the writer's in-flight transfer when it has finished (waiting a slice for it).
// A transfer the writer is told to hold for, and that does not finish within the write
// time-out, is cancelled and counted as failed: a held writer owns no transfer, so the
// ring can be swapped and its storage given back.
bool CBPort::CollectPendingWrite() {
  if (!pendingWrite_.load()) return true;
  uint32_t n = 0;
  plat::Err e = writeEvent_->Wait(kIoSliceMs, &n);
  if (e == plat::Err::Incomplete || e == plat::Err::Pending) {
    if (!writerHold_.load()) {
      heldWriteTiming_ = false;
      return false;
    }
    const uint32_t now = plat::TickCount();
    if (!heldWriteTiming_) {
      heldWriteTiming_ = true;
      heldWriteSince_ = now;
      return false;
    }
    if (now - heldWriteSince_ < writeTimeoutMs_) return false;
    device_->CancelIo();
    e = writeEvent_->Wait(plat::kInfinite, &n);
    if (e != plat::Err::Ok) e = plat::Err::Timeout;
  }
  heldWriteTiming_ = false;
  plat::MutexLock g(txMu_);
  const uint32_t pending = pendingWrite_.load();
  pendingWrite_.store(0);
  if (e == plat::Err::Timeout) {
    SetStatus(IoError);
  } else if (e == plat::Err::Ok) {
    ClearStatus(IoError);
    // A write issued before a reset or a swap belongs to a ring that is no longer there.
    if (pendingWriteGeneration_ == txGeneration_) AccountWrite(std::min(n, pending));
  }
  KickWaiters();
  return true;
}

void CBPort::WriterStep() {
  if (!CollectPendingWrite()) return;

  plat::MutexLock lk(txMu_);
  uint8_t* buf = tx_.buffer.load();
  const int32_t count = tx_.count.load();
  if (count <= 0) return;
  const uint32_t take = tx_.takeIndex.load();
  const uint32_t size = tx_.size.load();
  if (!buf || take >= size) {
    // A ring that cannot be sent from: wait for the caller to replace or reset it.
    lk.Unlock();
    const uint64_t seen = writerGen_.load();
    Nap(kErrorPauseMs, writerGen_, seen, writerStop_);
    return;
  }
  uint32_t len = std::min<uint32_t>(static_cast<uint32_t>(count), size - take);
  len = std::min(len, kMaxWorkerWrite);

  pendingWrite_.store(len);
  pendingWriteGeneration_ = txGeneration_;
  uint32_t n = 0;
  plat::Err e;
  if (options() & SerializeIo) {
    std::lock_guard<std::mutex> g(PortLock());
    e = device_->WriteAsync(buf + take, len, *writeEvent_, &n);
  } else {
    e = device_->WriteAsync(buf + take, len, *writeEvent_, &n);
  }
  if (e == plat::Err::Ok) {
    ClearStatus(IoError);
    AccountWrite(std::min(n, len));
    pendingWrite_.store(0);
  } else if (e != plat::Err::Pending) {
    pendingWrite_.store(0);
    SetStatus(IoError);
    lk.Unlock();
    KickWaiters();
    const uint64_t seen = writerGen_.load();
    Nap(kErrorPauseMs, writerGen_, seen, writerStop_);
  }
}

void CBPort::WriterMain() {
  int idleCycles = 0;
  while (!writerStop_.load()) {
    const uint64_t seen = writerGen_.load();
    const bool hold = writerHold_.load();
    const bool draining = (options() & DrainBeforeHold) && tx_.count.load() > 0 &&
                          !(status() & IoError);
    if (hold && !draining) {
      if (!(status() & WriterHeld)) {
        // Park only once the transfer in flight is settled.
        while (!CollectPendingWrite() && writerHold_.load() && !writerStop_.load()) {
        }
        if (pendingWrite_.load() || !writerHold_.load()) continue;
        if (writerStop_.load()) break;
        // In slices, so that a stop still ends the worker on a line that does not drain.
        while (device_->Flush(kWriterHeldMs) == plat::Err::Timeout && !writerStop_.load()) {
        }
        {
          // A release that came meanwhile wins: the writer must not report a hold that
          // is no longer asked for.
          plat::MutexLock g(txMu_);
          if (writerHold_.load()) SetStatus(WriterHeld);
        }
        KickWaiters();
      }
      Nap(kWriterHeldMs, writerGen_, seen, writerStop_);
      continue;
    }
    if (!hold) {
      plat::MutexLock g(txMu_);
      ClearStatus(WriterHeld);
    }
    if (tx_.count.load() > 0 || pendingWrite_.load()) {
      ClearStatus(TxIdle);
      WriterStep();
      if (tx_.count.load() <= 0 && !pendingWrite_.load()) {
        SetStatus(TxDone);
        PostStatus();
        KickWaiters();
      }
      continue;
    }
    if ((options() & ReplyExpected) && !(status() & TxIdle)) {
      readerHold_.store(false);
      KickReader();
    }
    SetStatus(TxIdle);
    lastPosted_.fetch_and(static_cast<uint16_t>(~TxIdle));
    PostStatus();
    if (++idleCycles > 3) {
      Nap(kWriterIdleMs, writerGen_, seen, writerStop_);
      idleCycles = 0;
    }
  }
  {
    plat::MutexLock g(wakeMu_);
    writerDone_.store(true);
  }
  waiterCv_.notify_all();
}

// ---- discarding input ---------------------------------------------------------------------

void CBPort::DiscardInput() {
  if (!device_) return;
  if (readerThread_.joinable()) {
    // The reader must be parked, with no read in flight, before the device is read here.
    // One that is parked already stays so (it leaves only on a release it sees under
    // rxMu_); otherwise wait until it has gone through a held cycle after this hold. A
    // read it still has in flight would bring old bytes later: it is cancelled and
    // settled first.
    bool parkedAlready = false;
    {
      plat::MutexLock g(rxMu_);
      readerHold_.store(true);
      receiveBudget_.store(0);
      parkedAlready = readerParked_;
    }
    if (parkedAlready) {
      SetStatus(ReaderHeld);
      DrainDevice();
      return;
    }
    HoldReader();
    const uint64_t parks = readerParks_.load();
    KickReader();
    const uint32_t start = plat::TickCount();
    plat::MutexLock lk(wakeMu_);
    while (readerParks_.load() == parks && !readerStop_.load() && !readerDone_.load()) {
      if (plat::TickCount() - start >= kCancelSettleMs) break;
      if (pendingRead_.load()) {
        lk.Unlock();
        device_->CancelIo();
        KickReader();
        lk.Lock();
      }
      plat::clock().WaitUntil(waiterCv_, lk.native(), 10, [&] { return readerParks_.load() != parks || readerStop_.load(); });
    }
    const bool parked = readerParks_.load() != parks;
    lk.Unlock();
    // A reader that did not park keeps the device's input: it is the only one reading.
    if (!parked) {
      ResetBuffers(2);
      return;
    }
  }
  DrainDevice();
}

void CBPort::DrainDevice() {
  if (kind_ == kPortSerial) device_->Purge(plat::kPurgeRxClear);
  // Whatever else the device holds, read without waiting until nothing is left (bounded,
  // in case a device streams without end).
  uint8_t scratch[512];
  for (int round = 0; round < 256; ++round) {
    plat::AsyncIo io;
    uint32_t n = 0;
    plat::Err e = device_->ReadAsync(scratch, sizeof scratch, io, &n);
    if (e == plat::Err::Pending) {
      e = io.Wait(0, &n);
      if (e == plat::Err::Incomplete || e == plat::Err::Pending) {
        device_->CancelIo();
        e = io.Wait(plat::kInfinite, &n);
      }
    }
    if (e != plat::Err::Ok || n == 0) break;
  }
  ResetBuffers(2);
}

}  // namespace kp
