// Internal to the simulated world: the wire of one simulated device and the host handles
// opened on it. Not for use outside src/platform/sim.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/sim/sim_world.h"

namespace plat::sim::detail {

using RealClock = std::chrono::steady_clock;
using RealTime = RealClock::time_point;

// Bytes in arrival order, taken from the front.
class ByteQueue {
 public:
  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return head_ == buf_.size(); }
  void Append(const uint8_t* p, size_t n);
  // Copies the first n bytes (n <= size()) to `out` and drops them.
  void Take(uint8_t* out, size_t n);
  // Moves the first n bytes (n <= size()) to the end of `to`.
  void MoveTo(ByteQueue& to, size_t n);
  void Clear();

 private:
  void Compact();
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
};

// One transfer in flight on a port.
struct Xfer {
  using ReadMode = SerialReadRule::End;

  const void* owner = nullptr;  // the host handle that started it
  bool write = false;
  std::vector<uint8_t> data;    // write: the bytes, copied when the transfer is queued
  uint8_t* buf = nullptr;       // read: the caller's buffer
  uint32_t len = 0;
  uint32_t done = 0;
  AsyncIo* io = nullptr;        // overlapped transfers; null for blocking ones
  bool finished = false;
  Err result = Err::Ok;

  ReadMode mode = ReadMode::Any;
  std::optional<RealTime> totalDeadline;  // serial total time-out
  uint32_t intervalMs = 0;                // serial interval time-out, 0 = none
  RealTime intervalDeadline{};            // armed once the first byte is in
};

class SimDevice;

// The timing of one direction of a link with a rate: the chunk on the wire and when the
// direction is free again. While bytes keep waiting (`busy`), each chunk starts where the
// last one ended, so a late wake-up of the link thread is caught up; after the link ran
// dry, a fresh chunk may start up to `late` in the past (how late the last chunk was
// delivered, which delayed the host's next transfer by as much), at most `kMaxLate`.
struct LinkDirection {
  static constexpr std::chrono::nanoseconds kMaxLate = std::chrono::milliseconds(5);

  uint64_t chunkLen = 0;
  RealTime chunkEnd{};
  RealTime freeAt{};
  std::chrono::nanoseconds late{0};
  bool busy = false;

  void StartChunk(uint64_t len, std::chrono::nanoseconds onWire, RealTime now) {
    const RealTime start = busy ? freeAt : std::max(freeAt, now - late);
    chunkLen = len;
    chunkEnd = start + onWire;
  }
  // The chunk arrived (chunkEnd <= now): the direction is free from its end on.
  void EndChunk(RealTime now) {
    late = std::min(now - chunkEnd, kMaxLate);
    freeAt = chunkEnd;
  }
  // A new rate: timing starts afresh.
  void Restart() { *this = LinkDirection{}; }
};

class PortImpl final : public SimPort {
 public:
  PortImpl(std::string name, DeviceKind kind, std::shared_ptr<SimPeer> peer, double timeScale);
  ~PortImpl() override;

  // SimPort (the peer's and the test's side).
  const std::string& Name() const override { return name_; }
  DeviceKind Kind() const override { return kind_; }
  void SendToHost(const uint8_t* data, size_t n) override;
  using SimPort::SendToHost;
  void SetModemStatus(uint32_t bits) override;
  SerialLine HostLine() const override;
  void SetRate(uint32_t bytesPerSecond) override;
  void SetStalled(bool stalled) override;
  void SetPresent(bool present) override KP_EXCLUDES(presenceMu_);
  bool Present() const override;
  bool OpenByHost() const override;
  void ClearToHost() override;
  uint64_t BytesFromHost() const override;

  // The world's side.
  void SetPeer(std::shared_ptr<SimPeer> peer);
  // Called after the device came or went, under the presence lock but not the port's
  // lock; once Shutdown has returned it is never called again.
  void SetPresenceHook(std::function<void(bool)> hook) KP_EXCLUDES(presenceMu_);
  // Stops the link thread and fails what is in flight; later calls on handles fail.
  void Shutdown() KP_EXCLUDES(presenceMu_);
  size_t OpenHandles() const;

