// The command table and what its commands do: the table itself, the dispatch of a
// complete command, the data a write command collects (settings block, dot frame, values,
// settings blocks, exchange table), the tests, the reset rows and the answers to queries.
#include <algorithm>

#include "vprinter/printer_core.h"

namespace vprinter {

using namespace proto;
using C = CommandParser::State;
using K = CommandParser::Collect;

namespace {

using Q = QueryWhat;
using R = ResetWhat;

// The printer's meaning of the command table (group 01 tests, 02 writes, 03 reads).
constexpr CmdDef kCommands[] = {
    {0x01, 0x01, false, CmdKind::Query, Q::Status},
    {0x01, 0x10, false, CmdKind::Query, Q::Totals},
    {0x01, 0x20, false, CmdKind::Test1},    {0x01, 0x21, false, CmdKind::Test1},
    {0x01, 0x22, false, CmdKind::Test1},    {0x01, 0x23, false, CmdKind::Test1},
    {0x01, 0x24, false, CmdKind::Test1},    {0x01, 0x25, false, CmdKind::Test1},
    {0x01, 0x26, false, CmdKind::Test1},    {0x01, 0x27, false, CmdKind::Test1},
    {0x01, 0x28, false, CmdKind::Test1},    {0x01, 0x29, false, CmdKind::Test1},
    {0x01, 0x2A, false, CmdKind::Test1},    {0x01, 0x30, false, CmdKind::Restart},
    {0x01, 0x40, false, CmdKind::Test1},    {0x01, 0x60, true, CmdKind::Test4},
    {0x01, 0x61, true, CmdKind::LongTest},
    {0x02, 0x12, false, CmdKind::EdsWrite},
    {0x02, 0x20, false, CmdKind::DevVal},   {0x02, 0x21, false, CmdKind::DevVal},
    {0x02, 0x23, false, CmdKind::DotFrame}, {0x02, 0x24, false, CmdKind::DevVal},
    {0x02, 0x33, false, CmdKind::DevVal},   {0x02, 0x34, false, CmdKind::DevVal},
    {0x02, 0x40, false, CmdKind::ResetRow, Q::None, R::EdsBlock},
    {0x02, 0x41, false, CmdKind::ResetRow, Q::None, R::DotPattern},
    {0x02, 0x42, false, CmdKind::ResetRow, Q::None, R::PanelSettings},
    {0x02, 0x50, false, CmdKind::FwEntry},
    {0x02, 0x60, true, CmdKind::ResetRow},  // by sub, see kSubRows
    {0x02, 0x61, true, CmdKind::ResetRow},
    {0x02, 0x62, false, CmdKind::MacWrite}, {0x02, 0x63, false, CmdKind::TableWrite},
    {0x02, 0x64, false, CmdKind::DevVal},
    {0x03, 0x01, false, CmdKind::Query, Q::EdsBlock},
    {0x03, 0x02, false, CmdKind::Query, Q::FirmwareVersion},
    {0x03, 0x03, false, CmdKind::Query, Q::Model},
    {0x03, 0x04, false, CmdKind::Query, Q::Serial},
    {0x03, 0x05, false, CmdKind::Query, Q::Mac},
    {0x03, 0x07, true, CmdKind::Query, Q::Counter},
    {0x03, 0x08, false, CmdKind::Query, Q::Status},
    {0x03, 0x09, false, CmdKind::Query, Q::SerialLine},
    {0x03, 0x0B, false, CmdKind::Query, Q::Ip},
    {0x03, 0x0C, false, CmdKind::Query, Q::Pins},
    {0x03, 0x0D, false, CmdKind::Query, Q::ExchangeTable},
    {0x03, 0x21, false, CmdKind::Query, Q::DeviceId},
    {0x03, 0x22, false, CmdKind::Query, Q::PrinterName},
};

// Reset rows with a sub byte.
struct SubRow {
  // The group is not stored: both reset rows with a sub byte in kCommands belong to group 02, so
  // fn and sub are enough to tell them apart.
  uint8_t fn, sub;
  ResetWhat what;
};
constexpr SubRow kSubRows[] = {
    {0x60, 0x00, R::PanelSettings},       {0x60, 0x01, R::PrintCounters}, {0x60, 0x02, R::ServiceValues},
    {0x61, 0x00, R::SettingBlocksAndMac}, {0x61, 0x01, R::ExchangeTable},
};

// Big-endian, and saturating instead of wrapping: 0x12345 gives 00 01 23 45, while a count above
// 0xFFFFFFFF gives FF FF FF FF.
std::vector<uint8_t> Be32Bytes(uint64_t v) {
  std::vector<uint8_t> b(4);
  PutBe32(b.data(), static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)));
  return b;
}

