#include "vprinter/printer_core.h"

#include <algorithm>
#include <cstring>

namespace vprinter {

namespace {

constexpr uint8_t kModeSig[9] = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 0x4D, 0x4F, 0x44, 0x45};
constexpr uint32_t kSerialPanelBaud = 57600;
constexpr uint32_t kSerialDownloadBaud = 115200;
constexpr size_t kUsbCommandPad = 64 - 10;  // zeros after a 10-byte mode command on USB
constexpr uint32_t kDtrPulseGapMs = 1000;    // falls of DTR closer than this form a reset train
constexpr int kDtrResetFalls = 5;

enum class Kind : uint8_t {
  Query, FwEntry, Test1, Restart, EdsWrite, DotFrame, DevVal, ResetRow, MacWrite, TableWrite, Test4, LongTest
};

struct CmdDef {
  uint8_t group, fn;
  bool sub;  // one more byte follows the function byte
  Kind kind;
};

// The printer's meaning of the command table (group 01 tests, 02 writes, 03 reads).
constexpr CmdDef kCommands[] = {
    {0x01, 0x01, false, Kind::Query},    {0x01, 0x10, false, Kind::Query},
    {0x01, 0x20, false, Kind::Test1},    {0x01, 0x21, false, Kind::Test1},
    {0x01, 0x22, false, Kind::Test1},    {0x01, 0x23, false, Kind::Test1},
    {0x01, 0x24, false, Kind::Test1},    {0x01, 0x25, false, Kind::Test1},
    {0x01, 0x26, false, Kind::Test1},    {0x01, 0x27, false, Kind::Test1},
    {0x01, 0x28, false, Kind::Test1},    {0x01, 0x29, false, Kind::Test1},
    {0x01, 0x2A, false, Kind::Test1},    {0x01, 0x30, false, Kind::Restart},
    {0x01, 0x40, false, Kind::Test1},    {0x01, 0x60, true, Kind::Test4},
    {0x01, 0x61, true, Kind::LongTest},  {0x02, 0x12, false, Kind::EdsWrite},
    {0x02, 0x20, false, Kind::DevVal},   {0x02, 0x21, false, Kind::DevVal},
    {0x02, 0x23, false, Kind::DotFrame}, {0x02, 0x24, false, Kind::DevVal},
    {0x02, 0x33, false, Kind::DevVal},   {0x02, 0x34, false, Kind::DevVal},
    {0x02, 0x40, false, Kind::ResetRow}, {0x02, 0x41, false, Kind::ResetRow},
    {0x02, 0x42, false, Kind::ResetRow}, {0x02, 0x50, false, Kind::FwEntry},
    {0x02, 0x60, true, Kind::ResetRow},  {0x02, 0x61, true, Kind::ResetRow},
    {0x02, 0x62, false, Kind::MacWrite}, {0x02, 0x63, false, Kind::TableWrite},
    {0x02, 0x64, false, Kind::DevVal},   {0x03, 0x01, false, Kind::Query},
    {0x03, 0x02, false, Kind::Query},    {0x03, 0x03, false, Kind::Query},
    {0x03, 0x04, false, Kind::Query},    {0x03, 0x05, false, Kind::Query},
    {0x03, 0x07, true, Kind::Query},     {0x03, 0x08, false, Kind::Query},
    {0x03, 0x09, false, Kind::Query},    {0x03, 0x0B, false, Kind::Query},
    {0x03, 0x0C, false, Kind::Query},    {0x03, 0x0D, false, Kind::Query},
    {0x03, 0x21, false, Kind::Query},    {0x03, 0x22, false, Kind::Query},
};

const CmdDef* FindCmd(uint8_t group, uint8_t fn) {
  for (const CmdDef& c : kCommands)
    if (c.group == group && c.fn == fn) return &c;
  return nullptr;
}

std::vector<uint8_t> Be32Bytes(uint64_t v) {
  std::vector<uint8_t> b(4);
  PutBe32(b.data(), static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)));
  return b;
}

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> ParseMac(const std::string& s) {
  std::vector<uint8_t> m;
  if (!ParseHex(s, &m) || m.size() != 6) m = {0x00, 0x1C, 0x5B, 0x00, 0x00, 0x01};
  return m;
}

SerialSettings LineFromSettings(const Settings& st, const SerialSettings& fallback) {
  SerialSettings l = fallback;
  l.baud = st.Baud();
  if (!st.Frame(&l.byteSize, &l.parity, &l.stopBits)) return fallback;
  l.xonXoff = st.XonXoff();
  return l;
}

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

VirtualPrinter::Impl::Impl(const PrinterConfig& cfg)
    : cfg_(cfg),
      clock_(std::make_unique<plat::ScaledClock>(1.0)),
      settings_(BootDefaults(cfg)),
      testTimeMs_(cfg.testTimeMs),
      restartMs_(cfg.restartMs) {
  pins_ = cfg.pins == 24 ? 24 : 9;
  firmwareVersion_ = cfg.firmwareVersion;
  ownLine_ = cfg.serialLine;
  mac_ = ParseMac(cfg.mac);
  eds_ = DefaultEds();
  test4_[0x0B] = 0x1234;
  bootSettings_ = settings_.Values();
  for (size_t i = 0; i < 4; ++i) {
    sessions_[i].t = static_cast<Transport>(i);
    sessions_[i].line = ownLine_;
  }
}

