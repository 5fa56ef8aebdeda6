// The core of the virtual printer: construction, the clock and its timers, the wiring to
// the simulated ports (rates, stalls, modem lines), everything the printer sends (the
// traffic record, serial flow control, the answer faults), fault changes and the status
// formats of each cable.
#include "vprinter/printer_core.h"

#include <algorithm>
#include <cstring>

namespace vprinter {

using namespace proto;

namespace {

// A pin count other than 24 becomes 9, the same rule the constructor and DefaultEds apply, so
// settings, pins_ and the settings block agree from the start.
Settings::Boot BootDefaults(const PrinterConfig& cfg) {
  Settings::Boot b;
  b.model = cfg.model;
  b.pins = cfg.pins == 24 ? 24 : 9;
  b.baud = cfg.serialLine.baud;
  b.frame = FrameText(cfg.serialLine.byteSize, cfg.serialLine.parity, cfg.serialLine.stopBits);
  b.xonXoff = cfg.serialLine.xonXoff;
  b.ip = cfg.ip;
  return b;
}

}  // namespace

// ---- construction and time ---------------------------------------------------------------

PrinterCore::PrinterCore(const PrinterConfig& cfg)
    : cfg_(cfg),
      clock_(std::make_unique<plat::ScaledClock>(1.0)),
      settings_(BootDefaults(cfg)),
      testTimeMs_(cfg.testTimeMs),
      restartMs_(cfg.restartMs) {
  pins_ = cfg.pins == 24 ? 24 : 9;
  firmwareVersion_ = cfg.firmwareVersion;
  ownLine_ = cfg.serialLine;
  mac_ = DefaultMac();
  // Must come before the interpreter is made: PaperLocked reads the page length and paper width
  // out of eds_, and pins_ above as well.
  eds_ = DefaultEds();
  {
    Lock lk(mu_);
    escp_ = std::make_unique<EscpInterpreter>(PaperLocked());
    escp_->SetSink([this](const PageImage& page, const SheetInfo& info) {
      mu_.AssertHeld();  // the interpreter runs under the printer's lock
      SheetOut(page, info);
    });
  }
  test4_[kTest4Short] = 0x1234;
  // BootLocked compares the settings with this copy, so the first restart applies only what
  // changed after construction.
  bootSettings_ = settings_.Values();
  for (size_t i = 0; i < 4; ++i) {
    // A session's index is the numeric value of its Transport; S() and peers_ rely on the same
    // order.
    sessions_[i].t = static_cast<Transport>(i);
    sessions_[i].serial.line = ownLine_;
  }
}

// stop_ is set under the lock so that TimerLoop cannot miss it between its test and its wait.
// After Stop() the thread handle has been moved out, and there is nothing left to join.
PrinterCore::~PrinterCore() {
  {
    Lock lk(mu_);
    stop_ = true;
  }
  timerCv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

uint64_t PrinterCore::NowMs() {
  // The sum is signed because the offset is negative when the adopted clock reads less than the
  // core's own.
  return static_cast<uint64_t>(static_cast<int64_t>(clock_->NowMs()) + clockOffset_);
}

// Takes over the time and speed of the given clock but keeps no reference to it: a private
// ScaledClock runs on at the same scale, and the offset makes both read the same at this moment.
void PrinterCore::SetClock(plat::Clock& clock) {
  Lock lk(mu_);
  uint64_t before = NowMs();
  // TimerLoop divides by scale_, so a scale of zero or less falls back to 1.0.
  scale_ = clock.Scale() > 0 ? clock.Scale() : 1.0;
  clock_ = std::make_unique<plat::ScaledClock>(scale_);
  clockOffset_ = static_cast<int64_t>(clock.NowMs()) - static_cast<int64_t>(clock_->NowMs());
  // Timers already set keep their distance from now.
  int64_t shift = static_cast<int64_t>(NowMs()) - static_cast<int64_t>(before);
  // Map keys cannot be changed in place, so the queue is rebuilt. Example: now was 5000 with a
  // task due at 5200; the new clock reads 100, the shift is -4900, and the task falls due at 300,
  // still 200 ahead.
  if (shift != 0 && !tasks_.empty()) {
    std::multimap<uint64_t, std::function<void()>> moved;
    for (auto& [due, fn] : tasks_) moved.emplace(static_cast<uint64_t>(static_cast<int64_t>(due) + shift), std::move(fn));
    tasks_.swap(moved);
  }
  timerCv_.notify_all();
}

void PrinterCore::Stop() {
  std::thread timer;
  {
    Lock lk(mu_);
    stop_ = true;
    tasks_.clear();
    // The handle is moved out here and joined after the lock is released. TimerLoop needs mu_ to
    // see stop_, so joining with the lock held would deadlock; for the same reason a timer
    // callback must not call Stop.
    timer = std::move(timer_);
    for (Session& s : sessions_) {
      s.port = nullptr;
      s.boundBy = nullptr;
    }
  }
  timerCv_.notify_all();
  // A step running now (a restart taking the devices away) ends before the world goes.
  if (timer.joinable()) timer.join();
}

void PrinterCore::Schedule(uint32_t delayMs, std::function<void()> fn) {
  if (stop_) return;  // stopped with its world: nothing is timed any more
  // Tasks with the same due time run in the order they were scheduled, since a multimap keeps
  // equal keys in insertion order.
  tasks_.emplace(NowMs() + delayMs, std::move(fn));
  // The first task starts the thread, which then blocks on mu_ until the caller lets go of it. The
  // notify below makes a sleeping loop look again, in case the new task is due before the one it
  // waits for.
  if (!timer_.joinable()) timer_ = std::thread([this] { TimerLoop(); });
  timerCv_.notify_all();
}

void PrinterCore::TimerLoop() {
  Lock lk(mu_);
  while (!stop_) {
    if (tasks_.empty()) {
      timerCv_.wait(lk.native());
      continue;
    }
    auto it = tasks_.begin();
    uint64_t now = NowMs();
    if (it->first <= now) {
      // The task leaves the queue before it runs, so a callback may schedule itself again, as
      // PaperIdleCheck does. It runs with mu_ held and must not take the lock itself.
      std::function<void()> fn = std::move(it->second);
      tasks_.erase(it);
      fn();
      continue;
    }
    // Clock milliseconds become real ones: at scale 10, a task due in 1000 clock ms waits 100 real
    // ms. Waking early does no harm, because the loop reads the clock and the head of the queue
    // again.
    double realMs = static_cast<double>(it->first - now) / scale_;
    timerCv_.wait_for(lk.native(), std::chrono::duration<double, std::milli>(realMs));
  }
}

// ---- wiring ------------------------------------------------------------------------------

std::shared_ptr<plat::sim::SimPeer> PrinterCore::PeerFor(
    Transport t, const std::function<std::shared_ptr<plat::sim::SimPeer>()>& make) {
  Lock lk(mu_);
  // The core holds peers weakly: callers share one while somebody owns it, and after the last
  // owner is gone the next call makes another. make runs under mu_, so it must not call anything
  // that locks it.
  auto p = peers_[static_cast<size_t>(t)].lock();
  if (!p) {
    p = make();
    peers_[static_cast<size_t>(t)] = p;
  }
  return p;
}

std::shared_ptr<plat::sim::SimRegisterPeer> PrinterCore::RegisterPeerFor(
    const std::function<std::shared_ptr<plat::sim::SimRegisterPeer>()>& make) {
  Lock lk(mu_);
  auto p = regPeer_.lock();
  if (!p) {
    p = make();
    regPeer_ = p;
  }
  return p;
}

void PrinterCore::Unbind(Transport t, const void* peer) {
  Lock lk(mu_);
  Session& s = S(t);
  // Only the peer that made the current binding may undo it; an older peer that goes late leaves
  // its successor's port alone.
  if (s.boundBy == peer) {
    s.port = nullptr;
    s.boundBy = nullptr;
  }
}

void PrinterCore::BindPort(Transport t, plat::sim::SimPort* port) {
  Lock lk(mu_);
  Session& s = S(t);
  s.port = port;
  s.boundBy = peers_[static_cast<size_t>(t)].lock().get();
  if (!port) return;
  if (t == Transport::Serial) {
    // The port's line is read at binding, so LinePasses can compare both ends and DSR can follow
    // DTR before the host reports a line change.
    s.serial.hostLine = port->HostLine();
    s.serial.hostLineKnown = true;
    s.serial.dtr = s.serial.hostLine.dtr;
  }
  ApplyRate(s);
  ApplyModem(s);
  ApplyStall();
  bool present = Up() && !s.disconnected && (power_ || t != Transport::Usb);
  if (port->Present() != present) port->SetPresent(present);
}

void PrinterCore::Learn(Session& s, const void* peer, plat::sim::SimPort& port) {
  if (s.port == &port || stop_) return;  // a stopped printer keeps no port of its ending world
  // The port has to be set first: ApplyRate, ApplyModem and ApplyStall skip a session without one.
  s.port = &port;
  s.boundBy = peer;
  ApplyRate(s);
  ApplyModem(s);
  ApplyStall();
}

// Bytes per second for the session's cable; 0 stands for no limit.
uint32_t PrinterCore::RateFor(const Session& s) const {
  if (cfg_.unlimitedRate) return 0;
  switch (s.t) {
    case Transport::Usb: return cfg_.usbBytesPerSecond;
    case Transport::Parallel:
    case Transport::LptFile: return cfg_.parallelBytesPerSecond;
    // A byte is counted as ten bits on the line, so 9600 baud gives 960 bytes per second. The
    // floor of 1 keeps a baud rate below 10 from turning into 0, which would lift the limit.
    case Transport::Serial: return std::max<uint32_t>(1, s.serial.line.baud / 10);
  }
  return 0;
}

void PrinterCore::ApplyRate(Session& s) {
  if (s.port) s.port->SetRate(RateFor(s));
}

// Works out each port's stall afresh from the fault, the power and the session's own flag. Callers
// change the state first and then call this, and ending one cause does not free a port another
// still holds.
void PrinterCore::ApplyStall() {
  for (Session& s : sessions_) {
    if (!s.port) continue;
    bool parallel = s.t == Transport::Parallel || s.t == Transport::LptFile;
    // A printer that is off takes no bytes on the parallel cable; the stall fault on any.
    s.port->SetStalled(fault_.kind == FaultKind::Stall || (parallel && !power_) || s.downloadStalled);
  }
}

void PrinterCore::ApplyModem(Session& s) {
  if (s.t != Transport::Serial || !s.port) return;
  uint32_t bits = 0;
  // While the printer is off or restarting all lines read low; once up, CTS is on and DSR follows
  // the host's DTR unless a verdict overrides it.
  if (Up()) {
    bits = plat::kModemCtsOn;
    bool dsr = s.serial.dtr;
    // A firmware verdict holds DSR: off for success, on for failure.
    if (signal_ != Signal::None && signalOn_ == Transport::Serial) dsr = signal_ == Signal::Failure;
    if (dsr) bits |= plat::kModemDsrOn;
  }
  s.port->SetModemStatus(bits);
}

// ---- output --------------------------------------------------------------------------------

void PrinterCore::Record(Session& s, char dir, const uint8_t* d, size_t n, const std::string& note) {
  if (!monitor_) return;
  MonitorEvent e;
  e.timeMs = NowMs();
  e.transport = s.t;
  e.direction = dir;
  if (d && n) e.bytes.assign(d, d + n);
  e.note = note;
  // The monitor is called with mu_ held, so it must not call back into anything that takes the
  // lock.
  monitor_(e);
}

bool PrinterCore::LinePasses(const Session& s) const {
  // Until the host's line is known it counts as matching. Flow control is not compared, only baud
  // rate and frame.
  if (s.t != Transport::Serial || !s.serial.hostLineKnown) return true;
  const plat::Dcb& h = s.serial.hostLine.config.dcb;
  return h.baudRate == s.serial.line.baud && h.byteSize == s.serial.line.byteSize && h.parity == s.serial.line.parity &&
         h.stopBits == s.serial.line.stopBits;
}

// The gate for everything sent to the host. On the serial cable the line is checked before the
// XOFF pause, so bytes on a mismatched line are counted as dropped and not held for later. Traffic
// is recorded and counted only when it really goes to the port.
void PrinterCore::Emit(Session& s, const uint8_t* d, size_t n) {
  if (n == 0 || !Up() || !s.port || s.disconnected) return;
  if (s.t == Transport::Serial) {
    if (!LinePasses(s)) {
      counters_.lineDropped += n;
      return;
    }
    if (s.serial.outPaused) {
      // Output held during XOFF is bounded by kMaxHeldOutput; what does not fit is discarded.
      size_t room = kMaxHeldOutput - std::min(kMaxHeldOutput, s.serial.held.size());
      s.serial.held.insert(s.serial.held.end(), d, d + std::min(n, room));
      return;
    }
  }
  Record(s, '>', d, n);
  counters_.bytesToHost += n;
  s.port->SendToHost(d, n);
}

void PrinterCore::FlushHeld(Session& s) {
  std::vector<uint8_t> held;
  // The buffer is emptied before Emit runs, because Emit appends to it again if the host is still
  // pausing; the bytes then return in their old order.
  held.swap(s.serial.held);
  Emit(s, held);
}

void PrinterCore::Reply(Session& s, Answer a) {
  switch (fault_.kind) {
    case FaultKind::Silent: return;
    case FaultKind::WrongEcho:
      // Changes only the last byte of the echo, with 0xFF wrapping to 0. Answers without an echo
      // pass unchanged.
      if (a.echoLen && a.echoAt + a.echoLen <= a.bytes.size()) ++a.bytes[a.echoAt + a.echoLen - 1];
      break;
    // Rounds down: five bytes become two, and a one-byte answer becomes empty, which Emit does not
    // send.
    case FaultKind::ShortAnswer: a.bytes.resize(a.bytes.size() / 2); break;
    case FaultKind::OversizedLength:
      if (a.lenAt >= 0 && static_cast<size_t>(a.lenAt) + 2 <= a.bytes.size())
        PutBe16(a.bytes.data() + a.lenAt, fault_.length);
      break;
    case FaultKind::Garbage:
      for (uint8_t& b : a.bytes) {
        // The generator starts from a fixed seed, so the same run yields the same garbage. The
        // byte is taken from bits 16 to 23, as the low bits of such a generator repeat after short
        // periods.
        rng_ = rng_ * 1103515245u + 12345u;
        b = static_cast<uint8_t>(rng_ >> 16);
      }
      break;
    default: break;
  }
  Emit(s, a.bytes);
}

void PrinterCore::ReplyEcho(Session& s) {
  Answer a;
  a.bytes = s.bytes;
  a.echoLen = s.bytes.size();
  Reply(s, std::move(a));
}

void PrinterCore::ReplyQuery(Session& s, const std::vector<uint8_t>& data) {
  Answer a;
  a.bytes = s.bytes;
  a.echoLen = s.bytes.size();
  // The length follows the echo: a three-byte command with five data bytes gives lenAt 3, the
  // bytes 00 05 there, and ten bytes in all. Data beyond 0xFFFF is cut, as the field has two
  // bytes.
  a.lenAt = static_cast<int>(s.bytes.size());
  size_t n = std::min<size_t>(data.size(), 0xFFFF);
  a.bytes.push_back(static_cast<uint8_t>(n >> 8));
  a.bytes.push_back(static_cast<uint8_t>(n));
  a.bytes.insert(a.bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  Reply(s, std::move(a));
}

void PrinterCore::ReplyStatus(Session& s, bool accepted) {
  Answer a;
  // One bare byte with neither echo nor length, so the wrong-echo and oversized-length faults
  // leave it as it is.
  a.bytes = {accepted ? kWriteAccepted : kWriteRefused};
  Reply(s, std::move(a));
}

void PrinterCore::ReplyTestResult(Session& s) {
  Answer a;
  a.bytes = {testResult_};
  Reply(s, std::move(a));
}

void PrinterCore::ReplyBlock(Session& s, const std::vector<uint8_t>& payload, bool marker, size_t echoLen) {
  Answer a;
  size_t n = std::min<size_t>(payload.size(), 0xFFFF);
  a.bytes.reserve(n + 4);
  // The length counts the payload alone, not the four head bytes; the payload, and any echo that
  // opens it, therefore starts at offset 4.
  a.bytes.push_back(static_cast<uint8_t>(n >> 8));
  a.bytes.push_back(static_cast<uint8_t>(n));
  a.bytes.push_back(marker ? kRestartMark[0] : 0);
  a.bytes.push_back(marker ? kRestartMark[1] : 0);
  a.bytes.insert(a.bytes.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  a.lenAt = 0;
  a.echoAt = 4;
  a.echoLen = std::min(echoLen, n);
  Reply(s, std::move(a));
}


// ---- faults ---------------------------------------------------------------------------------

void PrinterCore::ChangeFaultLocked(Fault f) {
  // The new fault is stored before the old one is undone, because the undoing already works under
  // it: answers released by EndEndlessTests pass through Reply, and ApplyStall reads fault_.
  Fault old = fault_;
  fault_ = f;
  faultBytes_ = 0;
  if (old.kind == FaultKind::PowerOff && f.kind != FaultKind::PowerOff) PowerOnLocked();
  if (old.kind == FaultKind::PaperOut && f.kind != FaultKind::PaperOut) paperEmpty_ = false;
  if (old.kind == FaultKind::StallInDownload) EndDownloadStall();
  if (old.kind == FaultKind::EndlessTest && f.kind != FaultKind::EndlessTest) EndEndlessTests();
  // The cable goes back in even if the same kind of fault is set again, so the new one starts with
  // a connected link and a byte count of zero.
  if (old.kind == FaultKind::DisconnectAtByte || old.kind == FaultKind::DisconnectInDownload) {
    for (Session& s : sessions_) {
      if (!s.disconnected) continue;
      s.disconnected = false;
      if (s.port && Up()) s.port->SetPresent(true);
    }
  }
  // If the fault was set after a restart had already timed its return, that timer is still pending
  // and brings the printer back; only a restart that scheduled none is ended here.
  if (old.kind == FaultKind::NeverBack && f.kind != FaultKind::NeverBack && away_ && !comebackScheduled_)
    ComeBack(epoch_);
  if (f.kind == FaultKind::PowerOff) PowerOffLocked();
  if (f.kind == FaultKind::PaperOut) paperEmpty_ = true;
  ApplyStall();
}
// SIZE_MAX means that no download fault limits the data. With atByte 100 and 60 bytes counted, 40
// may still come; at or past the limit the result is 0.
size_t PrinterCore::DownloadRoom() const {
  if (fault_.kind != FaultKind::DisconnectInDownload && fault_.kind != FaultKind::StallInDownload) return SIZE_MAX;
  return fault_.atByte > faultBytes_ ? static_cast<size_t>(std::min<uint64_t>(fault_.atByte - faultBytes_, SIZE_MAX))
                                     : 0;
}

void PrinterCore::CountDownload(Session& s, size_t n) {
  if (DownloadRoom() == SIZE_MAX || n == 0) return;
  faultBytes_ += n;
  if (faultBytes_ >= fault_.atByte) TripDownloadFault(s);
}

void PrinterCore::TripDownloadFault(Session& s) {
  // A link already pulled or stalled is left alone, so the fault acts and is noted once.
  if (s.disconnected || s.downloadStalled) return;
  if (fault_.kind == FaultKind::DisconnectInDownload) {
    PullCable(s, "cable pulled in a download (disconnect-in-download fault)");
    return;
  }
  s.downloadStalled = true;
  Note(s, "link stalled in a download (stall-in-download fault)");
  ApplyStall();
}

void PrinterCore::PullCable(Session& s, const std::string& why) {
  // The flag outlives restarts and power changes, since ResetSession copies it, and ComeBack and
  // PowerOnLocked leave the port absent while it is set. ChangeFaultLocked clears it.
  s.disconnected = true;
  Note(s, why);
  if (s.port) s.port->SetPresent(false);
}

// The stall fault was cleared: the link takes bytes again, and what came meanwhile is
// parsed now, in order.
void PrinterCore::EndDownloadStall() {
  for (Session& s : sessions_) {
    if (!s.downloadStalled) continue;
    s.downloadStalled = false;
    ApplyStall();
    std::vector<uint8_t> held;
    // The bytes move to a local vector, so they stay valid whatever parsing them does to the
    // session. If the printer is down or the cable is out, they are dropped.
    held.swap(s.stash);
    Note(s, "link takes bytes again");
    if (Up() && !s.disconnected && !held.empty()) Feed(s, held.data(), held.size());
  }
}

// The endless-test fault was cleared: the tests it held end now with their answers.
void PrinterCore::EndEndlessTests() {
  for (Session& s : sessions_) {
    // Only tests marked kForever end here; a long test with a real end time runs on.
    if (s.cmd.longTestUntil == kForever) {
      s.cmd.longTestUntil = 0;
      if (Up()) ReplyTestResult(s);
    }
    if (s.cmd.heldAnswer) {
      Answer a;
      a.bytes = std::move(*s.cmd.heldAnswer);
      s.cmd.heldAnswer.reset();
      if (Up()) Reply(s, std::move(a));
    }
  }
}

// ---- status formats ----------------------------------------------------------------------------------

uint8_t PrinterCore::UsbStatusLocked() const {
  uint8_t st = 0;
  // A held verdict shows only on the cable it came in by: success takes the select bit away,
  // failure raises paper-empty even with paper loaded.
  bool success = signal_ == Signal::Success && signalOn_ == Transport::Usb;
  bool failure = signal_ == Signal::Failure && signalOn_ == Transport::Usb;
  if (online_ && !success) st |= plat::kUsbStatusSelect;
  if (paperEmpty_ || failure) st |= plat::kUsbStatusPaperEmpty;
  if (!error_) st |= plat::kUsbStatusNotError;
  return st;
}

uint8_t PrinterCore::ParallelStatusLocked() const {
  if (!power_) return plat::kParStatusPowerOff;
  uint8_t st = 0;
  bool success = signal_ == Signal::Success && signalOn_ == Transport::Parallel;
  bool failure = signal_ == Signal::Failure && signalOn_ == Transport::Parallel;
  // Success clears the selected bit without setting offline, so the host can tell it from a
  // printer that was switched offline.
  if (online_ && !success) st |= plat::kParStatusSelected;
  if (!online_) st |= plat::kParStatusOffline;
  if (paperEmpty_ || failure) st |= plat::kParStatusPaperEmpty;
  return st;
}

std::vector<uint8_t> PrinterCore::DeviceIdBytes() const {
  // The length prefix is big-endian and counts its own two bytes: a 30-character ID gives 32, sent
  // as 00 20. Longer IDs are cut to fit the field.
  size_t n = std::min<size_t>(cfg_.deviceId.size() + 2, 0xFFFF);
  std::vector<uint8_t> v(n);
  v[0] = static_cast<uint8_t>(n >> 8);
  v[1] = static_cast<uint8_t>(n);
  std::copy_n(cfg_.deviceId.data(), n - 2, v.data() + 2);
  return v;
}

std::vector<uint8_t> PrinterCore::DefaultEds() const {
  // Header: a tag, the model, payload length, payload sum, a layout version.
  constexpr size_t kPayload = 64;
  std::vector<uint8_t> b(kBlockHeader + kPayload, 0);
  std::memcpy(b.data(), "NVK-EDS1", 8);
  // The model fills at most eight bytes; a shorter name leaves zeros behind it.
  for (size_t i = 0; i < 8 && i < cfg_.model.size(); ++i) b[8 + i] = static_cast<uint8_t>(cfg_.model[i]);
  PutBe16(b.data() + kBlockLengthAt, kPayload);
  b[20] = 1;
  uint8_t* p = b.data() + kBlockHeader;
  p[0] = 0;                                   // emulation
  p[1] = static_cast<uint8_t>(cfg_.pins == 24 ? 24 : 9);
  p[2] = 3;                                   // density
  p[3] = 10;                                  // pitch
  // PaperLocked reads this byte and the next: 66 lines at six per inch make an 11-inch form, and
  // 95 tenths a width of 9.5 inches.
  p[4] = 66;                                  // page length (lines of 1/6 inch)
  p[5] = 95;                                  // paper width (1/10 inch)
  // Comes last, once the payload it sums is complete; a later change to the payload needs it
  // again.
  FillBlockChecksum(&b);
  return b;
}

std::vector<uint8_t> PrinterCore::DefaultMac() const {
  std::vector<uint8_t> m;
  // Text that does not parse or has the wrong length is replaced as a whole, so mac_ starts with
  // exactly kMacLength bytes.
  if (!ParseHex(cfg_.mac, &m) || m.size() != kMacLength) m = {0x00, 0x1C, 0x5B, 0x00, 0x00, 0x01};
  return m;
}

}  // namespace vprinter
