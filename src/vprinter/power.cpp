// Power and restarts: the host's resets (initialise, or restart after a firmware
// download), restarts now and later, coming back, the boot that applies settings which
// wait for a restart, and switching the power off and on.
#include "vprinter/printer_core.h"

namespace vprinter {

using namespace proto;

namespace {

SerialSettings LineFromSettings(const Settings& st, const SerialSettings& fallback) {
  SerialSettings l = fallback;
  l.baud = st.Baud();
  if (!st.Frame(&l.byteSize, &l.parity, &l.stopBits)) return fallback;
  l.xonXoff = st.XonXoff();
  return l;
}

}  // namespace

void PrinterCore::HostReset(Session& s, uint32_t leadMs) {
  if (s.mode == Mode::FirmwareDownload || signal_ != Signal::None) {
    RestartLater(leadMs, "reset by the host");
    return;
  }
  SoftInit(s);
}

void PrinterCore::SoftInit(Session& s) {
  if (s.mode == Mode::Panel) LeavePanel(s);
  s.mode = Mode::Command;
  s.rx.file = Reception::File::None;
  s.rx.buf.clear();
  s.rx.image.reset();
  ResetParser(s);
  EndPrintRun(s);
  s.cmd.longTestUntil = 0;
  s.cmd.heldAnswer.reset();
  Note(s, "initialised");
}

void PrinterCore::RestartLater(uint32_t delayMs, const char* why) {
  uint64_t ep = epoch_;
  Schedule(delayMs, [this, ep, why] {
    mu_.AssertHeld();  // timer callbacks run with mu_ held
    if (epoch_ == ep) RestartLocked(why);
  });
}

void PrinterCore::RestartLocked(const char* why) {
  if (!power_ || away_) return;
  away_ = true;
  EndPaperJobLocked();  // what is printed goes out before the printer forgets its job
  ++epoch_;
  ++counters_.restarts;
  for (Session& s : sessions_)
    if (s.port) Note(s, std::string("restarting: ") + why);
  BootLocked();
  for (Session& s : sessions_) {
    if (!s.port) continue;
    s.port->ClearToHost();
    s.port->SetPresent(false);
    ApplyModem(s);
  }
  ApplyStall();  // a stall of the download fault ends with the session
  comebackScheduled_ = fault_.kind != FaultKind::NeverBack;
  if (comebackScheduled_) {
    uint64_t ep = epoch_;
    Schedule(restartMs_, [this, ep] { mu_.AssertHeld(); ComeBack(ep); });
  }
}

void PrinterCore::ComeBack(uint64_t epoch) {
  if (epoch_ != epoch || !away_ || !power_) return;
  away_ = false;
  comebackScheduled_ = false;
  bootMs_ = NowMs();
  for (Session& s : sessions_) {
    if (!s.port) continue;
    if (!s.disconnected) s.port->SetPresent(true);
    ApplyRate(s);
    ApplyModem(s);
    Note(s, "back after restart");
  }
}

void PrinterCore::BootLocked() {
  const auto& now = settings_.Values();
  auto changed = [&](const char* name) {
    mu_.AssertHeld();  // called from BootLocked only
    auto a = now.find(name);
    auto b = bootSettings_.find(name);
    return a != now.end() && (b == bootSettings_.end() || a->second != b->second);
  };
  if (changed("baud") || changed("frame") || changed("handshake")) ownLine_ = LineFromSettings(settings_, ownLine_);
  if (changed("pins")) pins_ = settings_.Get("pins") == "24" ? 24 : 9;
  bootSettings_ = now;
  if (!pendingVersion_.empty()) {
    firmwareVersion_ = pendingVersion_;
    pendingVersion_.clear();
  }
  signal_ = Signal::None;
  lptDownload_ = false;
  lptRejected_ = false;
  lptImage_.reset();
  ++lptEpoch_;
  pendingPins_ = 0;
  bootMs_ = NowMs();
  for (Session& s : sessions_) ResetSession(s);
}

void PrinterCore::ResetSession(Session& s) {
  Session fresh;
  fresh.t = s.t;
  fresh.port = s.port;
  fresh.boundBy = s.boundBy;
  fresh.open = s.open;
  fresh.disconnected = s.disconnected;
  fresh.serial.hostLine = s.serial.hostLine;
  fresh.serial.hostLineKnown = s.serial.hostLineKnown;
  fresh.serial.dtr = s.serial.dtr;
  fresh.serial.line = ownLine_;
  s = std::move(fresh);
  ApplyRate(s);
}

void PrinterCore::PowerOffLocked() {
  if (!power_) return;
  EndPaperJobLocked();
  power_ = false;
  away_ = false;
  comebackScheduled_ = false;
  ++epoch_;
  signal_ = Signal::None;
  lptDownload_ = false;
  for (Session& s : sessions_) {
    ResetSession(s);
    if (!s.port) continue;
    Note(s, "power off");
    s.port->ClearToHost();
    if (s.t == Transport::Usb) s.port->SetPresent(false);  // a USB printer leaves the bus
    ApplyModem(s);
  }
  ApplyStall();
}

void PrinterCore::PowerOnLocked() {
  if (power_) return;
  power_ = true;
  away_ = false;
  ++epoch_;
  BootLocked();
  for (Session& s : sessions_) {
    if (!s.port) continue;
    if (!s.disconnected) s.port->SetPresent(true);
    ApplyModem(s);
    Note(s, "power on");
  }
  ApplyStall();
}

// The printer's own serial line, set from outside (a test or the pty program).
void PrinterCore::SetSerialLineLocked(const SerialSettings& l) {
  ownLine_ = l;
  std::string err;
  bool restart = false;
  settings_.Apply({{"baud", std::to_string(l.baud)},
                   {"frame", FrameText(l.byteSize, l.parity, l.stopBits)},
                   {"handshake", l.xonXoff ? "xon/xoff" : "none"}},
                  false, &restart, &err);
  for (const char* k : {"baud", "frame", "handshake"}) bootSettings_[k] = settings_.Get(k);
  Session& s = S(Transport::Serial);
  if (s.mode == Mode::Command) SetSessionLine(s, l);
}

}  // namespace vprinter
