// One I/O thread per byte-stream device (serial, parallel, lp file) that runs the
// device's reads and writes: the front read and the front write make progress side by
// side, as a reader and a writer thread of the port code expect, and every transfer ends
// on the engine thread (completion, time-out, cancel), so a buffer is never touched after
// its transfer has been reported finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/device.h"
#include "platform/mutex.h"

namespace plat::linux_world {

// What one attempt at the device gave.
struct Step {
  Err err = Err::Ok;        // a failure ends the transfer
  size_t n = 0;             // bytes moved
  bool wouldBlock = false;  // nothing moved; try again when the device is ready
};

// The device below the engine. TryRead and TryWrite never wait long: at most a short
// slice the device needs (a parallel write handshake), so that cancel stays prompt.
class StreamPort {
 public:
  virtual ~StreamPort() = default;
  virtual Step TryRead(uint8_t* buf, size_t len) = 0;
  virtual Step TryWrite(const uint8_t* buf, size_t len) = 0;
  // Bytes accepted by TryWrite that have not left the host yet.
  virtual size_t Unsent() { return 0; }
  // A transfer ended early (time-out, cancel) with bytes still queued in the device:
  // they must not go out after the caller was told they did not.
  virtual void DropUnsent() {}
  // False holds output back (flow control the kernel does not do).
  virtual bool MayWrite() { return true; }
  // A descriptor poll() can wait on for readiness, or -1: the engine retries on a timer.
  virtual int PollFd() { return -1; }
  // Retry period while waiting without a descriptor, for a drain or for MayWrite.
  virtual uint32_t RetryMs() { return 5; }
};

// When a read ends: as soon as a byte is there, when all are, or after one look.
using ReadEnd = SerialReadRule::End;

struct ReadPolicy {
  ReadEnd end = ReadEnd::Any;
  int64_t totalMs = -1;     // the read ends (Ok, with what it has) this long after its start
  int64_t intervalMs = -1;  // ... or this long after a byte, once one has come
};

class StreamEngine {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StreamEngine(StreamPort& port);
  ~StreamEngine();  // cancels what is queued, then stops the thread
  StreamEngine(const StreamEngine&) = delete;
  StreamEngine& operator=(const StreamEngine&) = delete;

  // Asynchronous: always Pending; `io` completes on the engine thread.
  void ReadAsync(uint8_t* buf, uint32_t len, const ReadPolicy& policy, AsyncIo& io);
  // `totalMs` < 0: no time limit. The write completes when its bytes have left the host.
  void WriteAsync(const uint8_t* buf, uint32_t len, int64_t totalMs, AsyncIo& io);

  // Blocking. `waitMs` (kInfinite: none) ends the transfer with Timeout and what it moved.
  Err Read(uint8_t* buf, uint32_t len, const ReadPolicy& policy, uint32_t waitMs, uint32_t* n);
  Err Write(const uint8_t* buf, uint32_t len, int64_t totalMs, uint32_t waitMs, uint32_t* n);
  // Waits until every queued write has finished and the device has sent everything, or
  // `waitMs` (kInfinite: no limit) has passed (Timeout; nothing is dropped).
  Err Drain(uint32_t waitMs);

  // Ends queued transfers with `why` (and their bytes so far); returns once they have
  // been reported. Not to be called from a completion.
  void Cancel(bool reads, bool writes, Err why = Err::Cancelled);

  // Bytes queued for writing that the device has not accepted yet.
  uint64_t QueuedWriteBytes();

  // Held by the engine around each attempt at the device; a request that must not run
  // in the middle of a transfer step takes it too.
  plat::Mutex& AttemptLock() KP_RETURN_CAPABILITY(attemptMu_) { return attemptMu_; }

 private:
  struct Sync;
  struct Op {
    bool write = false;
    uint8_t* rbuf = nullptr;
    const uint8_t* wbuf = nullptr;
    uint32_t len = 0;
    uint32_t done = 0;
    ReadPolicy policy;
    bool started = false;
    bool attempted = false;
    bool accepted = false;  // some bytes went into the device (for DropUnsent)
    Clock::time_point policyDeadline = Clock::time_point::max();
    Clock::time_point intervalDeadline = Clock::time_point::max();
    Clock::time_point hardDeadline = Clock::time_point::max();
    int64_t totalMs = -1;
    int64_t waitMs = -1;
    size_t unsent = 0;
    Err err = Err::Ok;
    bool marked = false;  // cancel asked: finish with `markErr`
    Err markErr = Err::Cancelled;
    AsyncIo* io = nullptr;
    Sync* sync = nullptr;
  };
  using OpPtr = std::shared_ptr<Op>;
  struct Finished {
    OpPtr op;
    Err err;
    uint32_t n;
  };

  // What one turn of the engine thread found: the front read and write, and what the
  // thread waits for when nothing moved.
  struct Turn {
    OpPtr r, w;
    bool progress = false;
    bool wantIn = false, wantOut = false;  // the device would block: poll for it
    bool timer = false;                    // no descriptor to wait on: retry on a timer
  };

