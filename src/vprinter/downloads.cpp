// Downloads: firmware images (entered by command, by the panel's firmware mode, or as a
// headed file in command mode), configuration files, their verdicts, and the byte-by-byte
// firmware download over the raw parallel registers.
#include <algorithm>

#include "vprinter/printer_core.h"

namespace vprinter {

using namespace proto;

// Every way a firmware image comes in ends here: the verdict, its counter and, for a good
// image, the version it brings after the restart.
void PrinterCore::FirmwareVerdict(bool valid, const std::string& version) {
  verdict_ = valid ? ImageVerdict::Accepted : ImageVerdict::Rejected;
  if (valid) ++counters_.firmwareUpdates;
  else ++counters_.firmwareRejected;
  if (valid && !version.empty()) pendingVersion_ = version;
}

void PrinterCore::StartFirmwareDownload(Session& s, bool holdVerdict) {
  s.mode = Mode::FirmwareDownload;
  ResetParser(s);
  s.rx.image = std::make_unique<ImageReceiver>();
  s.rx.holdVerdict = holdVerdict;
  s.rx.epoch = ++tokens_;
  verdict_ = ImageVerdict::Receiving;
  Note(s, "waiting for a firmware image");
}

// ESC ] V25M... came in command mode: the rest of a firmware file or a configuration file
// follows (its head is in s.bytes).
void PrinterCore::StartFileReception(Session& s, bool firmware) {
  EndPrintRun(s);
  s.mode = Mode::FileReception;
  s.rx.lastByteMs = feedNowMs_;
  s.rx.epoch = ++tokens_;
  if (firmware) {
    Note(s, "firmware file arriving");
    s.rx.image = std::make_unique<ImageReceiver>();
    s.rx.holdVerdict = false;
    verdict_ = ImageVerdict::Receiving;
    s.rx.image->Feed(s.bytes.data(), s.bytes.size());
  } else {
    Note(s, "configuration file arriving");
    s.rx.file = Reception::File::ConfigHead;
    s.rx.buf = s.bytes;
    s.rx.need = kConfigHeadLength - s.bytes.size();
  }
  s.bytes.clear();
  Transport t = s.t;
  uint64_t ep = s.rx.epoch;
  Schedule(cfg_.imageIdleMs, [this, t, ep] { mu_.AssertHeld(); ImageIdleCheck(t, ep); });
}

void PrinterCore::FirmwareBytes(Session& s, const uint8_t* d, size_t n, size_t* used) {
  if (s.rx.image->Complete()) {
    *used = n;  // the verdict is out: nothing more is taken until the restart
    return;
  }
  bool first = !s.rx.image->Started();
  size_t k = s.rx.image->Feed(d, n);
  *used = k ? k : n;
  s.rx.lastByteMs = NowMs();
  if (s.rx.image->Complete()) {
    FinishImage(s, s.rx.image->Valid());
  } else if (first) {
    Transport t = s.t;
    uint64_t ep = s.rx.epoch;
    Schedule(cfg_.imageIdleMs, [this, t, ep] { mu_.AssertHeld(); ImageIdleCheck(t, ep); });
  }
}

void PrinterCore::ImageIdleCheck(Transport t, uint64_t epoch) {
  Session& s = S(t);
  if (s.rx.epoch != epoch || (s.mode != Mode::FirmwareDownload && s.mode != Mode::FileReception)) return;
  if (s.rx.image && s.rx.image->Complete()) return;
  uint64_t now = NowMs(), quiet = now - s.rx.lastByteMs;
  if (quiet < cfg_.imageIdleMs) {
    Schedule(static_cast<uint32_t>(cfg_.imageIdleMs - quiet), [this, t, epoch] { mu_.AssertHeld(); ImageIdleCheck(t, epoch); });
    return;
  }
  if (s.rx.image) {
    Note(s, "image ended by silence");
    s.rx.image->EndByIdle();
    FinishImage(s, s.rx.image->Valid());
    return;
  }
  // A configuration file that stopped half way.
  Note(s, "configuration file cut short");
  ++counters_.configRejected;
  verdict_ = ImageVerdict::Rejected;
  s.rx.file = Reception::File::None;
  s.rx.buf.clear();
  s.mode = Mode::Command;
}

void PrinterCore::FinishImage(Session& s, bool valid) {
  lastFirmware_ = s.rx.image->Stored();
  if (s.rx.holdVerdict && fault_.kind == FaultKind::NoVerdict) {
    // The printer took the image and never decides: the status lines stay as they are,
    // nothing more is taken, and only the host's reset (a restart) ends it.
    Note(s, "firmware image taken, no verdict (no-verdict fault)");
    return;
  }
  FirmwareVerdict(valid, s.rx.image->Version());
  Note(s, std::string("firmware image ") + (valid ? "accepted" : "rejected") + " (" +
              std::to_string(s.rx.image->Received()) + " bytes)");
  if (s.rx.holdVerdict) {
    // Shown on the status lines until the host resets the printer, or for a while.
    signal_ = valid ? Signal::Success : Signal::Failure;
    signalOn_ = s.t;
    ApplyModem(s);
    uint64_t ep = epoch_;
    Schedule(cfg_.verdictHoldMs, [this, ep] {
      mu_.AssertHeld();  // timer callbacks run with mu_ held
      if (epoch_ == ep) RestartLocked("firmware verdict held long enough");
    });
    return;
  }
  if (valid) {
    RestartLater(cfg_.restartDelayMs, "new firmware");
    return;
  }
  s.rx.image.reset();
  s.mode = Mode::Command;
  ResetParser(s);
  if (s.t == Transport::Serial) SetSessionLine(s, ownLine_);
}

void PrinterCore::FileBytes(Session& s, const uint8_t* d, size_t n, size_t* used) {
  using F = Reception::File;
  size_t i = 0;
  s.rx.lastByteMs = NowMs();
  while (i < n && s.mode == Mode::FileReception) {
    uint8_t b = d[i++];
    s.rx.buf.push_back(b);
    if (--s.rx.need > 0) continue;
    if (s.rx.file == F::ConfigHead) {
      if (std::equal(s.rx.buf.begin(), s.rx.buf.end(), kConfigEndFrame)) {
        Note(s, "configuration end frame");
        s.rx.file = F::None;
        s.rx.buf.clear();
        s.mode = Mode::Command;
        break;
      }
      s.rx.file = F::ConfigBody;
      s.rx.need = (s.rx.buf[kConfigLengthAt] | (static_cast<size_t>(s.rx.buf[kConfigLengthAt + 1]) << 8)) + 2;
      continue;
    }
    // The whole configuration file is in.
    std::string why;
    bool ok = TakeConfig(s.rx.buf, &why);
    Note(s, ok ? "configuration file applied" : "configuration file rejected: " + why);
    s.rx.file = F::None;
    s.rx.buf.clear();
    s.rx.buf.shrink_to_fit();
    s.mode = Mode::Command;
    if (ok) RestartLater(cfg_.restartDelayMs, "new configuration");
  }
  *used = i;
}

bool PrinterCore::TakeConfig(const std::vector<uint8_t>& file, std::string* why) {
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

// ---- register handshake ------------------------------------------------------------------------------

namespace {
// Clock milliseconds without a byte after the image's end before the loader acts on it,
// and how much of what follows the image it keeps with it (a line end, padding).
constexpr uint32_t kLptTailQuietMs = 200;
constexpr size_t kLptTailKeep = 4096;
}  // namespace

uint8_t PrinterCore::RegReadStatus() {
  Lock lk(mu_);
  if (!Up()) return 0x00;
  uint8_t st = kRegSelect | (paperEmpty_ ? kRegPaperOut : 0);
  if (lptRejected_) return st | kRegNotBusy;  // error line active: the image was refused
  st |= kRegNoError;
  if (!lptDownload_) return st;  // outside its download mode the printer stays busy
  if (std::chrono::steady_clock::now() >= lptBusyUntil_) st |= kRegNotBusy;
  return st;
}

uint8_t PrinterCore::RegReadControl() {
  Lock lk(mu_);
  return regControl_;
}

uint8_t PrinterCore::RegReadData() {
  Lock lk(mu_);
  return regData_;
}

void PrinterCore::RegWriteData(uint8_t v) {
  Lock lk(mu_);
  regData_ = v;
}

void PrinterCore::RegWriteControl(uint8_t v) {
  Lock lk(mu_);
  bool strobe = !(regControl_ & kRegStrobe) && (v & kRegStrobe);
  regControl_ = v;
  if (!strobe || !Up() || !lptDownload_) return;
  auto now = std::chrono::steady_clock::now();
  if (now < lptBusyUntil_) return;  // strobed while busy: the byte is lost
  if (lptTail_) {
    if (lastFirmware_.size() < kLptTailKeep + lptImageBytes_) lastFirmware_.push_back(regData_);
    lptLastByteMs_ = NowMs();
    lptBusyUntil_ = now + std::chrono::nanoseconds(static_cast<int64_t>(cfg_.lptByteBusyUs * 1000.0 / scale_));
    return;
  }
  if (!lptImage_) return;
  bool first = !lptImage_->Started();
  lptImage_->Feed(&regData_, 1);
  lptLastByteMs_ = NowMs();
  lptBusyUntil_ = now + std::chrono::nanoseconds(static_cast<int64_t>(cfg_.lptByteBusyUs * 1000.0 / scale_));
  if (lptImage_->Complete()) {
    LptImageDone(lptImage_->Valid());
  } else if (first) {
    uint64_t ep = lptEpoch_;
    Schedule(cfg_.imageIdleMs, [this, ep] { mu_.AssertHeld(); LptIdleCheck(ep); });
  }
}

void PrinterCore::LptIdleCheck(uint64_t epoch) {
  if (epoch != lptEpoch_ || !lptDownload_ || !lptImage_) return;
  uint64_t quiet = NowMs() - lptLastByteMs_;
  if (quiet < cfg_.imageIdleMs) {
    Schedule(static_cast<uint32_t>(cfg_.imageIdleMs - quiet), [this, epoch] { mu_.AssertHeld(); LptIdleCheck(epoch); });
    return;
  }
  lptImage_->EndByIdle();
  LptImageDone(lptImage_->Valid());
}

void PrinterCore::LptImageDone(bool valid) {
  lastFirmware_ = lptImage_->Stored();
  lptImageBytes_ = lastFirmware_.size();
  FirmwareVerdict(valid, lptImage_->Version());
  lptImage_.reset();
  lptTail_ = true;
  lptTailValid_ = valid;
  lptLastByteMs_ = NowMs();
  uint64_t ep = lptEpoch_;
  Schedule(kLptTailQuietMs, [this, ep] { mu_.AssertHeld(); LptTailCheck(ep); });
}

void PrinterCore::LptTailCheck(uint64_t epoch) {
  if (epoch != lptEpoch_ || !lptDownload_ || !lptTail_) return;
  uint64_t quiet = NowMs() - lptLastByteMs_;
  if (quiet < kLptTailQuietMs) {
    Schedule(static_cast<uint32_t>(kLptTailQuietMs - quiet), [this, epoch] { mu_.AssertHeld(); LptTailCheck(epoch); });
    return;
  }
  lptDownload_ = false;
  lptTail_ = false;
  if (lptTailValid_) RestartLater(10, "new firmware by the download handshake");
  else lptRejected_ = true;
}

void PrinterCore::EnterLptDownloadLocked() {
  if (!Up()) return;
  lptDownload_ = true;
  lptRejected_ = false;
  lptTail_ = false;
  lptImage_ = std::make_unique<ImageReceiver>();
  ++lptEpoch_;
  verdict_ = ImageVerdict::Receiving;
}

}  // namespace vprinter