// The characters alone: neither a length nor a terminating zero is added.
std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed.
const CmdDef* FindCmd(uint8_t group, uint8_t fn) {
  for (const CmdDef& c : kCommands)
    if (c.group == group && c.fn == fn) return &c;
  return nullptr;
}

// For example, fn 0x60 with sub 0x01 gives PrintCounters. A sub byte without a row, such as 0x60
// with 0x07, gives Nothing, and Dispatch still answers that command with a good status.
ResetWhat ResetRowFor(const CmdDef& def, uint8_t sub) {
  if (!def.sub) return def.reset;
  for (const SubRow& r : kSubRows)
    if (r.fn == def.fn && r.sub == sub) return r.what;
  return R::Nothing;
}

// ---- dispatch ----------------------------------------------------------------------------

void PrinterCore::Dispatch(Session& s) {
  // Must come before the switch: the write commands set the state to Collect through StartCollect,
  // and a later Idle would cancel their collection.
  s.cmd.state = C::Idle;
  EndPrintRun(s);
  ++counters_.commands;
  const CmdDef* def = FindCmd(s.bytes[1], s.bytes[2]);
  switch (def->kind) {
    case CmdKind::Query: ReplyQuery(s, QueryAnswer(s.bytes)); break;
    case CmdKind::FwEntry:
      // The echo is issued while the session still has its old line settings. After it only the
      // baud rate changes; the frame and flow control are carried over from the current line.
      ReplyEcho(s);
      StartFirmwareDownload(s, true);
      if (s.t == Transport::Serial) {
        SerialSettings l = s.serial.line;
        l.baud = kSerialDownloadBaud;
        SetSessionLine(s, l);
      }
      break;
    case CmdKind::Test1: ReplyTestResult(s); break;
    case CmdKind::Restart:
      Note(s, "restart command");
      RestartLater(100, "restart command");
      break;
    case CmdKind::EdsWrite: StartCollect(s, K::EdsHeader, kBlockHeader); break;
    case CmdKind::DotFrame:
      StartCollect(s, K::Dots, 0);
      // Has to follow StartCollect, which clears the data. The command bytes are the start of the
      // dot frame, so its length limits and marker position count from the 1D byte.
      s.cmd.data = s.bytes;
      break;
    case CmdKind::DevVal: StartCollect(s, K::ValueLen, 2); break;
    case CmdKind::ResetRow:
      ResetRow(s, *def);
      ReplyStatus(s, true);
      break;
    case CmdKind::MacWrite: StartCollect(s, K::MacHead, 3); break;
    case CmdKind::TableWrite: StartCollect(s, K::TableLen, 2); break;
    case CmdKind::Test4: NumericTest(s); break;
    case CmdKind::LongTest: LongTest(s); break;
  }
}

// `need` is counted down only in the payload states. While a head or a dot frame is being read,
// CollectByte goes by the size of `data` instead.
void PrinterCore::StartCollect(Session& s, K what, size_t need) {
  s.cmd.state = C::Collect;
  s.cmd.collect = what;
  s.cmd.need = need;
  s.cmd.draining = false;
  s.cmd.data.clear();
}

// ---- tests -------------------------------------------------------------------------------

// 1D 01 60 <sub>: a value; the long sub-tests answer when they are done.
void PrinterCore::NumericTest(Session& s) {
  uint8_t sub = s.bytes[3];
  auto it = test4_.find(sub);
  // Without an entry in test4_ the value is built from the sub byte: 0x05 gives 0x00010005, sent
  // as 00 01 00 05. The short sub-test sends just the low 16 bits, high byte first.
  uint32_t v = it != test4_.end() ? it->second : 0x00010000u | sub;
  Answer a;
  if (sub == kTest4Short) a.bytes = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  else a.bytes = Be32Bytes(v);
  if (sub != kTest4LongA && sub != kTest4LongB) {
    Reply(s, std::move(a));
    return;
  }
  if (fault_.kind == FaultKind::EndlessTest) {
    Note(s, "numeric test " + HexBytes(&sub, 1) + " runs without end (endless-test fault)");
    // No timer is started on this path, so the answer stays parked in the session and this method
    // does not send it.
    s.cmd.heldAnswer = std::move(a.bytes);
    return;
  }
  // The callback takes the transport and looks the session up again when it runs. If epoch_ has
  // changed or the printer is not up by then, the answer is dropped.
  Transport t = s.t;
  uint64_t ep = epoch_;
  Schedule(testTimeMs_, [this, t, ep, a] {
    if (epoch_ == ep && Up()) Reply(S(t), a);
  });
}

