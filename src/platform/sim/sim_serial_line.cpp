// The serial line control of a simulated device: the line record (speed, frame, DTR and RTS
// as the host set them), time-outs, purge, error counters, escape functions and the modem
// lines. The host's line is what the peer compares with its own (OnLineChange); the
// locking rule of sim_port.cpp holds: the peer is called with `peerMu_`, never under `mu_`.
#include <cstring>

#include "platform/sim/sim_port.h"

namespace plat::sim::detail {

namespace {

// Handshake counts as raised, the same as Enable: the line record keeps a plain bool for each line
// and no flow-control state.
bool DtrFor(DtrControl c) { return c == DtrControl::Enable || c == DtrControl::Handshake; }
bool RtsFor(RtsControl c) { return c == RtsControl::Enable || c == RtsControl::Handshake; }

}  // namespace

// Overwrites whatever Escape set before, because both lines are derived afresh from line_.config.
// The caller holds mu_ and has already stored the new config.
void PortImpl::ApplyControlLinesLocked() {
  line_.dtr = DtrFor(line_.config.dcb.fDtrControl);
  line_.rts = RtsFor(line_.config.dcb.fRtsControl);
}

// Callers copy the peer and the line under mu_, release it, and only then come here. The peer thus
// sees one consistent state and can call port functions that take mu_ from inside the callback. A
// port without a peer is skipped.
void PortImpl::NotifyLine(const std::shared_ptr<SimPeer>& peer, const SerialLine& line) {
  plat::MutexLock pl(peerMu_);
  if (peer) peer->OnLineChange(*this, line);
}

Err PortImpl::GetCommConfig(SimDevice* h, CommConfig* cfg) {
  if (kind_ != DeviceKind::Serial) return Err::NotSupported;
  // The caller fills in cfg->size before the call. A record that is too small is refused before
  // anything is written to it.
  if (!cfg || cfg->size < kCommConfigSize) return Err::InvalidParameter;
  Lock lk(mu_);
  if (Err e = AliveLocked(h); e != Err::Ok) return e;
  *cfg = line_.config;
  return Err::Ok;
}

Err PortImpl::SetCommConfig(SimDevice* h, const CommConfig& cfg) {
  if (kind_ != DeviceKind::Serial) return Err::NotSupported;
  if (cfg.size < kCommConfigSize || !ValidDcb(cfg.dcb)) return Err::InvalidParameter;
  std::shared_ptr<SimPeer> peer;
  SerialLine line;
  {
    Lock lk(mu_);
    if (Err e = AliveLocked(h); e != Err::Ok) return e;
    line_.config = cfg;
    // The size is normalised: a caller that passed a larger one reads back kCommConfigSize from
    // GetCommConfig.
    line_.config.size = kCommConfigSize;
    // Comes after the config is stored and before the copy below; otherwise the peer would be told
    // the DTR and RTS of the previous config.
    ApplyControlLinesLocked();
    line = line_;
    peer = peer_;
  }
  NotifyLine(peer, line);
  return Err::Ok;
}

Err PortImpl::GetCommTimeouts(SimDevice* h, CommTimeouts* t) {
  if (kind_ != DeviceKind::Serial) return Err::NotSupported;
  if (!t) return Err::InvalidParameter;
  Lock lk(mu_);
  if (Err e = AliveLocked(h); e != Err::Ok) return e;
  *t = line_.timeouts;
  return Err::Ok;
}

Err PortImpl::SetCommTimeouts(SimDevice* h, const CommTimeouts& t) {
  if (kind_ != DeviceKind::Serial) return Err::NotSupported;
  std::shared_ptr<SimPeer> peer;
  SerialLine line;
  {
    Lock lk(mu_);
    if (Err e = AliveLocked(h); e != Err::Ok) return e;
    line_.timeouts = t;
    line = line_;
    peer = peer_;
  }
  // The peer is told even when the new time-outs equal the old ones; Escape, in contrast, compares
  // first.
  NotifyLine(peer, line);
  return Err::Ok;
}

Err PortImpl::Purge(SimDevice* h, uint32_t flags) {
  if (kind_ != DeviceKind::Serial) return Err::NotSupported;
  // One unknown bit refuses the whole call before any transfer is cancelled or any buffer emptied.
  if (flags & ~kPurgeAll) return Err::InvalidParameter;
  std::shared_ptr<SimPeer> peer;
  {
    Lock lk(mu_);
    if (Err e = AliveLocked(h); e != Err::Ok) return e;
    // The abort bits and the clear bits act independently: a purge that only clears passes false
    // for both selectors here, so it asks for no transfer to be cancelled.
    FailAllLocked(Err::Cancelled, nullptr, (flags & kPurgeRxAbort) != 0, (flags & kPurgeTxAbort) != 0);
    // Bytes still crossing the link go as well as those that have arrived; otherwise data sent
    // before the purge would turn up in a later read.
    if (flags & kPurgeRxClear) {
      toHost_.Clear();
      inTransit_.Clear();
      rxChunk_ = false;
    }
    // Written bytes live in their transfers until delivered; there is no separate output
    // buffer for TxClear to empty.
    peer = peer_;
  }
  plat::MutexLock pl(peerMu_);
  if (peer) peer->OnPurge(*this, flags);
  return Err::Ok;
}

Err PortImpl::ClearCommError(SimDevice* h, uint32_t* errors, CommStat* stat) {
  if (kind_ != DeviceKind::Serial) return Err::NotSupported;
  Lock lk(mu_);
  if (Err e = AliveLocked(h); e != Err::Ok) return e;
  // No line error is ever reported, so the mask is 0 on each call. Both outputs are optional.
  if (errors) *errors = 0;
  if (stat) {
    // Counts only bytes that have reached the host's buffer; those in inTransit_ are left out.
    stat->inQueue = static_cast<uint32_t>(toHost_.size());
    uint64_t out = 0;
    // Sums what each pending write still has to deliver: one of 100 bytes with 40 done and one of
    // 10 with none done give 70. The sum is 64 bits wide so that it cannot wrap before it is
    // capped below.
    for (const auto& x : writes_) out += x->len - x->done;
    stat->outQueue = static_cast<uint32_t>(std::min<uint64_t>(out, UINT32_MAX));
  }
  return Err::Ok;
}

Err PortImpl::Escape(SimDevice* h, EscapeFn fn) {
  if (kind_ != DeviceKind::Serial) return Err::NotSupported;
  std::shared_ptr<SimPeer> peer;
  SerialLine line;
  bool changed = false;
  {
    Lock lk(mu_);
    if (Err e = AliveLocked(h); e != Err::Ok) return e;
    SerialLine before = line_;
    switch (fn) {
      case EscapeFn::SetDtr: line_.dtr = true; break;
      case EscapeFn::ClrDtr: line_.dtr = false; break;
      case EscapeFn::SetRts: line_.rts = true; break;
      case EscapeFn::ClrRts: line_.rts = false; break;
      // These four are accepted but leave the line record alone, so the peer hears nothing of
      // them.
      case EscapeFn::SetXoff:
      case EscapeFn::SetXon:
      case EscapeFn::SetBreak:
      case EscapeFn::ClrBreak: break;
      default: return Err::InvalidParameter;
    }
    // Raising a line that is already high is no change, and the peer gets no callback for it.
    changed = line_.dtr != before.dtr || line_.rts != before.rts;
    line = line_;
    peer = peer_;
  }
  if (changed) NotifyLine(peer, line);
  return Err::Ok;
}

Err PortImpl::GetModemStatus(SimDevice* h, uint32_t* status) {
  if (kind_ != DeviceKind::Serial) return Err::NotSupported;
  if (!status) return Err::InvalidParameter;
  Lock lk(mu_);
  if (Err e = AliveLocked(h); e != Err::Ok) return e;
  *status = modem_;
  return Err::Ok;
}

}  // namespace plat::sim::detail