  void Submit(OpPtr op) KP_EXCLUDES(mu_);
  Err SubmitAndWait(OpPtr op, uint32_t* n) KP_EXCLUDES(mu_);
  void Run() KP_EXCLUDES(mu_);
  void Wake();
  void Deliver(std::vector<Finished>& done) KP_EXCLUDES(mu_);
  static void Start(Op& op, Clock::time_point now);
  // The steps of Run. mu_ is held except in the attempts (attemptMu_ held) and the wait.
  void EndMarked(Clock::time_point now, std::vector<Finished>* done) KP_REQUIRES(mu_);
  void AttemptRead(Turn& turn) KP_REQUIRES(attemptMu_);
  void AttemptWrite(Turn& turn) KP_REQUIRES(attemptMu_);
  static std::optional<Err> ReadOutcome(const Op& r, Clock::time_point now);
  static std::optional<Err> WriteOutcome(const Op& w, Clock::time_point now);
  void EndReadIfDone(Turn& turn, Clock::time_point now, std::vector<Finished>* done) KP_REQUIRES(mu_);
  void EndWriteIfDone(Op& w, Clock::time_point now, std::vector<Finished>* done) KP_REQUIRES(mu_);
  static uint32_t SentBytes(const Op& w);
  void DropUnsentOf(const Op& w);
  // The sleep when nothing moved: planned with mu_ held, slept without it.
  struct Wait {
    int timeoutMs = -1;
    int fd = -1;
    short events = 0;
  };
  Wait PlanWait(const Turn& turn, Clock::time_point now, bool hangup) KP_REQUIRES(mu_);
  void Sleep(const Wait& w, bool* hangup) KP_EXCLUDES(mu_);

  StreamPort& port_;
  plat::Mutex mu_;  // the queues and the counts below; an Op's fields belong to the
                    // engine thread once queued, and to its caller before and after
  std::condition_variable doneCv_;
  std::deque<OpPtr> reads_ KP_GUARDED_BY(mu_);
  std::deque<OpPtr> writes_ KP_GUARDED_BY(mu_);
  int delivering_ KP_GUARDED_BY(mu_) = 0;
  bool stop_ KP_GUARDED_BY(mu_) = false;
  // Around each attempt at the device (AttemptLock): what the device keeps between attempts
  // (a decoder's state, a parallel port's mode) is guarded by it.
  plat::Mutex attemptMu_;
  int wakeFd_ = -1;
  std::thread thread_;
};

// The transfer calls of a Device carried out by a StreamEngine, shared by the serial,
// parallel and lp-file devices. A device says when its reads end and how long its writes
// may take; it starts the engine once its own state is ready and stops it first thing in
// its destructor, before what the engine thread uses goes.
class StreamDevice : public Device, protected StreamPort {
 public:
  const std::string& Name() const override { return name_; }

  Err ReadAsync(void* buf, uint32_t len, AsyncIo& io, uint32_t* n) override {
    if (n) *n = 0;
    if (!options_.overlapped || (!buf && len)) return Err::InvalidParameter;
    engine_->ReadAsync(static_cast<uint8_t*>(buf), len, ReadPolicyFor(len), io);
    return Err::Pending;
  }
  Err WriteAsync(const void* buf, uint32_t len, AsyncIo& io, uint32_t* n) override {
    if (n) *n = 0;
    if (!options_.overlapped || (!buf && len)) return Err::InvalidParameter;
    engine_->WriteAsync(static_cast<const uint8_t*>(buf), len, WriteLimitFor(len), io);
    return Err::Pending;
  }
  Err CancelIo() override {
    engine_->Cancel(true, true);
    return Err::Ok;
  }
  Err Read(void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs) override {
    if (n) *n = 0;
    if (!buf && len) return Err::InvalidParameter;
    if (len == 0) return Err::Ok;
    uint32_t got = 0;
    Err e = engine_->Read(static_cast<uint8_t*>(buf), len, ReadPolicyFor(len), timeoutMs, &got);
    if (n) *n = got;
    // A blocking read that ends without a byte has timed out, whichever limit ended it.
    return e == Err::Ok && got == 0 ? Err::Timeout : e;
  }
  Err Write(const void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs) override {
    if (n) *n = 0;
    if (!buf && len) return Err::InvalidParameter;
    if (len == 0) return Err::Ok;
    return engine_->Write(static_cast<const uint8_t*>(buf), len, WriteLimitFor(len), timeoutMs, n);
  }
  Err Flush(uint32_t timeoutMs) override { return engine_->Drain(timeoutMs); }

 protected:
  StreamDevice(std::string name, const OpenOptions& options) : name_(std::move(name)), options_(options) {}

  void StartEngine() { engine_ = std::make_unique<StreamEngine>(static_cast<StreamPort&>(*this)); }
  void StopEngine() { engine_.reset(); }  // ends every transfer
  StreamEngine& engine() { return *engine_; }

  // When a read of `len` bytes ends (default: as soon as a byte is there) and the total
  // time-out of a write of `len` bytes (default -1: none).
  virtual ReadPolicy ReadPolicyFor(uint32_t len) { (void)len; return {}; }
  virtual int64_t WriteLimitFor(uint32_t len) { (void)len; return -1; }

 private:
  std::string name_;
  OpenOptions options_;
  std::unique_ptr<StreamEngine> engine_;
};

}  // namespace plat::linux_world