// 1D 01 61 <nn>: runs for the test time; what the host sends meanwhile are its parameters.
void PrinterCore::LongTest(Session& s) {
  s.cmd.longTestUntil = NowMs() + testTimeMs_;
  s.cmd.longTestParams = 0;
  if (fault_.kind == FaultKind::EndlessTest) {
    // Replaces the deadline set above, and the return skips the timer, so no test result follows
    // from here.
    s.cmd.longTestUntil = kForever;
    Note(s, "long test " + HexBytes(&s.bytes[3], 1) + " runs without end (endless-test fault)");
    return;
  }
  Note(s, "long test " + HexBytes(&s.bytes[3], 1) + " started");
  Transport t = s.t;
  uint64_t ep = epoch_;
  Schedule(testTimeMs_, [this, t, ep] {
    if (epoch_ != ep || !Up()) return;
    Session& ss = S(t);
    // Cleared before the reply, so the session no longer counts as being in the test when the
    // result goes out.
    ss.cmd.longTestUntil = 0;
    ReplyTestResult(ss);
  });
}

// ---- collected data ------------------------------------------------------------------------

void PrinterCore::CollectByte(Session& s, uint8_t b) {
  // Bytes come one at a time, so all progress is kept in s.cmd. A head state gathers the length
  // and then changes `collect` to the matching payload state, which counts `need` down to 0 and
  // calls FinishCollect. Dot frames carry no length and stay in one state.
  switch (s.cmd.collect) {
    case K::EdsHeader:
      s.cmd.data.push_back(b);
      if (s.cmd.data.size() == kBlockHeader) {
        s.cmd.declared = Be16(s.cmd.data.data() + kBlockLengthAt);
        // A payload of exactly kMaxEdsPayload bytes is still taken. A longer one is read to its
        // declared end without being stored; otherwise its remaining bytes would be taken for new
        // commands.
        s.cmd.draining = s.cmd.declared > kMaxEdsPayload;
        s.cmd.need = s.cmd.declared;
        s.cmd.collect = K::EdsPayload;
        // An empty payload has to finish now, because the countdown below runs only when another
        // byte arrives. The header stays in `data`, since CheckBlock is given the whole block.
        if (s.cmd.need == 0) FinishCollect(s);
      }
      return;
    case K::Dots:
      s.cmd.data.push_back(b);
      // An end byte counts only once the minimum length is reached, so the same value earlier in
      // the frame is plain data. The maximum stops a frame whose end byte does not come.
      if ((b == kDotEnd && s.cmd.data.size() >= kDotMinFrame) || s.cmd.data.size() >= kDotMaxFrame) FinishCollect(s);
      return;
    case K::ValueLen:
    case K::MacHead:
    case K::TableLen: {
      // A length (after the P byte for settings blocks), then that many bytes.
      s.cmd.data.push_back(b);
      size_t headLen = s.cmd.collect == K::MacHead ? 3 : 2;
      if (s.cmd.data.size() < headLen) return;
      // Saved separately because `data` is cleared below, before the payload arrives.
      if (s.cmd.collect == K::MacHead) s.cmd.param = s.cmd.data[0];
      // The length is the last two bytes of the head, high byte first. For settings blocks it sits
      // at offset 1, after P, so a head of P 01 00 announces 256 bytes; for the others it starts
      // at offset 0.
      s.cmd.declared = Be16(s.cmd.data.data() + headLen - 2);
      size_t limit = s.cmd.collect == K::ValueLen  ? kMaxValueData
                     : s.cmd.collect == K::MacHead ? kMaxMacFrame
                                                   : kMaxTableImage;
      s.cmd.draining = s.cmd.declared > limit;
      s.cmd.need = s.cmd.declared;
      s.cmd.data.clear();
      s.cmd.collect = s.cmd.collect == K::ValueLen ? K::ValueData
                      : s.cmd.collect == K::MacHead ? K::MacData
                                                    : K::TableData;
      if (s.cmd.need == 0) FinishCollect(s);
      return;
    }
    case K::EdsPayload:
    case K::ValueData:
    case K::MacData:
    case K::TableData:
      if (!s.cmd.draining) s.cmd.data.push_back(b);
      // Counts dropped bytes too, so an overlong payload ends at the same place as one that is
      // stored.
      if (--s.cmd.need == 0) FinishCollect(s);
      return;
    case K::None: s.cmd.state = C::Idle; return;
  }
}

