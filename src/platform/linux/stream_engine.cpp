#include "platform/linux/stream_engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace plat::linux_world {

struct StreamEngine::Sync {
  plat::Mutex mu;
  std::condition_variable cv;
  bool done KP_GUARDED_BY(mu) = false;
  Err err KP_GUARDED_BY(mu) = Err::Ok;
  uint32_t n KP_GUARDED_BY(mu) = 0;
};

namespace {

using Ms = std::chrono::milliseconds;

StreamEngine::Clock::time_point After(StreamEngine::Clock::time_point t, int64_t ms) {
  // Time-outs from the line record reach 2^32 * 2^32 ms; anything past a century is "never".
  if (ms < 0 || ms > int64_t{100} * 365 * 24 * 3600 * 1000) return StreamEngine::Clock::time_point::max();
  return t + Ms(ms);
}

}  // namespace

StreamEngine::StreamEngine(StreamPort& port) : port_(port) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

StreamEngine::~StreamEngine() {
  Cancel(true, true, Err::Cancelled);
  {
    plat::MutexLock g(mu_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void StreamEngine::Wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  // A full counter already wakes the thread; nothing else can go wrong here.
  [[maybe_unused]] ssize_t k = ::write(wakeFd_, &one, sizeof one);
}

void StreamEngine::Start(Op& op, Clock::time_point now) {
  op.started = true;
  // The line's time-outs run from the start of the transfer, the caller's wait from its call.
  if (op.write) {
    op.hardDeadline = std::min(op.hardDeadline, After(now, op.totalMs));
  } else {
    op.policyDeadline = After(now, op.policy.totalMs);
  }
}

void StreamEngine::Submit(OpPtr op) {
  op->hardDeadline = After(Clock::now(), op->waitMs);
  std::vector<Finished> now;
  {
    plat::MutexLock g(mu_);
    if (stop_) {
      now.push_back({op, Err::Cancelled, 0});
      ++delivering_;
    } else if (op->len == 0 && !op->write) {
      now.push_back({op, Err::Ok, 0});
      ++delivering_;
    } else if (!op->write && op->policy.end == ReadEnd::Immediate && !reads_.empty()) {
      // Earlier reads are waiting for the bytes: there is nothing for a quick look.
      now.push_back({op, Err::Ok, 0});
      ++delivering_;
    } else {
      (op->write ? writes_ : reads_).push_back(op);
    }
  }
  if (!now.empty()) {
    Deliver(now);
    return;
  }
  Wake();
}

void StreamEngine::Deliver(std::vector<Finished>& done) {
  for (Finished& f : done) {
    if (f.op->io) {
      f.op->io->Complete(f.err, f.n);
    } else if (f.op->sync) {
      // Notified under its lock: the waiter owns the record and may destroy it as soon
      // as it sees the result.
      Sync* s = f.op->sync;
      plat::MutexLock g(s->mu);
      s->done = true;
      s->err = f.err;
      s->n = f.n;
      s->cv.notify_all();
    }
  }
  {
    plat::MutexLock g(mu_);
    delivering_ -= static_cast<int>(done.size());
  }
  doneCv_.notify_all();
  done.clear();
}

void StreamEngine::ReadAsync(uint8_t* buf, uint32_t len, const ReadPolicy& policy, AsyncIo& io) {
  auto op = std::make_shared<Op>();
  op->rbuf = buf;
  op->len = len;
  op->policy = policy;
  op->io = &io;
  io.Begin();
  Submit(std::move(op));
}

void StreamEngine::WriteAsync(const uint8_t* buf, uint32_t len, int64_t totalMs, AsyncIo& io) {
  auto op = std::make_shared<Op>();
  op->write = true;
  op->wbuf = buf;
  op->len = len;
  op->totalMs = totalMs;
  op->io = &io;
  io.Begin();
  Submit(std::move(op));
}

Err StreamEngine::Read(uint8_t* buf, uint32_t len, const ReadPolicy& policy, uint32_t waitMs, uint32_t* n) {
  auto op = std::make_shared<Op>();
  op->rbuf = buf;
  op->len = len;
  op->policy = policy;
  op->waitMs = waitMs == kInfinite ? -1 : static_cast<int64_t>(waitMs);
  return SubmitAndWait(std::move(op), n);
}

Err StreamEngine::Write(const uint8_t* buf, uint32_t len, int64_t totalMs, uint32_t waitMs, uint32_t* n) {
  auto op = std::make_shared<Op>();
  op->write = true;
  op->wbuf = buf;
  op->len = len;
  op->totalMs = totalMs;
  op->waitMs = waitMs == kInfinite ? -1 : static_cast<int64_t>(waitMs);
  return SubmitAndWait(std::move(op), n);
}

// A blocking transfer: queued, and reported back to this caller's own Sync.
Err StreamEngine::SubmitAndWait(OpPtr op, uint32_t* n) {
  Sync s;
  op->sync = &s;
  Submit(std::move(op));
  plat::MutexLock lk(s.mu);
  s.cv.wait(lk.native(), [&] {
    s.mu.AssertHeld();
    return s.done;
  });
  if (n) *n = s.n;
  return s.err;
}

Err StreamEngine::Drain(uint32_t waitMs) {
  uint32_t n = 0;
  return Write(nullptr, 0, -1, waitMs, &n);
}

void StreamEngine::Cancel(bool reads, bool writes, Err why) {
  plat::MutexLock lk(mu_);
  std::vector<OpPtr> marked;
  auto mark = [&](std::deque<OpPtr>& q) {
    for (const OpPtr& op : q) {
      if (!op->marked) {
        op->marked = true;
        op->markErr = why;
      }
      marked.push_back(op);
    }
  };
  if (reads) mark(reads_);
  if (writes) mark(writes_);
  if (marked.empty()) {
    doneCv_.wait(lk.native(), [&] {
      mu_.AssertHeld();  // condition checks run with the lock held
      return delivering_ == 0;
    });
    return;
  }
  lk.Unlock();
  Wake();
  lk.Lock();
  auto queued = [&](const OpPtr& op) {
    mu_.AssertHeld();  // used in the condition check below
    return std::find(reads_.begin(), reads_.end(), op) != reads_.end() ||
           std::find(writes_.begin(), writes_.end(), op) != writes_.end();
  };
  doneCv_.wait(lk.native(), [&] {
    mu_.AssertHeld();
    return delivering_ == 0 && std::none_of(marked.begin(), marked.end(), queued);
  });
}

uint64_t StreamEngine::QueuedWriteBytes() {
  plat::MutexLock g(mu_);
  uint64_t n = 0;
  for (const OpPtr& op : writes_) n += op->len - op->done;
  return n;
}

// ---- the engine thread ----------------------------------------------------------------
//
// Each turn: end what was cancelled or timed out while waiting, make one attempt at the
// device for the front read and the front write, end those that are done, and when
// nothing moved, sleep until the device is ready, a deadline, a new transfer or a cancel.

void StreamEngine::Run() {
  plat::MutexLock lk(mu_);
  std::vector<Finished> done;
  bool hangup = false;  // the descriptor reports an error or hang-up: retry on the timer
  for (;;) {
    Clock::time_point now = Clock::now();
    EndMarked(now, &done);
    if (!done.empty()) {
      lk.Unlock();
      Deliver(done);
      lk.Lock();
      continue;
    }
    if (stop_ && reads_.empty() && writes_.empty()) break;

    Turn turn;
    turn.r = reads_.empty() ? nullptr : reads_.front();
    turn.w = writes_.empty() ? nullptr : writes_.front();
    if (turn.r && !turn.r->started) Start(*turn.r, now);
    if (turn.w && !turn.w->started) Start(*turn.w, now);
    lk.Unlock();
    {
      plat::MutexLock pl(attemptMu_);
      if (turn.r) AttemptRead(turn);
      if (turn.w) AttemptWrite(turn);
    }
    if (turn.progress) hangup = false;

    lk.Lock();
    now = Clock::now();
    if (turn.r && !turn.r->marked) EndReadIfDone(turn, now, &done);
    if (turn.w && !turn.w->marked) EndWriteIfDone(*turn.w, now, &done);
    if (!done.empty() || turn.progress) continue;
    const Wait wait = PlanWait(turn, now, hangup);
    lk.Unlock();
    Sleep(wait, &hangup);
    lk.Lock();
  }
}

// Transfers marked for cancel end first, wherever they stand in the queues, and so do
// waiting ones whose caller has stopped waiting.
void StreamEngine::EndMarked(Clock::time_point now, std::vector<Finished>* done) {
  for (auto* q : {&reads_, &writes_}) {
    for (auto it = q->begin(); it != q->end();) {
      Op& op = **it;
      if (!op.marked && !op.started && now >= op.hardDeadline) {
        op.marked = true;
        op.markErr = Err::Timeout;
      }
      if (!op.marked) {
        ++it;
        continue;
      }
      const uint32_t n = op.write ? SentBytes(op) : op.done;
      if (op.write) DropUnsentOf(op);
      done->push_back({*it, op.markErr, n});
      ++delivering_;
      it = q->erase(it);
    }
  }
}

// One attempt at reading (with the port lock held).
void StreamEngine::AttemptRead(Turn& turn) {
  Op& r = *turn.r;
  Step s = port_.TryRead(r.rbuf + r.done, r.len - r.done);
  r.attempted = true;
  if (s.err != Err::Ok) {
    r.err = s.err;
  } else if (s.n > 0) {
    r.done += static_cast<uint32_t>(s.n);
    turn.progress = true;
  } else {
    turn.wantIn = true;
  }
}

// One attempt at writing (with the port lock held); a write is over only when its bytes
// have left the host, so a written one keeps the timer going while the device drains.
void StreamEngine::AttemptWrite(Turn& turn) {
  Op& w = *turn.w;
  if (w.done < w.len) {
    if (!port_.MayWrite()) {
      turn.timer = true;
    } else {
      Step s = port_.TryWrite(w.wbuf + w.done, w.len - w.done);
      if (s.err != Err::Ok) {
        w.err = s.err;
      } else if (s.n > 0) {
        w.done += static_cast<uint32_t>(s.n);
        w.accepted = true;
        turn.progress = true;
      } else {
        turn.wantOut = true;
      }
    }
  }
  w.unsent = port_.Unsent();
  if (w.done == w.len && w.unsent > 0) turn.timer = true;
}

// How the front read ends now, if it does: a failure, enough bytes for its rule, a line
// time-out (Ok with what it has), or the caller's time-out.
std::optional<Err> StreamEngine::ReadOutcome(const Op& r, Clock::time_point now) {
  if (r.err != Err::Ok) return r.err;
  const bool complete = r.done == r.len;
  const bool anyIsEnough = r.policy.end == ReadEnd::Any && r.done > 0;
  const bool lookedOnce = r.policy.end == ReadEnd::Immediate && r.attempted;
  const bool lineTimeOut = now >= r.policyDeadline || (r.done > 0 && now >= r.intervalDeadline);
  if (complete || anyIsEnough || lookedOnce || lineTimeOut) return Err::Ok;
  if (now >= r.hardDeadline) return Err::Timeout;
  return std::nullopt;
}

// How the front write ends now, if it does.
std::optional<Err> StreamEngine::WriteOutcome(const Op& w, Clock::time_point now) {
  if (w.err != Err::Ok) return w.err;
  if (w.done == w.len && w.unsent == 0) return Err::Ok;
  if (now >= w.hardDeadline) return Err::Timeout;
  return std::nullopt;
}

void StreamEngine::EndReadIfDone(Turn& turn, Clock::time_point now, std::vector<Finished>* done) {
  Op& r = *turn.r;
  if (turn.progress && r.done > 0) r.intervalDeadline = After(now, r.policy.intervalMs);
  std::optional<Err> e = ReadOutcome(r, now);
  if (!e) return;
  reads_.erase(std::find(reads_.begin(), reads_.end(), turn.r));
  done->push_back({turn.r, *e, r.done});
  ++delivering_;
}

void StreamEngine::EndWriteIfDone(Op& w, Clock::time_point now, std::vector<Finished>* done) {
  std::optional<Err> e = WriteOutcome(w, now);
  if (!e) return;
  if (*e != Err::Ok) DropUnsentOf(w);
  auto it = std::find_if(writes_.begin(), writes_.end(), [&](const OpPtr& p) { return p.get() == &w; });
  done->push_back({*it, *e, SentBytes(w)});
  ++delivering_;
  writes_.erase(it);
}

// Bytes of a write that have left the host.
uint32_t StreamEngine::SentBytes(const Op& w) {
  return static_cast<uint32_t>(w.done - std::min<size_t>(w.done, w.unsent));
}

// A write that ends early must not leave bytes in the device to go out later.
void StreamEngine::DropUnsentOf(const Op& w) {
  if (!w.accepted || w.unsent == 0) return;
  plat::MutexLock pl(attemptMu_);
  port_.DropUnsent();
}

// Nothing moved: what to sleep on. Until the device is ready, the earliest deadline, the
// retry period of a device without a descriptor, or a wake (new transfer, cancel).
StreamEngine::Wait StreamEngine::PlanWait(const Turn& turn, Clock::time_point now, bool hangup) {
  Clock::time_point until = Clock::time_point::max();
  if (const Op* r = turn.r.get())
    until = std::min({until, r->policyDeadline, r->hardDeadline, r->done > 0 ? r->intervalDeadline : until});
  for (auto* q : {&reads_, &writes_}) {
    for (const OpPtr& op : *q) until = std::min(until, op->hardDeadline);
  }
  Wait w;
  const int fd = port_.PollFd();
  const bool pollDevice = fd >= 0 && !hangup && (turn.wantIn || turn.wantOut);
  const bool timer = turn.timer || (!pollDevice && (turn.wantIn || turn.wantOut));
  if (until != Clock::time_point::max()) {
    auto left = std::chrono::ceil<Ms>(until - now).count();
    w.timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
  }
  if (timer) {
    int retry = static_cast<int>(port_.RetryMs());
    w.timeoutMs = w.timeoutMs < 0 ? retry : std::min(w.timeoutMs, retry);
  }
  if (pollDevice) {
    w.fd = fd;
    w.events = static_cast<short>((turn.wantIn ? POLLIN : 0) | (turn.wantOut ? POLLOUT : 0));
  }
  return w;
}

// Sleeps as planned (without mu_); notes a device that reports an error or hang-up.
void StreamEngine::Sleep(const Wait& w, bool* hangup) {
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {w.fd, w.events, 0}};
  const nfds_t nfds = w.fd >= 0 ? 2 : 1;
  int k = ::poll(fds, nfds, w.timeoutMs);
  if (k > 0 && nfds == 2 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) *hangup = true;
  if (k > 0 && (fds[0].revents & POLLIN)) {
    uint64_t v;
    [[maybe_unused]] ssize_t rd = ::read(wakeFd_, &v, sizeof v);
  }
}

}  // namespace plat::linux_world