VirtualPrinter::Impl::~Impl() {
  {
    Lock lk(mu_);
    stop_ = true;
  }
  timerCv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

uint64_t VirtualPrinter::Impl::NowMs() {
  return static_cast<uint64_t>(static_cast<int64_t>(clock_->NowMs()) + clockOffset_);
}

void VirtualPrinter::Impl::SetClock(plat::Clock& clock) {
  Lock lk(mu_);
  uint64_t before = NowMs();
  scale_ = clock.Scale() > 0 ? clock.Scale() : 1.0;
  clock_ = std::make_unique<plat::ScaledClock>(scale_);
  clockOffset_ = static_cast<int64_t>(clock.NowMs()) - static_cast<int64_t>(clock_->NowMs());
  // Timers already set keep their distance from now.
  int64_t shift = static_cast<int64_t>(NowMs()) - static_cast<int64_t>(before);
  if (shift != 0 && !tasks_.empty()) {
    std::multimap<uint64_t, std::function<void()>> moved;
    for (auto& [due, fn] : tasks_) moved.emplace(static_cast<uint64_t>(static_cast<int64_t>(due) + shift), std::move(fn));
    tasks_.swap(moved);
  }
  timerCv_.notify_all();
}

void VirtualPrinter::Impl::Schedule(uint32_t delayMs, std::function<void()> fn) {
  tasks_.emplace(NowMs() + delayMs, std::move(fn));
  if (!timer_.joinable()) timer_ = std::thread([this] { TimerLoop(); });
  timerCv_.notify_all();
}

void VirtualPrinter::Impl::TimerLoop() {
  Lock lk(mu_);
  while (!stop_) {
    if (tasks_.empty()) {
      timerCv_.wait(lk);
      continue;
    }
    auto it = tasks_.begin();
    uint64_t now = NowMs();
    if (it->first <= now) {
      std::function<void()> fn = std::move(it->second);
      tasks_.erase(it);
      fn();
      continue;
    }
    double realMs = static_cast<double>(it->first - now) / scale_;
    timerCv_.wait_for(lk, std::chrono::duration<double, std::milli>(realMs));
  }
}

// ---- wiring ------------------------------------------------------------------------------

std::shared_ptr<plat::sim::SimPeer> VirtualPrinter::Impl::PeerFor(
    Transport t, const std::function<std::shared_ptr<plat::sim::SimPeer>()>& make) {
  Lock lk(mu_);
  auto p = peers_[static_cast<size_t>(t)].lock();
  if (!p) {
    p = make();
    peers_[static_cast<size_t>(t)] = p;
  }
  return p;
}

std::shared_ptr<plat::sim::SimRegisterPeer> VirtualPrinter::Impl::RegisterPeerFor(
    const std::function<std::shared_ptr<plat::sim::SimRegisterPeer>()>& make) {
  Lock lk(mu_);
  auto p = regPeer_.lock();
  if (!p) {
    p = make();
    regPeer_ = p;
  }
  return p;
}

void VirtualPrinter::Impl::Unbind(Transport t, const void* peer) {
  Lock lk(mu_);
  Session& s = S(t);
  if (s.boundBy == peer) {
    s.port = nullptr;
    s.boundBy = nullptr;
  }
}

void VirtualPrinter::Impl::BindPort(Transport t, plat::sim::SimPort* port) {
  Lock lk(mu_);
  Session& s = S(t);
  s.port = port;
  s.boundBy = peers_[static_cast<size_t>(t)].lock().get();
  if (!port) return;
  if (t == Transport::Serial) {
    s.hostLine = port->HostLine();
    s.hostLineKnown = true;
    s.dtr = s.hostLine.dtr;
  }
  ApplyRate(s);
  ApplyModem(s);
  ApplyStall();
  bool present = Up() && !s.disconnected && (power_ || t != Transport::Usb);
  if (port->Present() != present) port->SetPresent(present);
}

void VirtualPrinter::Impl::Learn(Session& s, const void* peer, plat::sim::SimPort& port) {
  if (s.port == &port) return;
  s.port = &port;
  s.boundBy = peer;
  ApplyRate(s);
  ApplyModem(s);
  ApplyStall();
}

uint32_t VirtualPrinter::Impl::RateFor(const Session& s) const {
  if (cfg_.unlimitedRate) return 0;
  switch (s.t) {
    case Transport::Usb: return cfg_.usbBytesPerSecond;
    case Transport::Parallel:
    case Transport::LptFile: return cfg_.parallelBytesPerSecond;
    case Transport::Serial: return std::max<uint32_t>(1, s.line.baud / 10);
  }
  return 0;
}

void VirtualPrinter::Impl::ApplyRate(Session& s) {
  if (s.port) s.port->SetRate(RateFor(s));
}

void VirtualPrinter::Impl::ApplyStall() {
  for (Session& s : sessions_) {
    if (!s.port) continue;
    bool parallel = s.t == Transport::Parallel || s.t == Transport::LptFile;
    // A printer that is off takes no bytes on the parallel cable; the stall fault on any.
    s.port->SetStalled(fault_.kind == FaultKind::Stall || (parallel && !power_));
  }
}

void VirtualPrinter::Impl::ApplyModem(Session& s) {
  if (s.t != Transport::Serial || !s.port) return;
  uint32_t bits = 0;
  if (Up()) {
    bits = plat::kModemCtsOn;
    bool dsr = s.dtr;
    // A firmware verdict holds DSR: off for success, on for failure.
    if (signal_ != Signal::None && signalOn_ == Transport::Serial) dsr = signal_ == Signal::Failure;
    if (dsr) bits |= plat::kModemDsrOn;
  }
  s.port->SetModemStatus(bits);
}

// ---- output --------------------------------------------------------------------------------

void VirtualPrinter::Impl::Record(Session& s, char dir, const uint8_t* d, size_t n, const std::string& note) {
  if (!monitor_) return;
  MonitorEvent e;
  e.timeMs = NowMs();
  e.transport = s.t;
  e.direction = dir;
  if (d && n) e.bytes.assign(d, d + n);
  e.note = note;
  monitor_(e);
}

bool VirtualPrinter::Impl::LinePasses(const Session& s) const {
  if (s.t != Transport::Serial || !s.hostLineKnown) return true;
  const plat::Dcb& h = s.hostLine.config.dcb;
  return h.baudRate == s.line.baud && h.byteSize == s.line.byteSize && h.parity == s.line.parity &&
         h.stopBits == s.line.stopBits;
}

void VirtualPrinter::Impl::Emit(Session& s, const uint8_t* d, size_t n) {
  if (n == 0 || !Up() || !s.port || s.disconnected) return;
  if (s.t == Transport::Serial) {
    if (!LinePasses(s)) {
      counters_.lineDropped += n;
      return;
    }
    if (s.outPaused) {
      size_t room = kMaxHeldOutput - std::min(kMaxHeldOutput, s.held.size());
      s.held.insert(s.held.end(), d, d + std::min(n, room));
      return;
    }
  }
  Record(s, '>', d, n);
  counters_.bytesToHost += n;
  s.port->SendToHost(d, n);
}

void VirtualPrinter::Impl::FlushHeld(Session& s) {
  std::vector<uint8_t> held;
  held.swap(s.held);
  Emit(s, held);
}

void VirtualPrinter::Impl::Reply(Session& s, Answer a) {
  switch (fault_.kind) {
    case FaultKind::Silent: return;
    case FaultKind::WrongEcho:
      if (a.echoLen && a.echoAt + a.echoLen <= a.bytes.size()) ++a.bytes[a.echoAt + a.echoLen - 1];
      break;
    case FaultKind::ShortAnswer: a.bytes.resize(a.bytes.size() / 2); break;
    case FaultKind::OversizedLength:
      if (a.lenAt >= 0 && static_cast<size_t>(a.lenAt) + 2 <= a.bytes.size())
        PutBe16(a.bytes.data() + a.lenAt, fault_.length);
      break;
    case FaultKind::Garbage:
      for (uint8_t& b : a.bytes) {
        rng_ = rng_ * 1103515245u + 12345u;
        b = static_cast<uint8_t>(rng_ >> 16);
      }
      break;
    default: break;
  }
  Emit(s, a.bytes);
}

void VirtualPrinter::Impl::ReplyEcho(Session& s) {
  Answer a;
  a.bytes = s.bytes;
  a.echoLen = s.bytes.size();
  Reply(s, std::move(a));
}

void VirtualPrinter::Impl::ReplyQuery(Session& s, const std::vector<uint8_t>& data) {
  Answer a;
  a.bytes = s.bytes;
  a.echoLen = s.bytes.size();
  a.lenAt = static_cast<int>(s.bytes.size());
  size_t n = std::min<size_t>(data.size(), 0xFFFF);
  a.bytes.push_back(static_cast<uint8_t>(n >> 8));
  a.bytes.push_back(static_cast<uint8_t>(n));
  a.bytes.insert(a.bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  Reply(s, std::move(a));
}

void VirtualPrinter::Impl::ReplyStatus(Session& s, bool accepted) {
  Answer a;
  a.bytes = {static_cast<uint8_t>(accepted ? 0x00 : 0x01)};
  Reply(s, std::move(a));
}

void VirtualPrinter::Impl::ReplyTestResult(Session& s) {
  Answer a;
  a.bytes = {testResult_};
  Reply(s, std::move(a));
}

void VirtualPrinter::Impl::ReplyBlock(Session& s, const std::vector<uint8_t>& payload, bool marker, size_t echoLen) {
  Answer a;
  size_t n = std::min<size_t>(payload.size(), 0xFFFF);
  a.bytes.reserve(n + 4);
  a.bytes.push_back(static_cast<uint8_t>(n >> 8));
  a.bytes.push_back(static_cast<uint8_t>(n));
  a.bytes.push_back(marker ? 0x55 : 0x00);
  a.bytes.push_back(marker ? 0xAA : 0x00);
  a.bytes.insert(a.bytes.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  a.lenAt = 0;
  a.echoAt = 4;
  a.echoLen = std::min(echoLen, n);
  Reply(s, std::move(a));
}

// ---- callbacks -------------------------------------------------------------------------------

void VirtualPrinter::Impl::OnOpen(Transport t, const void* peer, plat::sim::SimPort& port) {
  Lock lk(mu_);
  Session& s = S(t);
  Learn(s, peer, port);
  s.open = true;
  EndPrintRun(s);
  if (t == Transport::Serial) {
    s.hostLine = port.HostLine();
    s.hostLineKnown = true;
  }
  Note(s, "opened");
  if (t == Transport::Parallel && s.nibbleArmed && Up()) {
    // After the reverse-channel negotiation the printer announces itself once.
    s.nibbleArmed = false;
    Answer a;
    a.bytes = {0x1B, 0x5C};
    Reply(s, std::move(a));
  }
}

void VirtualPrinter::Impl::OnClose(Transport t, const void* peer, plat::sim::SimPort& port) {
  Lock lk(mu_);
  Session& s = S(t);
  Learn(s, peer, port);
  s.open = false;
  EndPrintRun(s);
  // A command or frame cut by the close is forgotten; the mode stays.
  if (s.mode == Mode::Command || s.mode == Mode::Panel) ResetParser(s);
  Note(s, "closed");
}

void VirtualPrinter::Impl::OnLineChange(Transport t, const void* peer, plat::sim::SimPort& port,
                                        const plat::sim::SerialLine& line) {
  Lock lk(mu_);
  Session& s = S(t);
  Learn(s, peer, port);
  s.hostLine = line;
  s.hostLineKnown = true;
  bool fell = s.dtr && !line.dtr;
  s.dtr = line.dtr;
  ApplyModem(s);
  if (fell && Up()) {
    uint64_t now = NowMs();
    s.dtrFalls = (s.dtrFalls > 0 && now - s.lastDtrFallMs <= kDtrPulseGapMs) ? s.dtrFalls + 1 : 1;
    s.lastDtrFallMs = now;
    if (s.dtrFalls >= kDtrResetFalls) {
      s.dtrFalls = 0;
      Note(s, "reset by DTR pulses");
      // Later than the host's last pulse, so its own line changes still succeed.
      HostReset(s, 500);
    }
  }
}

void VirtualPrinter::Impl::OnHostData(Transport t, const void* peer, plat::sim::SimPort& port, const uint8_t* d,
                                      size_t n) {
  Lock lk(mu_);
  Session& s = S(t);
  Learn(s, peer, port);
  counters_.bytesFromHost += n;
  if (!Up() || s.disconnected) {
    Record(s, '<', d, n, "dropped: the printer is not ready");
    return;
  }
  size_t take = n;
  bool cut = false;
  if (fault_.kind == FaultKind::DisconnectAtByte) {
    uint64_t left = fault_.atByte > faultBytes_ ? fault_.atByte - faultBytes_ : 0;
    if (take >= left) {
      take = static_cast<size_t>(left);
      cut = true;
    }
    faultBytes_ += take;
  }
  if (t == Transport::Serial && s.switchToken && s.mode == Mode::Command &&
      NowMs() - s.switchAtMs >= cfg_.serialPanelWaitMs) {
    s.switchToken = 0;  // the wait for the panel command is over, timer or not
    SetSessionLine(s, ownLine_);
  }
  if (t == Transport::Serial && !LinePasses(s)) {
    counters_.lineDropped += take;
    Record(s, '<', d, take, "lost: host line differs from the printer's");
  } else {
    Feed(s, d, take);
  }
  if (cut) {
    s.disconnected = true;
    Note(s, "cable pulled (disconnect fault)");
    port.SetPresent(false);
  }
}

plat::Err VirtualPrinter::Impl::OnRequest(Transport t, const void* peer, plat::sim::SimPort& port, uint32_t code,
                                          const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  Lock lk(mu_);
  Session& s = S(t);
  Learn(s, peer, port);
  const bool usb = t == Transport::Usb, par = t == Transport::Parallel;
  switch (code) {
    case plat::req::kUsbGetLptStatus:
      if (!usb) return plat::Err::InvalidFunction;
      *out = {UsbStatusLocked()};
      return plat::Err::Ok;
    case plat::req::kUsbGet1284Id:
      if (!usb) return plat::Err::InvalidFunction;
      *out = DeviceIdBytes();
      return plat::Err::Ok;
    case plat::req::kUsbVendorSetCommand:
      if (!usb) return plat::Err::InvalidFunction;
      if (in.size() < 3) return plat::Err::InvalidParameter;
      Record(s, '<', in.data(), 3, "vendor request");
      if (in[0] == 0x1D && in[1] == 0x1A) {
        if (in[2] == 0x01) s.panelChannel = true;
        else if (in[2] == 0x1B) s.panelChannel = false;
        return plat::Err::Ok;
      }
      if (in[0] == 0x02) HostReset(s, 100);  // printer reset
      return plat::Err::Ok;                    // 01: channel select, taken as it is
    case plat::req::kUsbSoftReset:
      if (!usb) return plat::Err::InvalidFunction;
      ResetParser(s);
      return plat::Err::Ok;
    case plat::req::kParQueryInformation:
      if (!par) return plat::Err::InvalidFunction;
      *out = {ParallelStatusLocked()};
      return plat::Err::Ok;
    case plat::req::kParSetInformation:
      if (!par) return plat::Err::InvalidFunction;
      if (in.empty()) return plat::Err::InvalidParameter;
      if (!Up()) return plat::Err::NotConnected;
      if (in[0] & plat::kParInit) {
        Note(s, "INIT");
        HostReset(s, 300);
      }
      return plat::Err::Ok;
    case plat::req::kParQueryDeviceId:
      if (!par) return plat::Err::InvalidFunction;
      if (!Up()) return plat::Err::NotConnected;
      *out = DeviceIdBytes();
      return plat::Err::Ok;
    case plat::req::kIeee1284Negotiate: {
      if (!par) return plat::Err::InvalidFunction;
      if (in.size() < 4) return plat::Err::InvalidParameter;
      if (!Up()) return plat::Err::NotConnected;
      // Two 16-bit masks as the host keeps them in memory (little-endian).
      uint16_t rd = static_cast<uint16_t>(in[0] | (in[1] << 8)), wr = static_cast<uint16_t>(in[2] | (in[3] << 8));
      constexpr uint16_t kRead = plat::kModeCompatibility | plat::kModeNibble | plat::kModeChannelNibble |
                                 plat::kModeEcpAny;
      constexpr uint16_t kWrite = plat::kModeCompatibility | plat::kModeEcpAny;
      uint16_t r = rd & kRead, w = wr & kWrite;
      *out = {static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(w),
              static_cast<uint8_t>(w >> 8)};
      if (r & plat::kModeChannelNibble) {
        s.nibbleArmed = true;
        s.nibbleNegotiated = true;
      }
      Note(s, "negotiated read " + HexBytes(out->data(), 2, "") + " write " + HexBytes(out->data() + 2, 2, ""));
      return plat::Err::Ok;
    }
    case plat::req::kParSetWriteAddress:
    case plat::req::kParSetReadAddress:
      if (!par) return plat::Err::InvalidFunction;
      if (in.empty()) return plat::Err::InvalidParameter;
      *out = {in[0]};
      return plat::Err::Ok;
    default: return plat::Err::InvalidFunction;
  }
}

// ---- input -------------------------------------------------------------------------------------

void VirtualPrinter::Impl::Feed(Session& s, const uint8_t* d, size_t n) {
  currentTransport_ = s.t;
  std::vector<uint8_t> raw;  // bytes for the record; request frames are recorded whole
  auto flush = [&] {
    if (!raw.empty()) Record(s, '<', raw.data(), raw.size());
    raw.clear();
  };
  const uint64_t now = feedNowMs_ = NowMs();  // one time for the whole chunk: it arrived at once
  size_t i = 0;
  while (i < n) {
    if (s.mode == Mode::FirmwareDownload || s.mode == Mode::FileReception) {
      // An image or file that went quiet for too long ended there, whether or not its
      // timer has run yet: these bytes start something new.
      bool started = s.image ? s.image->Started() && !s.image->Complete() : s.file != Session::File::None;
      if (started && now - s.lastImageMs >= cfg_.imageIdleMs) ImageIdleCheck(s.t, s.imageEpoch);
    }
    if (s.mode == Mode::FirmwareDownload || s.mode == Mode::FileReception) {
      flush();
      size_t used = 0;
      if (s.image) FirmwareBytes(s, d + i, n - i, &used);
      else FileByte(s, d + i, n - i, &used);
      if (used == 0) used = n - i;  // never stall on input
      Record(s, '<', d + i, used);
      i += used;
      continue;
    }
    if (s.mode == Mode::Command && s.cmd == Session::Cmd::Idle && s.inPrintRun && scripts_.empty() &&
        !s.longTestUntil && now - s.lastPrintMs <= cfg_.printRunGapMs) {
      // Inside a print run, bytes that start nothing are taken as one run.
      size_t j = i;
      while (j < n && d[j] != 0x1D && d[j] != 0x1B && d[j] != 0x11 && d[j] != 0x13) ++j;
      if (j > i) {
        if (monitor_) raw.insert(raw.end(), d + i, d + j);
        size_t keep = std::min(j - i, cfg_.printStoreLimit - std::min(cfg_.printStoreLimit, printData_.size()));
        printData_.insert(printData_.end(), d + i, d + i + keep);
        counters_.printBytes += j - i;
        s.lastPrintMs = now;
        i = j;
        continue;
      }
    }
    uint8_t b = d[i++];
    bool midCommand = s.mode == Mode::Panel ? (s.pan != Session::Pan::Sync || s.sigAt > 0) : s.cmd != Session::Cmd::Idle;
    if (midCommand && now - s.lastByteMs > cfg_.commandIdleMs) {
      // The host stopped half way long ago: start afresh with this byte.
      ++counters_.refusedFrames;
      Note(s, "unfinished command dropped after silence");
      ResetParser(s);
    }
    s.lastByteMs = now;
    bool inFrame = s.mode == Mode::Panel && (s.pan == Session::Pan::Len || s.pan == Session::Pan::Body);
    if (monitor_) {
      if (inFrame) flush();
      else raw.push_back(b);
    }
    if (!scripts_.empty() && ScriptHit(s, b)) continue;
    if (s.mode == Mode::Panel) PanelByte(s, b);
    else CommandByte(s, b, i == n);
  }
  flush();
}

bool VirtualPrinter::Impl::ScriptHit(Session& s, uint8_t b) {
  s.window.push_back(b);
  if (s.window.size() > scriptMax_) s.window.erase(s.window.begin(), s.window.end() - static_cast<std::ptrdiff_t>(scriptMax_));
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    const auto& m = it->match;
    if (m.empty() || m.size() > s.window.size()) continue;
    if (!std::equal(m.begin(), m.end(), s.window.end() - static_cast<std::ptrdiff_t>(m.size()))) continue;
    std::vector<uint8_t> out;
    if (it->echo) out = m;
    out.insert(out.end(), it->answer.begin(), it->answer.end());
    Note(s, "script answers");
    Emit(s, out);
    if (it->times > 0 && --it->times == 0) scripts_.erase(it);
    scriptMax_ = 0;
    for (const auto& r : scripts_) scriptMax_ = std::max(scriptMax_, r.match.size());
    s.window.clear();
    ResetParser(s);
    ++counters_.commands;
    return true;
  }
  return false;
}

void VirtualPrinter::Impl::ResetParser(Session& s) {
  s.cmd = Session::Cmd::Idle;
  s.collect = Session::Collect::None;
  s.bytes.clear();
  s.data.clear();
  s.draining = false;
  s.need = 0;
  s.pan = Session::Pan::Sync;
  s.sigAt = 0;
  s.frame.clear();
  s.frameNeed = 0;
}

void VirtualPrinter::Impl::PrintByte(Session& s, uint8_t b) {
  if (!s.inPrintRun) {
    s.inPrintRun = true;
    ++counters_.printJobs;
  }
  s.lastPrintMs = feedNowMs_;
  ++counters_.printBytes;
  if (printData_.size() < cfg_.printStoreLimit) printData_.push_back(b);
}

void VirtualPrinter::Impl::PrintBytes(Session& s, const uint8_t* d, size_t n) {
  for (size_t i = 0; i < n; ++i) PrintByte(s, d[i]);
}

void VirtualPrinter::Impl::EndPrintRun(Session& s) { s.inPrintRun = false; }

void VirtualPrinter::Impl::SerialFlowByte(Session& s, uint8_t b, bool* consumed) {
  *consumed = true;  // XON and XOFF between commands are never print data
  if (s.line.xonXoff) {
    s.outPaused = b == 0x13;
    if (!s.outPaused) FlushHeld(s);
  }
  uint8_t expected = (s.xonRun % 2 == 0) ? 0x11 : 0x13;
  s.xonRun = b == expected ? s.xonRun + 1 : (b == 0x11 ? 1 : 0);
  if (s.xonRun < 20) return;
  // Ten XON/XOFF pairs: the configuration tool's signal to talk at 57600 baud 8N1.
  s.xonRun = 0;
  s.outPaused = false;
  s.held.clear();
  SerialSettings panel;
  panel.baud = kSerialPanelBaud;
  SetSessionLine(s, panel);
  Note(s, "switched to 57600 8N1 for the panel");
  uint64_t token = s.switchToken = ++tokens_;
  s.switchAtMs = NowMs();
  Transport t = s.t;
  uint64_t ep = epoch_;
  Schedule(cfg_.serialPanelWaitMs, [this, t, token, ep] {
    Session& ss = S(t);
    if (epoch_ != ep || ss.switchToken != token || ss.mode != Mode::Command) return;
    ss.switchToken = 0;
    Note(ss, "no panel command: back to the printer's own line");
    SetSessionLine(ss, ownLine_);
  });
}

void VirtualPrinter::Impl::CommandByte(Session& s, uint8_t b, bool lastInChunk) {
  using C = Session::Cmd;
  const uint64_t now = feedNowMs_;
  if (s.longTestUntil) {
    if (now < s.longTestUntil) {
      // A long test is running: what the host sends now are its parameters.
      if (s.longTestParams < kMaxLongTestParams) ++s.longTestParams;
      else ++counters_.refusedFrames;
      return;
    }
    s.longTestUntil = 0;
  }
  if (s.inPrintRun && now - s.lastPrintMs > cfg_.printRunGapMs) EndPrintRun(s);
  switch (s.cmd) {
    case C::Idle:
      if (s.padSkip > 0) {
        if (b == 0) {
          --s.padSkip;
          return;
        }
        s.padSkip = 0;
      }
      if (s.t == Transport::Serial && (b == 0x11 || b == 0x13) && !s.inPrintRun) {
        bool consumed = false;
        SerialFlowByte(s, b, &consumed);
        if (consumed) return;
      }
      s.xonRun = 0;
      if (b == 0x1D || b == 0x1B) {
        s.bytes = {b};
        s.cmd = b == 0x1D ? C::Gs : C::Esc;
        return;
      }
      // The one-byte tests: a lone byte, not part of a run of print data.
      if ((b == 0x43 || b == 0x47) && !s.inPrintRun && lastInChunk) {
        ++counters_.commands;
        ReplyTestResult(s);
        return;
      }
      if (s.t == Transport::Serial && s.line.xonXoff && (b == 0x11 || b == 0x13)) {
        bool consumed = false;
        SerialFlowByte(s, b, &consumed);
        return;
      }
      PrintByte(s, b);
      return;
    case C::Gs:
      if (b == 0x1A) {
        s.bytes.push_back(b);
        s.cmd = C::ModeSig;
        return;
      }
      if (b >= 0x01 && b <= 0x03) {
        s.bytes.push_back(b);
        s.cmd = C::Group;
        return;
      }
      PrintByte(s, 0x1D);  // a GS the printer does not know: print data
      s.cmd = C::Idle;
      s.bytes.clear();
      CommandByte(s, b, lastInChunk);
      return;
    case C::Group: {
      s.bytes.push_back(b);
      const CmdDef* def = FindCmd(s.bytes[1], b);
      if (!def) {
        ++counters_.refusedFrames;
        Note(s, "unknown command " + HexBytes(s.bytes.data(), s.bytes.size()));
        s.cmd = C::Idle;
        s.bytes.clear();
        return;
      }
      if (def->sub) {
        s.cmd = C::Sub;
        return;
      }
      Dispatch(s);
      return;
    }
    case C::Sub:
      s.bytes.push_back(b);
      Dispatch(s);
      return;
    case C::ModeSig:
      if (b != kModeSig[s.bytes.size()]) {
        ++counters_.refusedFrames;
        s.cmd = C::Idle;
        s.bytes.clear();
        CommandByte(s, b, lastInChunk);
        return;
      }
      s.bytes.push_back(b);
      if (s.bytes.size() == sizeof kModeSig) s.cmd = C::ModeFn;
      return;
    case C::ModeFn:
      s.bytes.push_back(b);
      s.cmd = C::Idle;
      ModeCommand(s, b);
      return;
    case C::Esc:
      if (b == 0x1D || b == 0x5D) {
        s.bytes.push_back(b);
        s.cmd = b == 0x1D ? C::EscGs : C::FileHead;
        return;
      }
      PrintByte(s, 0x1B);  // ESC @ and the rest of the print language
      PrintByte(s, b);
      s.cmd = C::Idle;
      s.bytes.clear();
      return;
    case C::EscGs:
      if (b == 0x07) {
        s.bytes.push_back(b);
        s.cmd = C::EscGsBel;
        return;
      }
      PrintBytes(s, s.bytes.data(), s.bytes.size());
      s.cmd = C::Idle;
      s.bytes.clear();
      CommandByte(s, b, lastInChunk);
      return;
    case C::EscGsBel:
      s.bytes.push_back(b);
      s.escFn = b;
      s.escParams = b == 0x0C ? 3 : 0;
      if (s.escParams) {
        s.cmd = C::EscGsBelParams;
      } else {
        s.cmd = C::Idle;
        EscSequenceDone(s);
      }
      return;
    case C::EscGsBelParams:
      s.bytes.push_back(b);
      if (--s.escParams == 0) {
        s.cmd = C::Idle;
        EscSequenceDone(s);
      }
      return;
    case C::FileHead: {
      s.bytes.push_back(b);
      size_t n = s.bytes.size();
      bool fw = std::memcmp(s.bytes.data(), kFirmwareHead, std::min<size_t>(n, 9)) == 0;
      bool cf = std::memcmp(s.bytes.data(), kConfigHead, std::min<size_t>(n, 9)) == 0;
      if (!fw && !cf) {
        PrintBytes(s, s.bytes.data(), n);  // ESC ] that is not a file head
        s.cmd = C::Idle;
        s.bytes.clear();
        return;
      }
      if (n < 9) return;
      s.cmd = C::Idle;
      EndPrintRun(s);
      s.mode = Mode::FileReception;
      s.lastImageMs = now;
      s.imageEpoch = ++tokens_;
      if (fw) {
        Note(s, "firmware file arriving");
        s.image = std::make_unique<ImageReceiver>();
        s.holdVerdict = false;
        verdict_ = ImageVerdict::Receiving;
        s.image->Feed(s.bytes.data(), s.bytes.size());
      } else {
        Note(s, "configuration file arriving");
        s.file = Session::File::ConfigHead;
        s.fileBuf = s.bytes;
        s.fileNeed = 13 - n;
      }
      s.bytes.clear();
      Transport t = s.t;
      uint64_t ep = s.imageEpoch;
      Schedule(cfg_.imageIdleMs, [this, t, ep] { ImageIdleCheck(t, ep); });
      return;
    }
    case C::Collect:
      CollectByte(s, b);
      return;
  }
}

void VirtualPrinter::Impl::EscSequenceDone(Session& s) {
  ++counters_.commands;
  EndPrintRun(s);
  if (s.escFn == 0x0C) {
    // ESC GS BEL 0C a b c: choose the print head mode (c = 1: 24 pins), taken by the 00 that follows.
    pendingPins_ = s.bytes.back() == 0x01 ? 24 : 9;
    Note(s, "pin mode " + std::to_string(pendingPins_) + " chosen");
  } else if (s.escFn == 0x00) {
    if (pendingPins_) {
      pins_ = pendingPins_;
      pendingPins_ = 0;
      std::string err;
      bool restart = false;
      settings_.Apply({{"pins", std::to_string(pins_)}}, false, &restart, &err);
      bootSettings_["pins"] = settings_.Get("pins");
      if (eds_.size() > 25) {
        eds_[25] = static_cast<uint8_t>(pins_);
        FillBlockChecksum(&eds_);
      }
      Note(s, std::to_string(pins_) + "-pin mode set");
    }
  } else {
    Note(s, "mode sequence " + HexBytes(s.bytes.data(), s.bytes.size()) + " ignored");
  }
  s.bytes.clear();
}

void VirtualPrinter::Impl::ModeCommand(Session& s, uint8_t fn) {
  EndPrintRun(s);
  if (s.t == Transport::Usb && (fn == 0x15 || fn == 0x16 || fn == 0x55)) s.padSkip = kUsbCommandPad;
  switch (fn) {
    case 0x00:  // the handshake
      ++counters_.commands;
      ReplyEcho(s);
      break;
    case 0x15: {
      const char* why = nullptr;
      if (s.t == Transport::Usb && !s.panelChannel) why = "no panel channel (vendor request 1D 1A 01)";
      if (s.t == Transport::Parallel && !s.nibbleNegotiated) why = "no reverse channel negotiated";
      if (s.t == Transport::LptFile) why = "the plain line-printer file has no reverse channel";
      if (why) {
        ++counters_.refusedFrames;
        Note(s, std::string("panel command ignored: ") + why);
        break;
      }
      ++counters_.commands;
      const std::vector<uint8_t> echo = s.bytes;  // EnterPanel resets the parser (and s.bytes)
      EnterPanel(s);
      ReplyBlock(s, echo, false, echo.size());
      break;
    }
    case 0x16: break;  // leave: not in panel mode, nothing to leave
    case 0x55:
      ++counters_.commands;
      StartFirmwareDownload(s, false);
      break;
    default:
      ++counters_.refusedFrames;
      Note(s, "mode command " + HexBytes(&fn, 1) + " ignored");
  }
  s.bytes.clear();
}

void VirtualPrinter::Impl::Dispatch(Session& s) {
  using C = Session::Cmd;
  using K = Session::Collect;
  s.cmd = C::Idle;
  EndPrintRun(s);
  ++counters_.commands;
  const CmdDef* def = FindCmd(s.bytes[1], s.bytes[2]);
  auto collect = [&](K what, size_t need) {
    s.cmd = C::Collect;
    s.collect = what;
    s.need = need;
    s.draining = false;
    s.data.clear();
  };
  switch (def->kind) {
    case Kind::Query: ReplyQuery(s, QueryAnswer(s.bytes)); break;
    case Kind::FwEntry:
      ReplyEcho(s);
      StartFirmwareDownload(s, true);
      if (s.t == Transport::Serial) {
        SerialSettings l = s.line;
        l.baud = kSerialDownloadBaud;
        SetSessionLine(s, l);
      }
      break;
    case Kind::Test1: ReplyTestResult(s); break;
    case Kind::Restart:
      Note(s, "restart command");
      RestartLater(100, "restart command");
      break;
    case Kind::EdsWrite: collect(K::EdsHeader, 24); break;
    case Kind::DotFrame:
      collect(K::Dots, 0);
      s.data = s.bytes;
      break;
    case Kind::DevVal: collect(K::ValueLen, 2); break;
    case Kind::ResetRow:
      ResetRow(s);
      ReplyStatus(s, true);
      break;
    case Kind::MacWrite: collect(K::MacHead, 3); break;
    case Kind::TableWrite: collect(K::TableLen, 2); break;
    case Kind::Test4: {
      uint8_t sub = s.bytes[3];
      auto it = test4_.find(sub);
      uint32_t v = it != test4_.end() ? it->second : 0x00010000u | sub;
      Answer a;
      if (sub == 0x0B) a.bytes = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
      else a.bytes = Be32Bytes(v);
      if (sub == 0x0C || sub == 0x0D) {
        // Long sub-tests answer when they are done.
        Transport t = s.t;
        uint64_t ep = epoch_;
        Schedule(testTimeMs_, [this, t, ep, a] {
          if (epoch_ == ep && Up()) Reply(S(t), a);
        });
      } else {
        Reply(s, std::move(a));
      }
      break;
    }
    case Kind::LongTest: {
      s.longTestUntil = NowMs() + testTimeMs_;
      s.longTestParams = 0;
      Note(s, "long test " + HexBytes(&s.bytes[3], 1) + " started");
      Transport t = s.t;
      uint64_t ep = epoch_;
      Schedule(testTimeMs_, [this, t, ep] {
        if (epoch_ != ep || !Up()) return;
        Session& ss = S(t);
        ss.longTestUntil = 0;
        ReplyTestResult(ss);
      });
      break;
    }
  }
}

void VirtualPrinter::Impl::CollectByte(Session& s, uint8_t b) {
  using K = Session::Collect;
  auto keep = [&] {
    if (!s.draining) s.data.push_back(b);
  };
  switch (s.collect) {
    case K::EdsHeader:
      s.data.push_back(b);
      if (s.data.size() == 24) {
        s.declared = Be16(s.data.data() + 16);
        s.draining = s.declared > kMaxEdsPayload;
        s.need = s.declared;
        s.collect = K::EdsPayload;
        if (s.need == 0) FinishCollect(s);
      }
      return;
    case K::Dots:
      s.data.push_back(b);
      if ((b == 0x80 && s.data.size() >= 8) || s.data.size() >= 255) FinishCollect(s);
      return;
    case K::ValueLen:
    case K::MacHead:
    case K::TableLen: {
      s.data.push_back(b);
      size_t headLen = s.collect == K::MacHead ? 3 : 2;
      if (s.data.size() < headLen) return;
      if (s.collect == K::MacHead) s.param = s.data[0];
      s.declared = Be16(s.data.data() + headLen - 2);
      size_t limit = s.collect == K::ValueLen ? kMaxValueData : s.collect == K::MacHead ? kMaxMacFrame : 0xFFFF;
      s.draining = s.declared > limit;
      s.need = s.declared;
      s.data.clear();
      s.collect = s.collect == K::ValueLen ? K::ValueData : s.collect == K::MacHead ? K::MacData : K::TableData;
      if (s.need == 0) FinishCollect(s);
      return;
    }
    case K::EdsPayload:
    case K::ValueData:
    case K::MacData:
    case K::TableData:
      keep();
      if (--s.need == 0) FinishCollect(s);
      return;
    case K::None: s.cmd = Session::Cmd::Idle; return;
  }
}

void VirtualPrinter::Impl::FinishCollect(Session& s) {
  using K = Session::Collect;
  K what = s.collect;
  s.cmd = Session::Cmd::Idle;
  s.collect = K::None;
  bool ok = false;
  if (s.draining) {
    ++counters_.refusedFrames;
    Note(s, "data of " + std::to_string(s.declared) + " bytes is too long: refused");
  } else {
    switch (what) {
      case K::EdsPayload:
        ok = CheckBlock(s.data);
        if (ok) eds_ = s.data;
        else Note(s, "settings block with a wrong checksum or length refused");
        break;
      case K::Dots: {
        bool ended = s.data.size() >= 8 && s.data.back() == 0x80;
        uint8_t marker = s.data[3];
        if (ended && marker == 0x00) {
          // Dot test: the verdict is the test result.
          ReplyTestResult(s);
          s.data.clear();
          s.bytes.clear();
          return;
        }
        ok = ended && marker == 0x01;
        if (ok) dots_ = s.data;
        break;
      }
      case K::ValueData:
        ok = true;
        devValues_[s.bytes] = s.data;
        break;
      case K::MacData: {
        std::vector<std::vector<uint8_t>> blocks;
        size_t pos = 0;
        ok = !s.data.empty();
        while (ok && pos < s.data.size()) {
          if (s.data.size() - pos < 24) {
            ok = false;
            break;
          }
          size_t len = Be16(s.data.data() + pos + 16);
          if (s.data.size() - pos - 24 < len) {
            ok = false;
            break;
          }
          std::vector<uint8_t> block(s.data.begin() + static_cast<std::ptrdiff_t>(pos),
                                     s.data.begin() + static_cast<std::ptrdiff_t>(pos + 24 + len));
          ok = CheckBlock(block);
          blocks.push_back(std::move(block));
          pos += 24 + len;
        }
        if (ok) {
          if (s.param == 0 && blocks[0].size() >= 30) mac_.assign(blocks[0].begin() + 24, blocks[0].begin() + 30);
          settingBlocks_[s.param] = std::move(blocks);
        }
        break;
      }
      case K::TableData:
        if (s.declared == 0) {
          ok = true;  // length 0: delete the table
          exchangeTable_.clear();
          Note(s, "exchange table deleted");
          break;
        }
        ok = CheckExchangeTable(s.data);
        if (ok) exchangeTable_ = s.data;
        else Note(s, "exchange table refused: magic, length or checksum wrong");
        break;
      default: break;
    }
  }
  s.data.clear();
  s.data.shrink_to_fit();
  s.bytes.clear();
  s.draining = false;
  ReplyStatus(s, ok);
}

void VirtualPrinter::Impl::ResetRow(Session& s) {
  const auto& b = s.bytes;
  uint8_t fn = b[2], sub = b.size() > 3 ? b[3] : 0;
  std::string what;
  bool restart = false;
  if (fn == 0x40) {
    eds_ = DefaultEds();
    what = "settings block";
  } else if (fn == 0x41) {
    dots_.clear();
    what = "dot pattern";
  } else if (fn == 0x42 || (fn == 0x60 && sub == 0x00)) {
    settings_.ResetDefaults(&restart);
    what = "panel settings";
  } else if (fn == 0x60 && sub == 0x01) {
    counters_.printBytes = counters_.printJobs = 0;
    what = "print counters";
  } else if (fn == 0x60 && sub == 0x02) {
    devValues_.clear();
    what = "service values";
  } else if (fn == 0x61 && sub == 0x00) {
    settingBlocks_.clear();
    mac_ = ParseMac(cfg_.mac);
    what = "settings blocks and MAC address";
  } else if (fn == 0x61 && sub == 0x01) {
    exchangeTable_.clear();
    what = "exchange table";
  } else {
    what = "nothing (unknown row)";
  }
  Note(s, "reset: " + what);
}

std::vector<uint8_t> VirtualPrinter::Impl::QueryAnswer(const std::vector<uint8_t>& cmd) {
  auto it = queryData_.find(cmd);
  if (it != queryData_.end()) return it->second;
  uint8_t g = cmd[1], f = cmd[2];
  auto status = [&] {
    uint8_t flags = (online_ ? 1 : 0) | (paperEmpty_ ? 2 : 0) | (error_ ? 4 : 0) | (power_ ? 8 : 0);
    return std::vector<uint8_t>{flags, 0, static_cast<uint8_t>(pins_), 0};
  };
  if (g == 0x01 && f == 0x01) return status();
  if (g == 0x01 && f == 0x10) {
    std::vector<uint8_t> v = Be32Bytes(counters_.printBytes), j = Be32Bytes(counters_.printJobs),
                         r = Be32Bytes(counters_.restarts);
    v.insert(v.end(), j.begin(), j.end());
    v.insert(v.end(), r.begin(), r.end());
    return v;
  }
  switch (f) {
    case 0x01: return eds_;
    case 0x02: return Text(firmwareVersion_);
    case 0x03: return Text(cfg_.model);
    case 0x04: return Text(cfg_.serial);
    case 0x05: return mac_;
    case 0x07: {
      uint8_t sub = cmd.size() > 3 ? cmd[3] : 0;
      if (sub == 0x00) return Be32Bytes(counters_.printBytes);
      if (sub == 0x01) return Be32Bytes(counters_.restarts);
      return Be32Bytes(0);
    }
    case 0x08: return status();
    case 0x09: {
      std::vector<uint8_t> v = Be32Bytes(ownLine_.baud);
      v.push_back(ownLine_.byteSize);
      v.push_back(ownLine_.parity);
      v.push_back(ownLine_.stopBits);
      v.push_back(ownLine_.xonXoff ? 1 : 0);
      return v;
    }
    case 0x0B: {
      std::vector<uint8_t> ip;
      std::string a = settings_.Get("ip");
      size_t pos = 0;
      for (int i = 0; i < 4; ++i) {
        size_t dot = a.find('.', pos);
        ip.push_back(static_cast<uint8_t>(std::atoi(a.substr(pos, dot - pos).c_str())));
        pos = dot == std::string::npos ? a.size() : dot + 1;
      }
      return ip;
    }
    case 0x0C: return {static_cast<uint8_t>(pins_)};
    case 0x0D: return exchangeTable_;
    case 0x21: return Text(cfg_.deviceId);
    case 0x22: return Text(settings_.Get("printer_name"));
    default: return {};
  }
}

// ---- web-panel mode ------------------------------------------------------------------------------

void VirtualPrinter::Impl::EnterPanel(Session& s) {
  s.mode = Mode::Panel;
  ResetParser(s);
  s.switchToken = 0;
  Note(s, "panel mode");
}

void VirtualPrinter::Impl::LeavePanel(Session& s) {
  s.mode = Mode::Command;
  ResetParser(s);
  s.nibbleNegotiated = false;
  if (s.t == Transport::Serial && !(s.line == ownLine_)) SetSessionLine(s, ownLine_);
  Note(s, "left panel mode");
}

void VirtualPrinter::Impl::SetSessionLine(Session& s, const SerialSettings& line) {
  s.line = line;
  s.outPaused = false;
  ApplyRate(s);
}

void VirtualPrinter::Impl::PanelByte(Session& s, uint8_t b) {
  using P = Session::Pan;
  switch (s.pan) {
    case P::Sync: {
      if (b == kModeSig[s.sigAt]) {
        if (++s.sigAt == sizeof kModeSig) {
          s.pan = P::Fn;
          s.sigAt = 0;
        }
        return;
      }
      // Longest tail of what matched (plus this byte) that starts the signature again.
      std::vector<uint8_t> seen(kModeSig, kModeSig + s.sigAt);
      seen.push_back(b);
      size_t k = std::min(seen.size(), sizeof kModeSig - 1);
      for (; k > 0; --k)
        if (std::equal(seen.end() - static_cast<std::ptrdiff_t>(k), seen.end(), kModeSig)) break;
      s.sigAt = k;
      return;
    }
    case P::Fn:
      s.pan = P::Sync;
      s.bytes.assign(kModeSig, kModeSig + sizeof kModeSig);
      s.bytes.push_back(b);
      switch (b) {
        case 0x7A:
          s.pan = P::Len;
          s.frame.clear();
          return;
        case 0x15:
          ++counters_.commands;
          ReplyBlock(s, s.bytes, false, s.bytes.size());
          break;
        case 0x16:
          ++counters_.commands;
          if (s.t == Transport::Usb) s.padSkip = kUsbCommandPad;
          LeavePanel(s);
          break;
        case 0x55:
          ++counters_.commands;
          LeavePanel(s);
          if (s.t == Transport::Serial) {
            // The firmware follows on the panel line.
            SerialSettings l;
            l.baud = kSerialPanelBaud;
            SetSessionLine(s, l);
          }
          StartFirmwareDownload(s, false);
          break;
        case 0x00:
          ++counters_.commands;
          ReplyEcho(s);
          break;
        default:
          ++counters_.refusedFrames;
          Note(s, "panel command " + HexBytes(&b, 1) + " ignored");
      }
      s.bytes.clear();
      return;
    case P::Len:
      s.frame.push_back(b);
      if (s.frame.size() < 2) return;
      s.frameLen = Be16(s.frame.data());
      s.frameNeed = s.frameLen + 2;
      s.draining = s.frameLen > kMaxPanelRequest;
      s.frame.clear();
      s.pan = P::Body;
      return;
    case P::Body:
      if (!s.draining) s.frame.push_back(b);
      if (--s.frameNeed == 0) {
        PanelRequest(s);
        s.pan = P::Sync;
        s.frame.clear();
        s.draining = false;
      }
      return;
  }
}

void VirtualPrinter::Impl::PanelRequest(Session& s) {
  ++counters_.panelRequests;
  auto error = [&](const char* title, const char* text) {
    std::string html = std::string("<!DOCTYPE html>\n<html><head><title>") + title + "</title></head><body><h1>" +
                       title + "</h1><p>" + text + "</p></body></html>\n";
    ReplyBlock(s, {html.begin(), html.end()}, false);
  };
  if (s.draining) {
    ++counters_.refusedFrames;
    Note(s, "panel request of " + std::to_string(s.frameLen) + " bytes is too long");
    error("Request too large", "The printer takes requests of up to 4096 bytes.");
    return;
  }
  const auto& f = s.frame;
  if (f.size() != s.frameLen + 2 || f[s.frameLen] != 0x1B || f[s.frameLen + 1] != 0x5C) {
    ++counters_.refusedFrames;
    Note(s, "panel request without its end mark");
    error("Bad request", "The request frame did not end as it should.");
    return;
  }
  std::string text(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(s.frameLen));
  if (monitor_) {
    // The record gets the frame with password fields masked.
    std::string masked = text;
    size_t body = masked.find("\r\n\r\n");
    if (body != std::string::npos) {
      std::string tail = masked.substr(body + 4);
      MaskSecretFields(&tail);
      masked = masked.substr(0, body + 4) + tail;
    }
    std::vector<uint8_t> rec;
    rec.reserve(masked.size() + 4);
    rec.push_back(static_cast<uint8_t>(s.frameLen >> 8));
    rec.push_back(static_cast<uint8_t>(s.frameLen));
    rec.insert(rec.end(), masked.begin(), masked.end());
    rec.push_back(0x1B);
    rec.push_back(0x5C);
    Record(s, '<', rec.data(), rec.size(), "panel request");
  }
  PanelAnswer a = HandlePanelRequest(*this, text);
  Note(s, "panel answers " + a.page + (a.restart ? " (restart)" : ""));
  ReplyBlock(s, a.body, a.restart);
  if (a.restart) {
    uint32_t rate = RateFor(s);
    uint64_t sendMs = rate ? (a.body.size() + 4) * 1000ull / rate : 0;
    RestartLater(cfg_.restartDelayMs + static_cast<uint32_t>(std::min<uint64_t>(sendMs, 60000)), "panel change");
  }
}

PanelStatus VirtualPrinter::Impl::PanelState() {
  PanelStatus p;
  p.model = cfg_.model;
  p.deviceId = cfg_.deviceId;
  p.firmwareVersion = firmwareVersion_;
  p.serial = cfg_.serial;
  p.mac = HexBytes(mac_.data(), mac_.size(), ":");
  p.transport = TransportName(currentTransport_);
  p.power = power_;
  p.online = online_;
  p.paperEmpty = paperEmpty_;
  p.error = error_;
  p.lptDownloadMode = lptDownload_;
  p.exchangeTable = !exchangeTable_.empty();
  p.pins = pins_;
  p.printBytes = counters_.printBytes;
  p.printJobs = counters_.printJobs;
  p.restarts = counters_.restarts;
  p.firmwareUpdates = counters_.firmwareUpdates;
  p.configUpdates = counters_.configUpdates;
  p.panelRequests = counters_.panelRequests;
  p.uptimeMs = NowMs() - bootMs_;
  return p;
}

void VirtualPrinter::Impl::PanelKey(const std::string& key) {
  if (key == "online") online_ = !online_;
  else if (key == "download") EnterLptDownloadLocked();
  // Form feed, line feed and tear off move paper only.
}

bool VirtualPrinter::Impl::PanelFirmware(const std::vector<uint8_t>& file, std::string* why) {
  if (!CheckFirmwareFile(file)) {
    *why = "not a firmware file of this printer";
    FirmwareVerdict(false, {});
    return false;
  }
  lastFirmware_ = file;
  FirmwareVerdict(true, FirmwareFileVersion(file));
  return true;
}

bool VirtualPrinter::Impl::PanelConfig(const std::vector<uint8_t>& file, std::string* why) {
  return TakeConfig(file, why);
}

bool VirtualPrinter::Impl::TakeConfig(const std::vector<uint8_t>& file, std::string* why) {
  std::string content;
  std::map<std::string, std::string> changes;
  bool restart = false;
  bool ok = CheckConfigFile(file, &content);
  if (!ok) *why = "not a configuration file";
  else ok = settings_.ParseConfText(content, &changes, why) && settings_.Apply(changes, true, &restart, why);
  if (!ok) {
    ++counters_.configRejected;
    verdict_ = ImageVerdict::Rejected;
    return false;
  }
  lastConfig_ = file;
  ++counters_.configUpdates;
  verdict_ = ImageVerdict::Accepted;
  return true;
}

// ---- firmware and file reception --------------------------------------------------------------------

// Every way a firmware image comes in ends here: the verdict, its counter and, for a good
// image, the version it brings after the restart.
void VirtualPrinter::Impl::FirmwareVerdict(bool valid, const std::string& version) {
  verdict_ = valid ? ImageVerdict::Accepted : ImageVerdict::Rejected;
  if (valid) ++counters_.firmwareUpdates;
  else ++counters_.firmwareRejected;
  if (valid && !version.empty()) pendingVersion_ = version;
}

void VirtualPrinter::Impl::StartFirmwareDownload(Session& s, bool holdVerdict) {
  s.mode = Mode::FirmwareDownload;
  ResetParser(s);
  s.image = std::make_unique<ImageReceiver>();
  s.holdVerdict = holdVerdict;
  s.imageEpoch = ++tokens_;
  verdict_ = ImageVerdict::Receiving;
  Note(s, "waiting for a firmware image");
}

void VirtualPrinter::Impl::FirmwareBytes(Session& s, const uint8_t* d, size_t n, size_t* used) {
  if (s.image->Complete()) {
    *used = n;  // the verdict is out: nothing more is taken until the restart
    return;
  }
  bool first = !s.image->Started();
  size_t k = s.image->Feed(d, n);
  *used = k ? k : n;
  s.lastImageMs = NowMs();
  if (s.image->Complete()) {
    FinishImage(s, s.image->Valid());
  } else if (first) {
    Transport t = s.t;
    uint64_t ep = s.imageEpoch;
    Schedule(cfg_.imageIdleMs, [this, t, ep] { ImageIdleCheck(t, ep); });
  }
}

void VirtualPrinter::Impl::ImageIdleCheck(Transport t, uint64_t epoch) {
  Session& s = S(t);
  if (s.imageEpoch != epoch || (s.mode != Mode::FirmwareDownload && s.mode != Mode::FileReception)) return;
  if (s.image && s.image->Complete()) return;
  uint64_t now = NowMs(), quiet = now - s.lastImageMs;
  if (quiet < cfg_.imageIdleMs) {
    Schedule(static_cast<uint32_t>(cfg_.imageIdleMs - quiet), [this, t, epoch] { ImageIdleCheck(t, epoch); });
    return;
  }
  if (s.image) {
    Note(s, "image ended by silence");
    s.image->EndByIdle();
    FinishImage(s, s.image->Valid());
    return;
  }
  // A configuration file that stopped half way.
  Note(s, "configuration file cut short");
  ++counters_.configRejected;
  verdict_ = ImageVerdict::Rejected;
  s.file = Session::File::None;
  s.fileBuf.clear();
  s.mode = Mode::Command;
}

void VirtualPrinter::Impl::FinishImage(Session& s, bool valid) {
  lastFirmware_ = s.image->Stored();
  FirmwareVerdict(valid, s.image->Version());
  Note(s, std::string("firmware image ") + (valid ? "accepted" : "rejected") + " (" +
              std::to_string(s.image->Received()) + " bytes)");
  if (s.holdVerdict) {
    // Shown on the status lines until the host resets the printer, or for a while.
    signal_ = valid ? Signal::Success : Signal::Failure;
    signalOn_ = s.t;
    ApplyModem(s);
    uint64_t ep = epoch_;
    Schedule(cfg_.verdictHoldMs, [this, ep] {
      if (epoch_ == ep) RestartLocked("firmware verdict held long enough");
    });
    return;
  }
  if (valid) {
    RestartLater(cfg_.restartDelayMs, "new firmware");
    return;
  }
  s.image.reset();
  s.mode = Mode::Command;
  ResetParser(s);
  if (s.t == Transport::Serial) SetSessionLine(s, ownLine_);
}

void VirtualPrinter::Impl::FileByte(Session& s, const uint8_t* d, size_t n, size_t* used) {
  using F = Session::File;
  size_t i = 0;
  s.lastImageMs = NowMs();
  while (i < n && s.mode == Mode::FileReception) {
    uint8_t b = d[i++];
    s.fileBuf.push_back(b);
    if (--s.fileNeed > 0) continue;
    if (s.file == F::ConfigHead) {
      if (std::equal(s.fileBuf.begin(), s.fileBuf.end(), kConfigEndFrame)) {
        Note(s, "configuration end frame");
        s.file = F::None;
        s.fileBuf.clear();
        s.mode = Mode::Command;
        break;
      }
      s.file = F::ConfigBody;
      s.fileNeed = (s.fileBuf[11] | (static_cast<size_t>(s.fileBuf[12]) << 8)) + 2;
      continue;
    }
    // The whole configuration file is in.
    std::string why;
    bool ok = TakeConfig(s.fileBuf, &why);
    Note(s, ok ? "configuration file applied" : "configuration file rejected: " + why);
    s.file = F::None;
    s.fileBuf.clear();
    s.fileBuf.shrink_to_fit();
    s.mode = Mode::Command;
    if (ok) RestartLater(cfg_.restartDelayMs, "new configuration");
  }
  *used = i;
}

// ---- resets, restarts and power --------------------------------------------------------------------

void VirtualPrinter::Impl::HostReset(Session& s, uint32_t leadMs) {
  if (s.mode == Mode::FirmwareDownload || signal_ != Signal::None) {
    RestartLater(leadMs, "reset by the host");
    return;
  }
  SoftInit(s);
}

void VirtualPrinter::Impl::SoftInit(Session& s) {
  if (s.mode == Mode::Panel) LeavePanel(s);
  s.mode = Mode::Command;
  s.file = Session::File::None;
  s.fileBuf.clear();
  s.image.reset();
  ResetParser(s);
  EndPrintRun(s);
  s.longTestUntil = 0;
  Note(s, "initialised");
}

void VirtualPrinter::Impl::RestartLater(uint32_t delayMs, const char* why) {
  uint64_t ep = epoch_;
  Schedule(delayMs, [this, ep, why] {
    if (epoch_ == ep) RestartLocked(why);
  });
}

void VirtualPrinter::Impl::RestartLocked(const char* why) {
  if (!power_ || away_) return;
  away_ = true;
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
  comebackScheduled_ = fault_.kind != FaultKind::NeverBack;
  if (comebackScheduled_) {
    uint64_t ep = epoch_;
    Schedule(restartMs_, [this, ep] { ComeBack(ep); });
  }
}

void VirtualPrinter::Impl::ComeBack(uint64_t epoch) {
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

void VirtualPrinter::Impl::BootLocked() {
  const auto& now = settings_.Values();
  auto changed = [&](const char* name) {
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

void VirtualPrinter::Impl::ResetSession(Session& s) {
  Session fresh;
  fresh.t = s.t;
  fresh.port = s.port;
  fresh.boundBy = s.boundBy;
  fresh.open = s.open;
  fresh.disconnected = s.disconnected;
  fresh.hostLine = s.hostLine;
  fresh.hostLineKnown = s.hostLineKnown;
  fresh.dtr = s.dtr;
  fresh.line = ownLine_;
  s = std::move(fresh);
  ApplyRate(s);
}

void VirtualPrinter::Impl::PowerOffLocked() {
  if (!power_) return;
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

void VirtualPrinter::Impl::PowerOnLocked() {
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

// ---- status formats ----------------------------------------------------------------------------------

uint8_t VirtualPrinter::Impl::UsbStatusLocked() const {
  uint8_t st = 0;
  bool success = signal_ == Signal::Success && signalOn_ == Transport::Usb;
  bool failure = signal_ == Signal::Failure && signalOn_ == Transport::Usb;
  if (online_ && !success) st |= plat::kUsbStatusSelect;
  if (paperEmpty_ || failure) st |= plat::kUsbStatusPaperEmpty;
  if (!error_) st |= plat::kUsbStatusNotError;
  return st;
}

uint8_t VirtualPrinter::Impl::ParallelStatusLocked() const {
  if (!power_) return plat::kParStatusPowerOff;
  uint8_t st = 0;
  bool success = signal_ == Signal::Success && signalOn_ == Transport::Parallel;
  bool failure = signal_ == Signal::Failure && signalOn_ == Transport::Parallel;
  if (online_ && !success) st |= plat::kParStatusSelected;
  if (!online_) st |= plat::kParStatusOffline;
  if (paperEmpty_ || failure) st |= plat::kParStatusPaperEmpty;
  return st;
}

std::vector<uint8_t> VirtualPrinter::Impl::DeviceIdBytes() const {
  size_t n = std::min<size_t>(cfg_.deviceId.size() + 2, 0xFFFF);
  std::vector<uint8_t> v(n);
  v[0] = static_cast<uint8_t>(n >> 8);
  v[1] = static_cast<uint8_t>(n);
  std::copy_n(cfg_.deviceId.data(), n - 2, v.data() + 2);
  return v;
}

std::vector<uint8_t> VirtualPrinter::Impl::DefaultEds() const {
  // Header: a tag, the model, payload length, payload sum, a layout version.
  std::vector<uint8_t> b(24 + 64, 0);
  std::memcpy(b.data(), "NVK-EDS1", 8);
  for (size_t i = 0; i < 8 && i < cfg_.model.size(); ++i) b[8 + i] = static_cast<uint8_t>(cfg_.model[i]);
  PutBe16(b.data() + 16, 64);
  b[20] = 1;
  uint8_t* p = b.data() + 24;
  p[0] = 0;                                   // emulation
  p[1] = static_cast<uint8_t>(cfg_.pins == 24 ? 24 : 9);
  p[2] = 3;                                   // density
  p[3] = 10;                                  // pitch
  p[4] = 66;                                  // page length
  FillBlockChecksum(&b);
  return b;
}

// ---- register handshake ------------------------------------------------------------------------------

namespace {
constexpr uint8_t kRegNotBusy = 0x80, kRegSelect = 0x10, kRegNoError = 0x08, kRegPaperOut = 0x20;
}

uint8_t VirtualPrinter::Impl::RegReadStatus() {
  Lock lk(mu_);
  if (!Up()) return 0x00;
  uint8_t st = kRegSelect | (paperEmpty_ ? kRegPaperOut : 0);
  if (lptRejected_) return st | kRegNotBusy;  // error line active: the image was refused
  st |= kRegNoError;
  if (!lptDownload_) return st;  // outside its download mode the printer stays busy
  if (std::chrono::steady_clock::now() >= lptBusyUntil_) st |= kRegNotBusy;
  return st;
}

uint8_t VirtualPrinter::Impl::RegReadControl() {
  Lock lk(mu_);
  return regControl_;
}

uint8_t VirtualPrinter::Impl::RegReadData() {
  Lock lk(mu_);
  return regData_;
}

void VirtualPrinter::Impl::RegWriteData(uint8_t v) {
  Lock lk(mu_);
  regData_ = v;
}

void VirtualPrinter::Impl::RegWriteControl(uint8_t v) {
  Lock lk(mu_);
  bool strobe = !(regControl_ & 0x01) && (v & 0x01);
  regControl_ = v;
  if (!strobe || !Up() || !lptDownload_ || !lptImage_) return;
  auto now = std::chrono::steady_clock::now();
  if (now < lptBusyUntil_) return;  // strobed while busy: the byte is lost
  bool first = !lptImage_->Started();
  lptImage_->Feed(&regData_, 1);
  lptLastByteMs_ = NowMs();
  lptBusyUntil_ = now + std::chrono::nanoseconds(static_cast<int64_t>(cfg_.lptByteBusyUs * 1000.0 / scale_));
  if (lptImage_->Complete()) {
    LptImageDone(lptImage_->Valid());
  } else if (first) {
    uint64_t ep = lptEpoch_;
    Schedule(cfg_.imageIdleMs, [this, ep] { LptIdleCheck(ep); });
  }
}

void VirtualPrinter::Impl::LptIdleCheck(uint64_t epoch) {
  if (epoch != lptEpoch_ || !lptDownload_ || !lptImage_) return;
  uint64_t quiet = NowMs() - lptLastByteMs_;
  if (quiet < cfg_.imageIdleMs) {
    Schedule(static_cast<uint32_t>(cfg_.imageIdleMs - quiet), [this, epoch] { LptIdleCheck(epoch); });
    return;
  }
  lptImage_->EndByIdle();
  LptImageDone(lptImage_->Valid());
}

void VirtualPrinter::Impl::LptImageDone(bool valid) {
  lptDownload_ = false;
  lastFirmware_ = lptImage_->Stored();
  FirmwareVerdict(valid, lptImage_->Version());
  if (valid) RestartLater(10, "new firmware by the download handshake");
  else lptRejected_ = true;
  lptImage_.reset();
}

void VirtualPrinter::Impl::EnterLptDownloadLocked() {
  if (!Up()) return;
  lptDownload_ = true;
  lptRejected_ = false;
  lptImage_ = std::make_unique<ImageReceiver>();
  ++lptEpoch_;
  verdict_ = ImageVerdict::Receiving;
}

// ---- public API --------------------------------------------------------------------------------------

void VirtualPrinter::Impl::SetPower(bool on) {
  Lock lk(mu_);
  if (on) PowerOnLocked();
  else PowerOffLocked();
}
bool VirtualPrinter::Impl::Power() {
  Lock lk(mu_);
  return power_;
}
void VirtualPrinter::Impl::SetOnline(bool online) {
  Lock lk(mu_);
  online_ = online;
}
void VirtualPrinter::Impl::SetPaperEmpty(bool empty) {
  Lock lk(mu_);
  paperEmpty_ = empty;
}
void VirtualPrinter::Impl::SetError(bool error) {
  Lock lk(mu_);
  error_ = error;
}
bool VirtualPrinter::Impl::Present() {
  Lock lk(mu_);
  return Up();
}
Mode VirtualPrinter::Impl::CurrentMode(Transport t) {
  Lock lk(mu_);
  return S(t).mode;
}
int VirtualPrinter::Impl::Pins() {
  Lock lk(mu_);
  return pins_;
}
std::string VirtualPrinter::Impl::FirmwareVersion() {
  Lock lk(mu_);
  return firmwareVersion_;
}
void VirtualPrinter::Impl::RestartNow() {
  Lock lk(mu_);
  RestartLocked("asked for");
}
uint8_t VirtualPrinter::Impl::UsbStatus() {
  Lock lk(mu_);
  return UsbStatusLocked();
}
uint8_t VirtualPrinter::Impl::ParallelStatus() {
  Lock lk(mu_);
  return ParallelStatusLocked();
}

void VirtualPrinter::Impl::SetFault(Fault f) {
  Lock lk(mu_);
  Fault old = fault_;
  fault_ = f;
  faultBytes_ = 0;
  if (old.kind == FaultKind::PowerOff && f.kind != FaultKind::PowerOff) PowerOnLocked();
  if (old.kind == FaultKind::PaperOut && f.kind != FaultKind::PaperOut) paperEmpty_ = false;
  if (old.kind == FaultKind::DisconnectAtByte) {
    for (Session& s : sessions_) {
      if (!s.disconnected) continue;
      s.disconnected = false;
      if (s.port && Up()) s.port->SetPresent(true);
    }
  }
  if (old.kind == FaultKind::NeverBack && f.kind != FaultKind::NeverBack && away_ && !comebackScheduled_)
    ComeBack(epoch_);
  if (f.kind == FaultKind::PowerOff) PowerOffLocked();
  if (f.kind == FaultKind::PaperOut) paperEmpty_ = true;
  ApplyStall();
}
Fault VirtualPrinter::Impl::CurrentFault() {
  Lock lk(mu_);
  return fault_;
}
void VirtualPrinter::Impl::AddScript(ScriptRule rule) {
  Lock lk(mu_);
  if (rule.match.empty() || rule.match.size() > kMaxScriptMatch) return;
  scriptMax_ = std::max(scriptMax_, rule.match.size());
  scripts_.push_back(std::move(rule));
}
void VirtualPrinter::Impl::ClearScripts() {
  Lock lk(mu_);
  scripts_.clear();
  scriptMax_ = 0;
}
std::vector<uint8_t> VirtualPrinter::Impl::EdsBlock() {
  Lock lk(mu_);
  return eds_;
}
void VirtualPrinter::Impl::SetEdsBlock(const std::vector<uint8_t>& block) {
  Lock lk(mu_);
  eds_ = block;
  if (eds_.size() < 24) eds_.resize(24, 0);
  PutBe16(eds_.data() + 16, static_cast<uint16_t>(std::min<size_t>(eds_.size() - 24, 0xFFFF)));
  FillBlockChecksum(&eds_);
}
void VirtualPrinter::Impl::SetQueryData(const std::vector<uint8_t>& command, std::vector<uint8_t> data) {
  Lock lk(mu_);
  queryData_[command] = std::move(data);
}
std::optional<std::vector<uint8_t>> VirtualPrinter::Impl::QueryData(const std::vector<uint8_t>& command) {
  Lock lk(mu_);
  if (command.size() < 3 || command[0] != 0x1D) return std::nullopt;
  const CmdDef* def = FindCmd(command[1], command[2]);
  if (!def || def->kind != Kind::Query || command.size() != (def->sub ? 4u : 3u)) return std::nullopt;
  return QueryAnswer(command);
}
std::vector<uint8_t> VirtualPrinter::Impl::ExchangeTable() {
  Lock lk(mu_);
  return exchangeTable_;
}
void VirtualPrinter::Impl::SetExchangeTable(std::vector<uint8_t> image) {
  Lock lk(mu_);
  exchangeTable_ = std::move(image);
}
std::vector<uint8_t> VirtualPrinter::Impl::Mac() {
  Lock lk(mu_);
  return mac_;
}
SerialSettings VirtualPrinter::Impl::SerialLine() {
  Lock lk(mu_);
  return ownLine_;
}
void VirtualPrinter::Impl::SetSerialLine(const SerialSettings& l) {
  Lock lk(mu_);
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
void VirtualPrinter::Impl::SetTestResult(uint8_t r) {
  Lock lk(mu_);
  testResult_ = r;
}
void VirtualPrinter::Impl::SetTest4Value(uint8_t sub, uint32_t v) {
  Lock lk(mu_);
  test4_[sub] = v;
}
std::optional<std::vector<uint8_t>> VirtualPrinter::Impl::DevValue(const std::vector<uint8_t>& command) {
  Lock lk(mu_);
  auto it = devValues_.find(command);
  if (it == devValues_.end()) return std::nullopt;
  return it->second;
}
void VirtualPrinter::Impl::SetTestTimeMs(uint32_t ms) {
  Lock lk(mu_);
  testTimeMs_ = ms;
}
void VirtualPrinter::Impl::SetRestartMs(uint32_t ms) {
  Lock lk(mu_);
  restartMs_ = ms;
}
std::string VirtualPrinter::Impl::Setting(const std::string& name) {
  Lock lk(mu_);
  return settings_.Get(name);
}
void VirtualPrinter::Impl::SetSetting(const std::string& name, const std::string& value) {
  Lock lk(mu_);
  std::string err;
  bool restart = false;
  settings_.Apply({{name, value}}, false, &restart, &err);
}
void VirtualPrinter::Impl::EnterLptDownloadMode() {
  Lock lk(mu_);
  EnterLptDownloadLocked();
}
bool VirtualPrinter::Impl::LptDownloadMode() {
  Lock lk(mu_);
  return lptDownload_;
}
ImageVerdict VirtualPrinter::Impl::LastImageVerdict() {
  Lock lk(mu_);
  return verdict_;
}
Counters VirtualPrinter::Impl::GetCounters() {
  Lock lk(mu_);
  return counters_;
}
std::vector<uint8_t> VirtualPrinter::Impl::PrintData() {
  Lock lk(mu_);
  return printData_;
}
void VirtualPrinter::Impl::ClearPrintData() {
  Lock lk(mu_);
  printData_.clear();
}
std::vector<uint8_t> VirtualPrinter::Impl::LastFirmwareImage() {
  Lock lk(mu_);
  return lastFirmware_;
}
std::vector<uint8_t> VirtualPrinter::Impl::LastConfigFile() {
  Lock lk(mu_);
  return lastConfig_;
}
void VirtualPrinter::Impl::SetMonitor(std::function<void(const MonitorEvent&)> fn) {
  Lock lk(mu_);
  monitor_ = std::move(fn);
}

}  // namespace vprinter