// Ends the collection and sends one answer: the status, or the test result for a dot test. Stored
// data is replaced only after its check has passed, so a refused write leaves the earlier content
// in place.
void PrinterCore::FinishCollect(Session& s) {
  K what = s.cmd.collect;
  s.cmd.state = C::Idle;
  s.cmd.collect = K::None;
  bool ok = false;
  if (s.cmd.draining) {
    ++counters_.refusedFrames;
    Note(s, "data of " + std::to_string(s.cmd.declared) + " bytes is too long: refused");
  } else {
    switch (what) {
      case K::EdsPayload:
        ok = CheckBlock(s.cmd.data);
        if (ok) eds_ = s.cmd.data;
        else Note(s, "settings block with a wrong checksum or length refused");
        break;
      case K::Dots: {
        // A frame that was stopped by the maximum length has no end byte and is refused, whatever
        // its marker says.
        bool ended = s.cmd.data.size() >= kDotMinFrame && s.cmd.data.back() == kDotEnd;
        uint8_t marker = s.cmd.data[kDotMarkerAt];
        if (ended && marker == kDotTest) {
          // Dot test: the verdict is the test result.
          ReplyTestResult(s);
          // This path returns early so that no status follows the test result, and therefore does
          // its own clearing.
          s.cmd.data.clear();
          s.bytes.clear();
          return;
        }
        ok = ended && marker == kDotPattern;
        if (ok) dots_ = s.cmd.data;
        break;
      }
      case K::ValueData:
        ok = true;
        // The key is the complete command, so each value command has its own slot. A second write
        // replaces the first, and a length of 0 stores an empty value.
        devValues_[s.bytes] = s.cmd.data;
        break;
      case K::MacData: ok = TakeSettingBlocks(s); break;
      case K::TableData: ok = TakeExchangeTable(s); break;
      default: break;
    }
  }
  s.cmd.data.clear();
  s.cmd.data.shrink_to_fit();
  // Only cleared after the switch, because the value commands use these bytes as their key.
  s.bytes.clear();
  s.cmd.draining = false;
  ReplyStatus(s, ok);
}

// 1D 02 62 P: settings blocks one after another, each checked by its payload sum.
bool PrinterCore::TakeSettingBlocks(Session& s) {
  const std::vector<uint8_t>& d = s.cmd.data;
  // The blocks are gathered here first, so one bad block refuses the whole write and leaves mac_
  // and settingBlocks_ as they were.
  std::vector<std::vector<uint8_t>> blocks;
  size_t pos = 0;
  if (d.empty()) return false;
  while (pos < d.size()) {
    if (d.size() - pos < kBlockHeader) return false;
    size_t len = Be16(d.data() + pos + kBlockLengthAt);
    // The check above guarantees a full header, so this subtraction cannot wrap below zero. A
    // length that runs past the end of the data refuses the write.
    if (d.size() - pos - kBlockHeader < len) return false;
    std::vector<uint8_t> block(d.begin() + static_cast<std::ptrdiff_t>(pos),
                               d.begin() + static_cast<std::ptrdiff_t>(pos + kBlockHeader + len));
    if (!CheckBlock(block)) return false;
    blocks.push_back(std::move(block));
    pos += kBlockHeader + len;
  }
  // blocks[0] exists because empty data was refused at the top. The address is the start of the
  // first block's payload; if that payload is too short, mac_ stays unchanged but the blocks are
  // still stored.
  if (s.cmd.param == kMacBlockParam && blocks[0].size() >= kBlockHeader + kMacLength)
    mac_.assign(blocks[0].begin() + kBlockHeader, blocks[0].begin() + kBlockHeader + kMacLength);
  // Replaces the whole earlier list for this P byte; nothing is merged.
  settingBlocks_[s.cmd.param] = std::move(blocks);
  return true;
}

// 1D 02 63: the exchange table image; length 0 deletes the table.
bool PrinterCore::TakeExchangeTable(Session& s) {
  // Has to be tested before the image check, since a deletion carries no image to check.
  if (s.cmd.declared == 0) {
    exchangeTable_.clear();
    Note(s, "exchange table deleted");
    return true;
  }
  if (!CheckExchangeTable(s.cmd.data)) {
    Note(s, "exchange table refused: magic, length or checksum wrong");
    return false;
  }
  exchangeTable_ = s.cmd.data;
  return true;
}