  // The host's side (SimDevice forwards here).
  Err Open(std::shared_ptr<PortImpl> self, std::string openName, const OpenOptions& options,
           std::unique_ptr<Device>* out);
  void Close(SimDevice* h);
  Err ReadAsync(SimDevice* h, void* buf, uint32_t len, AsyncIo& io, uint32_t* n);
  Err WriteAsync(SimDevice* h, const void* buf, uint32_t len, AsyncIo& io, uint32_t* n);
  Err CancelIo(SimDevice* h);
  Err Read(SimDevice* h, void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs);
  Err Write(SimDevice* h, const void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs);
  Err Flush(SimDevice* h, uint32_t timeoutMs);
  Err Request(SimDevice* h, uint32_t code, const void* in, uint32_t inLen, void* out,
              uint32_t outLen, uint32_t* returned);
  Err GetCommConfig(SimDevice* h, CommConfig* cfg);
  Err SetCommConfig(SimDevice* h, const CommConfig& cfg);
  Err GetCommTimeouts(SimDevice* h, CommTimeouts* t);
  Err SetCommTimeouts(SimDevice* h, const CommTimeouts& t);
  Err Purge(SimDevice* h, uint32_t flags);
  Err ClearCommError(SimDevice* h, uint32_t* errors, CommStat* stat);
  Err Escape(SimDevice* h, EscapeFn fn);
  Err GetModemStatus(SimDevice* h, uint32_t* status);

 private:
  using XferPtr = std::shared_ptr<Xfer>;
  using Lock = plat::MutexLock;

  Err AliveLocked(const SimDevice* h) const KP_REQUIRES(mu_);
  std::chrono::nanoseconds ClockToReal(uint64_t ms) const;
  std::chrono::nanoseconds ByteTime(uint64_t bytes) const KP_REQUIRES(mu_);  // at the current rate
  uint64_t StepBytes() const KP_REQUIRES(mu_);

  // Starts a read under the lock: finished at once (x->finished) or queued.
  XferPtr StartReadLocked(SimDevice* h, uint8_t* buf, uint32_t len, AsyncIo* io) KP_REQUIRES(mu_);
  // Starts a write: Ok when delivered at once (in the caller's thread), Pending with
  // *queued set, or an error. Takes the locks itself.
  Err StartWrite(SimDevice* h, const uint8_t* buf, uint32_t len, AsyncIo* io, XferPtr* queued);
  bool FastWriteLocked() const KP_REQUIRES(mu_);
  XferPtr QueueWriteLocked(SimDevice* h, const uint8_t* buf, uint32_t len, AsyncIo* io) KP_REQUIRES(mu_);

  void FinishLocked(Xfer& x, Err e) KP_REQUIRES(mu_);
  bool WaitFinished(Lock& lk, const Xfer& x, uint32_t timeoutMs) KP_REQUIRES(mu_);
  void FeedReadsLocked() KP_REQUIRES(mu_);
  void MoveToHostLocked(size_t n) KP_REQUIRES(mu_);
  void ExpireLocked(RealTime now) KP_REQUIRES(mu_);
  std::optional<RealTime> NextDeadlineLocked() const KP_REQUIRES(mu_);
  void FailAllLocked(Err e, const void* owner, bool reads, bool writes) KP_REQUIRES(mu_);
  // Delivers k bytes of the head write to the peer; drops and retakes the lock.
  void DeliverLocked(const XferPtr& x, uint32_t k) KP_REQUIRES(mu_);
  void EnsureThreadLocked() KP_REQUIRES(mu_);
  void Run() KP_EXCLUDES(mu_);
  // Line record after a change: DTR and RTS follow their control modes.
  void ApplyControlLinesLocked() KP_REQUIRES(mu_);
  void NotifyLine(const std::shared_ptr<SimPeer>& peer, const SerialLine& line);

  const std::string name_;
  const DeviceKind kind_;
  const double scale_;

  // Serialises every callback into the peer, so a peer sees one call at a time and in
  // order. It guards no data. Taken before mu_, never while holding it.
  plat::Mutex peerMu_ KP_ACQUIRED_BEFORE(mu_);
  // Keeps presence changes and their registry updates (the hook) in order, and lets
  // Shutdown wait for a hook that is running: the hook reaches into the world, which may
  // be going. Taken before mu_, never while holding it.
  plat::Mutex presenceMu_;
  std::function<void(bool)> presenceHook_ KP_GUARDED_BY(presenceMu_);

  mutable plat::Mutex mu_;  // everything below but the condition variables
  std::condition_variable cv_;     // completions (blocking transfers, Flush)
  std::condition_variable svcCv_;  // wakes the link thread
  std::thread thread_;
  bool shutdown_ KP_GUARDED_BY(mu_) = false;

