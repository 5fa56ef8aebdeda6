// Web-panel mode: entering and leaving it (and the serial line switch that comes first),
// the panel parser (mode signature, panel commands, request frames), answering a request
// with the pages of panel.cpp, and the printer's side of those pages (PanelHost).
#include <algorithm>

#include "vprinter/printer_core.h"

namespace vprinter {

using namespace proto;
using P = PanelParser::State;

// Clears the switch token, so a return timer still pending from SwitchToPanelLine finds no match
// and the serial link keeps the panel line while the panel is in use. ResetParser also empties
// s.bytes, so a caller that still wants to echo the command must copy it first, as ModeCommand
// does.
void PrinterCore::EnterPanel(Session& s) {
  s.mode = Mode::Panel;
  ResetParser(s);
  s.serial.switchToken = 0;
  Note(s, "panel mode");
}

// Dropping the nibble flag means a parallel host must negotiate its reverse channel again before
// ModeCommand lets it back in. A serial session returns to the printer's own line here, so a
// caller that needs another line must set it afterwards.
void PrinterCore::LeavePanel(Session& s) {
  s.mode = Mode::Command;
  ResetParser(s);
  s.nibbleNegotiated = false;
  if (s.t == Transport::Serial && !(s.serial.line == ownLine_)) SetSessionLine(s, ownLine_);
  Note(s, "left panel mode");
}

// An XOFF received on the old line does not hold up output on the new one.
void PrinterCore::SetSessionLine(Session& s, const SerialSettings& line) {
  s.serial.line = line;
  s.serial.outPaused = false;
  ApplyRate(s);
}

// Ten XON/XOFF pairs: the configuration tool's signal to talk at 57600 baud 8N1. The
// printer listens there for a while, then goes back to its own line.
void PrinterCore::SwitchToPanelLine(Session& s) {
  s.serial.outPaused = false;
  // Output held back by XOFF belongs to the old line and is dropped, not sent at the new rate.
  s.serial.held.clear();
  SerialSettings panel;
  panel.baud = kSerialPanelBaud;
  SetSessionLine(s, panel);
  Note(s, "switched to 57600 8N1 for the panel");
  // Each switch takes a fresh token and zero means none is pending. If the host signals again
  // during the wait, the first timer finds a newer token and does nothing; only the latest one can
  // switch back.
  uint64_t token = s.serial.switchToken = ++tokens_;
  s.serial.switchAtMs = NowMs();
  Transport t = s.t;
  uint64_t ep = epoch_;
  Schedule(cfg_.serialPanelWaitMs, [this, t, token, ep] {
    mu_.AssertHeld();  // timer callbacks run with mu_ held
    Session& ss = S(t);
    // The mode test covers a session that went into a download without clearing the token; its
    // line must not change under it.
    if (epoch_ != ep || ss.serial.switchToken != token || ss.mode != Mode::Command) return;
    ss.serial.switchToken = 0;
    Note(ss, "no panel command: back to the printer's own line");
    SetSessionLine(ss, ownLine_);
  });
}

// ---- the panel parser ----------------------------------------------------------------------

void PrinterCore::PanelByte(Session& s, uint8_t b) {
  switch (s.panel.state) {
    case P::Sync: PanelSync(s, b); return;
    case P::Fn: PanelCommand(s, b); return;
    case P::Len:
      s.panel.frame.push_back(b);
      if (s.panel.frame.size() < 2) return;
      // The length comes high byte first: 01 2C gives 300, so 302 more bytes are awaited. Even a
      // length of 0 leaves the two end mark bytes to read, so the countdown in Body never starts
      // at zero.
      s.panel.frameLen = Be16(s.panel.frame.data());
      s.panel.frameNeed = s.panel.frameLen + 2;  // the text and its end mark
      // An oversized frame is counted down but not stored, which keeps the parser in step with
      // whatever follows it.
      s.panel.draining = s.panel.frameLen > kMaxPanelRequest;
      s.panel.frame.clear();
      s.panel.state = P::Body;
      return;
    case P::Body:
      if (!s.panel.draining) s.panel.frame.push_back(b);
      if (--s.panel.frameNeed == 0) {
        // Must run before the resets below: it reads the frame and the draining flag.
        PanelRequest(s);
        s.panel.state = P::Sync;
        s.panel.frame.clear();
        s.panel.draining = false;
      }
      return;
  }
}

// Everything up to the mode signature is skipped.
void PrinterCore::PanelSync(Session& s, uint8_t b) {
  if (b == kModeSig[s.panel.sigAt]) {
    if (++s.panel.sigAt == sizeof kModeSig) {
      s.panel.state = P::Fn;
      s.panel.sigAt = 0;
    }
    return;
  }
  // Longest tail of what matched (plus this byte) that starts the signature again.
  std::vector<uint8_t> seen(kModeSig, kModeSig + s.panel.sigAt);
  seen.push_back(b);
  // The tail stays shorter than the whole signature, so sigAt remains a valid index. Example:
  // after 1D 1A 1B 1C 1D, a 1A breaks the match, but the tail 1D 1A starts the signature again and
  // sigAt becomes 2.
  size_t k = std::min(seen.size(), sizeof kModeSig - 1);
  for (; k > 0; --k)
    if (std::equal(seen.end() - static_cast<std::ptrdiff_t>(k), seen.end(), kModeSig)) break;
  s.panel.sigAt = k;
}

// The function byte after the signature.
void PrinterCore::PanelCommand(Session& s, uint8_t fn) {
  s.panel.state = P::Sync;
  // PanelSync only counts matched bytes, so the command is rebuilt here for the reply.
  s.bytes.assign(kModeSig, kModeSig + sizeof kModeSig);
  s.bytes.push_back(fn);
  switch (fn) {
    case kModePanelFrame:
      s.panel.state = P::Len;
      s.panel.frame.clear();
      return;
    case kModeEnterPanel:
      ++counters_.commands;
      ReplyBlock(s, s.bytes, false, s.bytes.size());
      break;
    case kModeLeavePanel:
      ++counters_.commands;
      // ResetParser leaves padSkip alone, so it survives LeavePanel, and OnIdle then swallows the
      // zero padding instead of printing it.
      if (s.t == Transport::Usb) s.cmd.padSkip = kUsbCommandPad;
      LeavePanel(s);
      break;
    case kModeFirmware:
      ++counters_.commands;
      LeavePanel(s);
      if (s.t == Transport::Serial) {
        // The firmware follows on the panel line.
        SerialSettings l;
        l.baud = kSerialPanelBaud;
        // Has to follow LeavePanel, which has just put the session back on the printer's own line.
        SetSessionLine(s, l);
      }
      StartFirmwareDownload(s, false);
      break;
    case kModeHandshake:
      ++counters_.commands;
      ReplyEcho(s);
      break;
    default:
      ++counters_.refusedFrames;
      Note(s, "panel command " + HexBytes(&fn, 1) + " ignored");
  }
  s.bytes.clear();
}

// ---- requests ------------------------------------------------------------------------------

void PrinterCore::PanelRequest(Session& s) {
  // Counted before the checks, so refused requests are included.
  ++counters_.panelRequests;
  auto error = [&](const char* title, const char* text) {
    mu_.AssertHeld();  // called from PanelRequest only
    std::string html = std::string("<!DOCTYPE html>\n<html><head><title>") + title + "</title></head><body><h1>" +
                       title + "</h1><p>" + text + "</p></body></html>\n";
    ReplyBlock(s, {html.begin(), html.end()}, false);
  };
  // Tested first because a drained frame holds no bytes and would otherwise be reported as lacking
  // its end mark.
  if (s.panel.draining) {
    ++counters_.refusedFrames;
    Note(s, "panel request of " + std::to_string(s.panel.frameLen) + " bytes is too long");
    error("Request too large", "The printer takes requests of up to 4096 bytes.");
    return;
  }
  const auto& f = s.panel.frame;
  const size_t len = s.panel.frameLen;
  // The size test comes first and keeps both index reads within the frame.
  if (f.size() != len + 2 || f[len] != kEsc || f[len + 1] != kEndMark) {
    ++counters_.refusedFrames;
    Note(s, "panel request without its end mark");
    error("Bad request", "The request frame did not end as it should.");
    return;
  }
  std::string text(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(len));
  if (monitor_) RecordPanelRequest(s, text);
  PanelAnswer a = HandlePanelRequest(*this, text);
  Note(s, "panel answers " + a.page + (a.restart ? " (restart)" : ""));
  ReplyBlock(s, a.body, a.restart);
  if (a.restart) {
    uint32_t rate = RateFor(s);
    // Allows for the time the answer takes to leave, so the restart does not cut it off: 2000 body
    // bytes at a rate of 5760 add 2004 * 1000 / 5760 = 347 ms. A rate of 0 adds nothing, and the
    // cap of 60000 keeps the cast in range.
    uint64_t sendMs = rate ? (a.body.size() + 4) * 1000ull / rate : 0;
    RestartLater(cfg_.restartDelayMs + static_cast<uint32_t>(std::min<uint64_t>(sendMs, 60000)), "panel change");
  }
}

// The record gets the frame with password fields masked.
void PrinterCore::RecordPanelRequest(Session& s, const std::string& text) {
  std::string masked = text;
  size_t body = masked.find("\r\n\r\n");
  if (body != std::string::npos) {
    std::string tail = masked.substr(body + 4);
    MaskSecretFields(&tail);
    masked = masked.substr(0, body + 4) + tail;
  }
  std::vector<uint8_t> rec;
  rec.reserve(masked.size() + 4);
  // The original length still fits, since masking keeps every value's length. Feed has already
  // recorded the signature and function byte, so this record starts at the length.
  rec.push_back(static_cast<uint8_t>(s.panel.frameLen >> 8));
  rec.push_back(static_cast<uint8_t>(s.panel.frameLen));
  rec.insert(rec.end(), masked.begin(), masked.end());
  rec.push_back(kEsc);
  rec.push_back(kEndMark);
  Record(s, '<', rec.data(), rec.size(), "panel request");
}

// ---- PanelHost -------------------------------------------------------------------------------

PanelStatus PrinterCore::PanelState() {
  PanelStatus p;
  p.model = cfg_.model;
  p.deviceId = cfg_.deviceId;
  p.firmwareVersion = firmwareVersion_;
  p.serial = cfg_.serial;
  p.mac = HexBytes(mac_.data(), mac_.size(), ":");
  // Feed sets this for each chunk, so the page names the link its own request came in on.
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
  p.pages = escp_->Stats().pages;
  p.lastPageSeconds = lastSheetSeconds_;
  return p;
}

void PrinterCore::PanelKey(const std::string& key) {
  if (key == "online") online_ = !online_;
  else if (key == "download") EnterLptDownloadLocked();
  else if (key == "formfeed" || key == "linefeed") {
    const uint8_t b = key == "formfeed" ? 0x0C : 0x0A;
    // Goes straight to the emulation, past PrintByte, so a key press starts no print job and adds
    // nothing to the byte count or the stored print data.
    escp_->Feed(&b, 1);
  }
  // Tear off moves paper only.
}

// A refused file leaves lastFirmware_ as it was, but both outcomes are passed to FirmwareVerdict.
// The reason is written only on refusal, and why must then point to a string.
bool PrinterCore::PanelFirmware(const std::vector<uint8_t>& file, std::string* why) {
  if (!CheckFirmwareFile(file)) {
    *why = "not a firmware file of this printer";
    FirmwareVerdict(false, {});
    return false;
  }
  lastFirmware_ = file;
  FirmwareVerdict(true, FirmwareFileVersion(file));
  return true;
}

bool PrinterCore::PanelConfig(const std::vector<uint8_t>& file, std::string* why) { return TakeConfig(file, why); }

}  // namespace vprinter