void PrinterCore::ResetRow(Session& s, const CmdDef& def) {
  // Rows without a sub byte have only three command bytes; the 0 is then ignored, as ResetRowFor
  // returns the row's own target.
  uint8_t sub = s.bytes.size() > 3 ? s.bytes[3] : 0;
  std::string what;
  bool restart = false;
  switch (ResetRowFor(def, sub)) {
    case R::EdsBlock:
      eds_ = DefaultEds();
      what = "settings block";
      break;
    case R::DotPattern:
      dots_.clear();
      what = "dot pattern";
      break;
    case R::PanelSettings:
      settings_.ResetDefaults(&restart);
      what = "panel settings";
      break;
    case R::PrintCounters:
      // Only these two go back to 0. The restart count, which the totals query reports beside
      // them, is kept.
      counters_.printBytes = counters_.printJobs = 0;
      what = "print counters";
      break;
    case R::ServiceValues:
      devValues_.clear();
      what = "service values";
      break;
    case R::SettingBlocksAndMac:
      settingBlocks_.clear();
      // The address can come from a settings block, so it goes back to its default together with
      // the blocks.
      mac_ = DefaultMac();
      what = "settings blocks and MAC address";
      break;
    case R::ExchangeTable:
      exchangeTable_.clear();
      what = "exchange table";
      break;
    case R::Nothing: what = "nothing (unknown row)"; break;
  }
  Note(s, "reset: " + what);
}

// ---- answers -------------------------------------------------------------------------------

std::vector<uint8_t> PrinterCore::StatusBytes() const {
  // One bit per condition: online with an error and nothing else gives 1 + 4 = 5. The third byte
  // of the answer holds the low 8 bits of pins_.
  uint8_t flags = (online_ ? 1 : 0) | (paperEmpty_ ? 2 : 0) | (error_ ? 4 : 0) | (power_ ? 8 : 0);
  return {flags, 0, static_cast<uint8_t>(pins_), 0};
}

std::vector<uint8_t> PrinterCore::QueryAnswer(const std::vector<uint8_t>& cmd) {
  // Prepared answers come first and replace the built-in one. They are looked up by the complete
  // command, so an entry for one sub byte does not affect the others.
  auto it = queryData_.find(cmd);
  if (it != queryData_.end()) return it->second;
  const CmdDef* def = FindCmd(cmd[1], cmd[2]);
  switch (def ? def->query : Q::None) {
    case Q::Status: return StatusBytes();
    case Q::Totals: {
      // Twelve bytes in a fixed order: print bytes, print jobs, restarts, four bytes each.
      std::vector<uint8_t> v = Be32Bytes(counters_.printBytes), j = Be32Bytes(counters_.printJobs),
                           r = Be32Bytes(counters_.restarts);
      v.insert(v.end(), j.begin(), j.end());
      v.insert(v.end(), r.begin(), r.end());
      return v;
    }
    case Q::EdsBlock: return eds_;
    case Q::FirmwareVersion: return Text(firmwareVersion_);
    case Q::Model: return Text(cfg_.model);
    case Q::Serial: return Text(cfg_.serial);
    case Q::Mac: return mac_;
    case Q::Counter: {
      uint8_t sub = cmd.size() > 3 ? cmd[3] : 0;
      if (sub == kCounterPrintBytes) return Be32Bytes(counters_.printBytes);
      if (sub == kCounterRestarts) return Be32Bytes(counters_.restarts);
      // An unknown counter is answered with four zero bytes, not with an empty answer.
      return Be32Bytes(0);
    }
    case Q::SerialLine: {
      // Eight bytes in all: the baud rate in four, so 9600 is 00 00 25 80, then one each for data
      // bits, parity, stop bits and flow control.
      std::vector<uint8_t> v = Be32Bytes(ownLine_.baud);
      v.push_back(ownLine_.byteSize);
      v.push_back(ownLine_.parity);
      v.push_back(ownLine_.stopBits);
      v.push_back(ownLine_.xonXoff ? 1 : 0);
      return v;
    }
    case Q::Ip: {
      std::vector<uint8_t> ip;
      std::string a = settings_.Get("ip");
      size_t pos = 0;
      for (int i = 0; i < 4; ++i) {
        size_t dot = a.find('.', pos);
        ip.push_back(static_cast<uint8_t>(std::atoi(a.substr(pos, dot - pos).c_str())));
        // After the last part `pos` stays at the end of the text, where substr is empty and atoi
        // gives 0. The answer therefore has four bytes even for short text: "1.2" gives 01 02 00
        // 00.
        pos = dot == std::string::npos ? a.size() : dot + 1;
      }
      return ip;
    }
    case Q::Pins: return {static_cast<uint8_t>(pins_)};
    case Q::ExchangeTable: return exchangeTable_;
    case Q::DeviceId: return Text(cfg_.deviceId);
    case Q::PrinterName: return Text(settings_.Get("printer_name"));
    case Q::None: return {};
  }
  return {};
}

}  // namespace vprinter