  std::shared_ptr<SimPeer> peer_ KP_GUARDED_BY(mu_);
  bool present_ KP_GUARDED_BY(mu_) = true;
  bool stalled_ KP_GUARDED_BY(mu_) = false;
  uint32_t rate_ KP_GUARDED_BY(mu_) = 0;
  uint32_t modem_ KP_GUARDED_BY(mu_) = 0;
  SerialLine line_ KP_GUARDED_BY(mu_);
  uint64_t bytesFromHost_ KP_GUARDED_BY(mu_) = 0;

  uint64_t gen_ KP_GUARDED_BY(mu_) = 1;          // bumped when the device goes away: older handles are dead
  std::set<const SimDevice*> handles_ KP_GUARDED_BY(mu_);
  int liveOpen_ KP_GUARDED_BY(mu_) = 0;          // handles of the current generation
  bool liveExclusive_ KP_GUARDED_BY(mu_) = false;

  std::deque<XferPtr> reads_ KP_GUARDED_BY(mu_);
  std::deque<XferPtr> writes_ KP_GUARDED_BY(mu_);
  ByteQueue toHost_ KP_GUARDED_BY(mu_);     // readable by the host
  ByteQueue inTransit_ KP_GUARDED_BY(mu_);  // sent by the peer, still on the wire

  // Link timing (rate > 0): the chunk on the wire in each direction and when the link is
  // free again. While bytes keep waiting (`busy`), each chunk starts where the last one
  // ended, so a late wake-up of the link thread is caught up. After the link ran dry, a
  // fresh chunk may start up to `late` in the past: how late the thread delivered the
  // last chunk, which delayed the host's next transfer by as much.
  XferPtr txChunk_ KP_GUARDED_BY(mu_);  // the write whose chunk is on the wire
  LinkDirection tx_ KP_GUARDED_BY(mu_);
  bool rxChunk_ KP_GUARDED_BY(mu_) = false;
  LinkDirection rx_ KP_GUARDED_BY(mu_);
};

// A host handle on a port.
class SimDevice final : public Device {
 public:
  SimDevice(std::shared_ptr<PortImpl> port, std::string name, const OpenOptions& options,
            uint64_t gen)
      : port_(std::move(port)), name_(std::move(name)), options_(options), gen_(gen) {}
  ~SimDevice() override { port_->Close(this); }

  DeviceKind Kind() const override { return port_->Kind(); }
  const std::string& Name() const override { return name_; }
  const OpenOptions& options() const { return options_; }
  uint64_t gen() const { return gen_; }

  Err ReadAsync(void* buf, uint32_t len, AsyncIo& io, uint32_t* n) override {
    return port_->ReadAsync(this, buf, len, io, n);
  }
  Err WriteAsync(const void* buf, uint32_t len, AsyncIo& io, uint32_t* n) override {
    return port_->WriteAsync(this, buf, len, io, n);
  }
  Err CancelIo() override { return port_->CancelIo(this); }
  Err Read(void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs) override {
    return port_->Read(this, buf, len, n, timeoutMs);
  }
  Err Write(const void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs) override {
    return port_->Write(this, buf, len, n, timeoutMs);
  }
  Err Flush(uint32_t timeoutMs) override { return port_->Flush(this, timeoutMs); }
  Err Request(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
              uint32_t* returned) override {
    return port_->Request(this, code, in, inLen, out, outLen, returned);
  }
  Err GetCommConfig(CommConfig* cfg) override { return port_->GetCommConfig(this, cfg); }
  Err SetCommConfig(const CommConfig& cfg) override { return port_->SetCommConfig(this, cfg); }
  Err GetCommTimeouts(CommTimeouts* t) override { return port_->GetCommTimeouts(this, t); }
  Err SetCommTimeouts(const CommTimeouts& t) override { return port_->SetCommTimeouts(this, t); }
  Err Purge(uint32_t flags) override { return port_->Purge(this, flags); }
  Err ClearCommError(uint32_t* errors, CommStat* stat) override {
    return port_->ClearCommError(this, errors, stat);
  }
  Err Escape(EscapeFn fn) override { return port_->Escape(this, fn); }
  Err GetModemStatus(uint32_t* status) override { return port_->GetModemStatus(this, status); }

 private:
  std::shared_ptr<PortImpl> port_;
  std::string name_;
  OpenOptions options_;
  uint64_t gen_;
};

}  // namespace plat::sim::detail
