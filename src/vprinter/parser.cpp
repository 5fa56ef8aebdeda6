// Command-mode input: the loop over each chunk from the host (images and files, print
// runs, the idle drop, scripts), print data, serial flow control, and the command parser
// with one handler per state. What a complete command does is in commands.cpp; mode
// commands (1D 1A ... MODE fn) and the print head sequence (ESC GS BEL) end here.
#include <algorithm>
#include <cstring>

#include "vprinter/printer_core.h"

namespace vprinter {

using namespace proto;
using C = CommandParser::State;

void PrinterCore::Feed(Session& s, const uint8_t* d, size_t n) {
  currentTransport_ = s.t;
  std::vector<uint8_t> raw;  // bytes for the record; request frames are recorded whole
  auto flush = [&] {
    mu_.AssertHeld();  // called from Feed only
    if (!raw.empty()) Record(s, '<', raw.data(), raw.size());
    raw.clear();
  };
  const uint64_t now = feedNowMs_ = NowMs();  // one time for the whole chunk: it arrived at once
  size_t i = 0;
  while (i < n) {
    if (s.disconnected || s.downloadStalled) {
      // A download fault took the cable or stalled the link in the middle of this chunk:
      // the rest never arrived, or waits for the link.
      flush();
      if (s.downloadStalled) s.stash.insert(s.stash.end(), d + i, d + n);
      break;
    }
    if (s.mode == Mode::FirmwareDownload || s.mode == Mode::FileReception) {
      // An image or file that went quiet for too long ended there, whether or not its
      // timer has run yet: these bytes start something new.
      bool started = s.rx.image ? s.rx.image->Started() && !s.rx.image->Complete() : s.rx.file != Reception::File::None;
      if (started && now - s.rx.lastByteMs >= cfg_.imageIdleMs) ImageIdleCheck(s.t, s.rx.epoch);
    }
    if (s.mode == Mode::FirmwareDownload || s.mode == Mode::FileReception) {
      flush();
      const size_t room = DownloadRoom();
      if (room == 0) {
        TripDownloadFault(s);
        continue;
      }
      const size_t avail = std::min(n - i, room);
      size_t used = 0;
      if (s.rx.image) FirmwareBytes(s, d + i, avail, &used);
      else FileBytes(s, d + i, avail, &used);
      if (used == 0) used = avail;  // never stall on input
      Record(s, '<', d + i, used);
      i += used;
      CountDownload(s, used);
      continue;
    }
    if (TakeOwedPrintData(s, d, n, &i, &raw)) continue;
    if (TakePrintRun(s, d, n, &i, &raw)) continue;
    uint8_t b = d[i++];
    bool midCommand = s.mode == Mode::Panel ? (s.panel.state != PanelParser::State::Sync || s.panel.sigAt > 0)
                                            : s.cmd.state != C::Idle;
    if (midCommand && now - s.lastByteMs > cfg_.commandIdleMs) {
      // The host stopped half way long ago: start afresh with this byte.
      ++counters_.refusedFrames;
      Note(s, "unfinished command dropped after silence");
      ResetParser(s);
    }
    s.lastByteMs = now;
    bool inFrame = s.mode == Mode::Panel &&
                   (s.panel.state == PanelParser::State::Len || s.panel.state == PanelParser::State::Body);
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

// Inside a print run, bytes that start nothing are taken as one run (the fast path of a
// large print job). True when it took bytes from d at *i.
bool PrinterCore::TakePrintRun(Session& s, const uint8_t* d, size_t n, size_t* i, std::vector<uint8_t>* raw) {
  const uint64_t now = feedNowMs_;
  if (s.mode != Mode::Command || s.cmd.state != C::Idle || !s.print.active || !scripts_.empty() ||
      s.cmd.longTestUntil || now - s.print.lastMs > cfg_.printRunGapMs)
    return false;
  size_t j = *i;
  n = std::min(n, *i + std::min(n - *i, DownloadRoom()));
  while (j < n && d[j] != kGs && d[j] != kEsc && d[j] != kXon && d[j] != kXoff) ++j;
  if (j == *i) return false;
  if (monitor_) raw->insert(raw->end(), d + *i, d + j);
  size_t keep = std::min(j - *i, cfg_.printStoreLimit - std::min(cfg_.printStoreLimit, printData_.size()));
  printData_.insert(printData_.end(), d + *i, d + *i + keep);
  counters_.printBytes += j - *i;
  ToPaper(s, d + *i, j - *i);
  s.print.lastMs = now;
  CountDownload(s, j - *i);
  *i = j;
  return true;
}

bool PrinterCore::ScriptHit(Session& s, uint8_t b) {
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

void PrinterCore::ResetParser(Session& s) {
  s.bytes.clear();
  s.cmd.state = C::Idle;
  s.cmd.collect = CommandParser::Collect::None;
  s.cmd.data.clear();
  s.cmd.draining = false;
  s.cmd.need = 0;
  s.panel.state = PanelParser::State::Sync;
  s.panel.sigAt = 0;
  s.panel.frame.clear();
  s.panel.frameNeed = 0;
  s.panel.draining = false;
}

void PrinterCore::PrintByte(Session& s, uint8_t b) {
  if (!s.print.active) {
    s.print.active = true;
    ++counters_.printJobs;
    escp_->Configure(PaperLocked());
  }
  s.print.lastMs = feedNowMs_;
  ++counters_.printBytes;
  if (printData_.size() < cfg_.printStoreLimit) printData_.push_back(b);
  ToPaper(s, &b, 1);
  CountDownload(s, 1);
}

void PrinterCore::PrintBytes(Session& s, const uint8_t* d, size_t n) {
  for (size_t i = 0; i < n; ++i) PrintByte(s, d[i]);
}

// XON and XOFF between commands are never print data: flow control of the printer's
// output, and ten pairs of them the configuration tool's signal to switch lines.
void PrinterCore::SerialFlowByte(Session& s, uint8_t b) {
  if (s.serial.line.xonXoff) {
    s.serial.outPaused = b == kXoff;
    if (!s.serial.outPaused) FlushHeld(s);
  }
  uint8_t expected = (s.serial.xonRun % 2 == 0) ? kXon : kXoff;
  s.serial.xonRun = b == expected ? s.serial.xonRun + 1 : (b == kXon ? 1 : 0);
  if (s.serial.xonRun < 2 * kXonXoffPairsForPanel) return;
  s.serial.xonRun = 0;
  SwitchToPanelLine(s);
}

// ---- the command parser ------------------------------------------------------------------

void PrinterCore::CommandByte(Session& s, uint8_t b, bool lastInChunk) {
  const uint64_t now = feedNowMs_;
  if (s.cmd.longTestUntil) {
    if (now < s.cmd.longTestUntil) {
      // A long test is running: what the host sends now are its parameters.
      if (s.cmd.longTestParams < kMaxLongTestParams) ++s.cmd.longTestParams;
      else ++counters_.refusedFrames;
      return;
    }
    s.cmd.longTestUntil = 0;
  }
  if (s.print.active && now - s.print.lastMs > cfg_.printRunGapMs) EndPrintRun(s);
  switch (s.cmd.state) {
    case C::Idle: OnIdle(s, b, lastInChunk); return;
    case C::Gs: OnGs(s, b, lastInChunk); return;
    case C::Group: OnGroup(s, b); return;
    case C::Sub:
      s.bytes.push_back(b);
      Dispatch(s);
      return;
    case C::ModeSig: OnModeSig(s, b, lastInChunk); return;
    case C::ModeFn:
      s.bytes.push_back(b);
      s.cmd.state = C::Idle;
      ModeCommand(s, b);
      return;
    case C::Esc: OnEsc(s, b); return;
    case C::EscGs: OnEscGs(s, b, lastInChunk); return;
    case C::EscGsBel: OnEscGsBel(s, b); return;
    case C::EscGsBelParams: OnEscGsBelParam(s, b); return;
    case C::FileHead: OnFileHead(s, b); return;
    case C::Collect: CollectByte(s, b); return;
  }
}

// The bytes so far were no command: parse b again from the idle state.
void PrinterCore::Refeed(Session& s, uint8_t b, bool lastInChunk) {
  s.cmd.state = C::Idle;
  s.bytes.clear();
  CommandByte(s, b, lastInChunk);
}

void PrinterCore::OnIdle(Session& s, uint8_t b, bool lastInChunk) {
  if (s.cmd.padSkip > 0) {
    if (b == 0) {
      --s.cmd.padSkip;
      return;
    }
    s.cmd.padSkip = 0;
  }
  const bool serial = s.t == Transport::Serial, flow = b == kXon || b == kXoff;
  if (serial && flow && !s.print.active) {
    SerialFlowByte(s, b);
    return;
  }
  s.serial.xonRun = 0;
  if (b == kGs || b == kEsc) {
    s.bytes = {b};
    s.cmd.state = b == kGs ? C::Gs : C::Esc;
    return;
  }
  // The one-byte tests: a lone byte, not part of a run of print data.
  if ((b == kOneByteTestC || b == kOneByteTestG) && !s.print.active && lastInChunk) {
    ++counters_.commands;
    ReplyTestResult(s);
    return;
  }
  if (serial && flow && s.serial.line.xonXoff) {
    SerialFlowByte(s, b);
    return;
  }
  PrintByte(s, b);
}

void PrinterCore::OnGs(Session& s, uint8_t b, bool lastInChunk) {
  if (b == kSub) {
    s.bytes.push_back(b);
    s.cmd.state = C::ModeSig;
    return;
  }
  if (b >= kGroupTest && b <= kGroupRead) {
    s.bytes.push_back(b);
    s.cmd.state = C::Group;
    return;
  }
  PrintByte(s, kGs);  // a GS the printer does not know: print data
  Refeed(s, b, lastInChunk);
}

void PrinterCore::OnGroup(Session& s, uint8_t b) {
  s.bytes.push_back(b);
  const CmdDef* def = FindCmd(s.bytes[1], b);
  if (!def) {
    ++counters_.refusedFrames;
    Note(s, "unknown command " + HexBytes(s.bytes.data(), s.bytes.size()));
    s.cmd.state = C::Idle;
    s.bytes.clear();
    return;
  }
  if (def->sub) {
    s.cmd.state = C::Sub;
    return;
  }
  Dispatch(s);
}

void PrinterCore::OnModeSig(Session& s, uint8_t b, bool lastInChunk) {
  if (b != kModeSig[s.bytes.size()]) {
    ++counters_.refusedFrames;
    Refeed(s, b, lastInChunk);
    return;
  }
  s.bytes.push_back(b);
  if (s.bytes.size() == sizeof kModeSig) s.cmd.state = C::ModeFn;
}

void PrinterCore::OnEsc(Session& s, uint8_t b) {
  if (b == kGs || b == kFileHeadMark) {
    s.bytes.push_back(b);
    s.cmd.state = b == kGs ? C::EscGs : C::FileHead;
    return;
  }
  PrintByte(s, kEsc);  // ESC @ and the rest of the print language
  PrintByte(s, b);
  s.cmd.state = C::Idle;
  s.bytes.clear();
}

void PrinterCore::OnEscGs(Session& s, uint8_t b, bool lastInChunk) {
  if (b == kBel) {
    s.bytes.push_back(b);
    s.cmd.state = C::EscGsBel;
    return;
  }
  PrintBytes(s, s.bytes.data(), s.bytes.size());
  Refeed(s, b, lastInChunk);
}

void PrinterCore::OnEscGsBel(Session& s, uint8_t b) {
  s.bytes.push_back(b);
  s.cmd.escFn = b;
  s.cmd.escParams = b == kHeadChoose ? kHeadChooseParams : 0;
  if (s.cmd.escParams) {
    s.cmd.state = C::EscGsBelParams;
    return;
  }
  s.cmd.state = C::Idle;
  HeadSequenceDone(s);
}

void PrinterCore::OnEscGsBelParam(Session& s, uint8_t b) {
  s.bytes.push_back(b);
  if (--s.cmd.escParams > 0) return;
  s.cmd.state = C::Idle;
  HeadSequenceDone(s);
}

// ESC ] V25M...: a firmware or configuration file head, or print data after all.
void PrinterCore::OnFileHead(Session& s, uint8_t b) {
  s.bytes.push_back(b);
  size_t n = s.bytes.size();
  bool fw = std::memcmp(s.bytes.data(), kFirmwareHead, std::min(n, kFileHeadLength)) == 0;
  bool cf = std::memcmp(s.bytes.data(), kConfigHead, std::min(n, kFileHeadLength)) == 0;
  if (!fw && !cf) {
    PrintBytes(s, s.bytes.data(), n);
    s.cmd.state = C::Idle;
    s.bytes.clear();
    return;
  }
  if (n < kFileHeadLength) return;
  s.cmd.state = C::Idle;
  StartFileReception(s, fw);
}

// ESC GS BEL 0C a b c chooses the print head (c = 1: 24 pins); ESC GS BEL 00 sets it.
void PrinterCore::HeadSequenceDone(Session& s) {
  ++counters_.commands;
  EndPrintRun(s);
  if (s.cmd.escFn == kHeadChoose) {
    pendingPins_ = s.bytes.back() == kHeadChoose24 ? 24 : 9;
    Note(s, "pin mode " + std::to_string(pendingPins_) + " chosen");
  } else if (s.cmd.escFn == kHeadSet) {
    if (pendingPins_) {
      pins_ = pendingPins_;
      pendingPins_ = 0;
      std::string err;
      bool restart = false;
      settings_.Apply({{"pins", std::to_string(pins_)}}, false, &restart, &err);
      bootSettings_["pins"] = settings_.Get("pins");
      if (eds_.size() > kEdsPinsAt) {
        eds_[kEdsPinsAt] = static_cast<uint8_t>(pins_);
        FillBlockChecksum(&eds_);
      }
      Note(s, std::to_string(pins_) + "-pin mode set");
    }
  } else {
    Note(s, "mode sequence " + HexBytes(s.bytes.data(), s.bytes.size()) + " ignored");
  }
  s.bytes.clear();
}

// 1D 1A 1B 1C 1D MODE fn in command mode.
void PrinterCore::ModeCommand(Session& s, uint8_t fn) {
  EndPrintRun(s);
  if (s.t == Transport::Usb && (fn == kModeEnterPanel || fn == kModeLeavePanel || fn == kModeFirmware))
    s.cmd.padSkip = kUsbCommandPad;
  switch (fn) {
    case kModeHandshake:
      ++counters_.commands;
      ReplyEcho(s);
      break;
    case kModeEnterPanel: {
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
    case kModeLeavePanel: break;  // not in panel mode, nothing to leave
    case kModeFirmware:
      ++counters_.commands;
      StartFirmwareDownload(s, false);
      break;
    default:
      ++counters_.refusedFrames;
      Note(s, "mode command " + HexBytes(&fn, 1) + " ignored");
  }
  s.bytes.clear();
}

}  // namespace vprinter
