// Device tests and service settings: one-byte test verdicts, dot frames, service values,
// settings blocks, and the long tests (devTestEx with its waiting worker, devTestEx4).
//
// Choices beyond the protocol: texts a member cannot use whole (dot texts with other
// characters than digits or a dot index past the frame, value texts with an odd digit
// count) are refused with the member's failure value and nothing is sent; a long-test
// wait that Disconnect or the object's release ends leaves the result 255 (no verdict).
#include <algorithm>

#include "component/command_protocol.h"
#include "component/device_tests.h"
#include "component/module_state.h"
#include "component/prn_ctrl.h"
#include "platform/world.h"

namespace kp {

using autom::S_OK;

namespace {

// Fourth byte of the dot frame; it alone tells the printer whether the pairs are to be tested or
// stored.
constexpr uint8_t kDotMarkerTest = 0x00;
constexpr uint8_t kDotMarkerSet = 0x01;
// Row 39 of CommandTable, 1D0160. devTestEx4 looks into the parameter bytes of this command to
// choose the reply size and the kind of wait.
constexpr unsigned kCmdTest4 = 39;

// Parks both port threads at the end of an exchange. The port is looked up again because it may
// have gone while the reply was awaited.
void HoldBoth(KorPrnModule& m) {
  if (CBPort* p = m.Current()) {
    p->HoldReader();
    p->HoldWriter(false);
  }
}

// The printer's test byte as the members give it: 0 passed -> 1, 1 failed -> 0, others kept.
uint8_t MapVerdict(uint8_t b) { return b == 0 ? 1 : b == 1 ? 0 : b; }

// Rounds up as HexTextToBytes does with a lone last digit: 6 digits and 5 digits both count as 3
// bytes.
bool AllWritten(unsigned written, std::u16string_view text) { return written == (text.size() + 1) / 2; }

// Body of the devTestEx worker: asks for one byte over and over, so a test may outlast the
// module's time-out. Holding `jobs` by value keeps the result's storage alive until the thread
// ends.
void TestWaitWorker(KorPrnModule& m, std::shared_ptr<ObjectJobs> jobs) {
  // Taken once at the start; any later change of waitEpoch ends this wait, and a wait begun
  // afterwards is not affected.
  const uint32_t epoch = m.waitEpoch.load();
  for (;;) {
    if (ThreadStopRequested() || m.waitEpoch.load() != epoch) {
      // Done is marked before the result is stored, so a host that sees the result finds the port
      // free for its next call.
      MarkWorkerDone();
      jobs->testResult.store(kTestNoVerdict);
      return;
    }
    if (CBPort* port = m.Current()) {
      uint8_t b = 0;
      port->ExpectBytes(1);
      port->ReleaseReader();
      const unsigned got = ReadReply(m, &b, 1);
      port->HoldReader();
      if (got == 1) {
        MarkWorkerDone();
        // Stored as the printer sent it, without MapVerdict: a 0 stays 0 here, where devTest would
        // give 1.
        jobs->testResult.store(b);
        return;
      }
    }
    // As long as the printer's test runs; the pause ends early when the wait is ended.
    for (int i = 0; i < 10 && !ThreadStopRequested() && m.waitEpoch.load() == epoch; ++i) plat::Sleep(50);
  }
}

}  // namespace

// ---- texts ----------------------------------------------------------------------------------

bool BuildDotFrame(std::u16string_view text, bool set, std::vector<uint8_t>* frame, unsigned* pairs) {
  // The outputs are reset first and filled only at the very end, so a refused text leaves an empty
  // frame and no pairs.
  frame->clear();
  *pairs = 0;
  const size_t n = text.size();
  if (n < 3 || n % 3 != 0) return false;
  // Checked up front because `triplet` subtracts '0' without looking.
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
  }
  // Values wrap at 256: "065" gives 65, "300" gives 44.
  auto triplet = [&](size_t at) {
    return static_cast<unsigned>(((text[at] - u'0') * 100 + (text[at + 1] - u'0') * 10 + (text[at + 2] - u'0')) & 0xFF);
  };
  std::vector<uint8_t> f(256, 0x7F);
  f[0] = 0x1D;
  f[1] = 0x02;
  f[2] = 0x23;
  f[3] = set ? kDotMarkerSet : kDotMarkerTest;
  f[4] = static_cast<uint8_t>(triplet(0));
  size_t pos = 3;
  // A set frame has one leading number and a zero in byte 5, its pairs starting at character 3; a
  // test frame has two numbers, its pairs starting at character 6.
  if (set) {
    f[5] = 0;
  } else {
    if (n < 6) return false;
    f[5] = static_cast<uint8_t>(triplet(3));
    pos = 6;
  }
  size_t highest = 0;
  unsigned count = 0;
  for (; pos + 6 <= n; pos += 6) {
    const unsigned index = triplet(pos);
    const unsigned value = triplet(pos + 3);
    // The end mark must still fit in the 256-byte frame.
    if (index > 247) return false;
    // Dot 0 sits at byte 6, behind the two number bytes. A repeated index overwrites the earlier
    // value but still counts as a pair.
    const size_t at = 6 + index;
    f[at] = static_cast<uint8_t>(value);
    highest = std::max(highest, at);
    ++count;
  }
  // A stored pair makes this at least 6, so 0 means there was none.
  if (highest == 0) return false;
  // Set text "001002065005066": 65 goes to byte 8 and 66 to byte 11, bytes 6, 7, 9 and 10 stay 7F,
  // 80 lands in byte 12 and the frame is 13 bytes long.
  f[highest + 1] = 0x80;
  f.resize(highest + 2);
  *frame = std::move(f);
  *pairs = count;
  return true;
}

// Blocks are appended as they are read, so after false the output may hold earlier blocks and must
// not be used.
bool ParseSettingsBlocks(std::u16string_view text, std::vector<uint8_t>* blocks) {
  blocks->clear();
  // Does not fail on a bad digit: "G4" reads as 0 and "4G" as 0x40.
  auto pair = [&](size_t at) {
    const int hi = HexValue(text[at]);
    const int lo = HexValue(text[at + 1]);
    if (hi < 0) return uint8_t{0};
    if (lo < 0) return static_cast<uint8_t>(hi * 16);
    return static_cast<uint8_t>(hi << 4 | lo);
  };
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    if (n - pos <= 48) return false;
    uint8_t header[24];
    for (size_t i = 0; i < 24; ++i) header[i] = pair(pos + 2 * i);
    pos += 48;
    // High byte first: 01 2C announces 300 payload bytes, which take 600 characters.
    const size_t payload = static_cast<size_t>(header[16]) << 8 | header[17];
    // Must come before the payload loop, since `pair` indexes the text without a bounds check.
    if ((n - pos) / 2 < payload) return false;
    uint32_t sum = 0;
    // Kept as an index because the insertions below may move the vector's storage.
    const size_t start = blocks->size();
    blocks->insert(blocks->end(), header, header + 24);
    for (size_t i = 0; i < payload; ++i) {
      const uint8_t b = pair(pos + 2 * i);
      sum += b;
      blocks->push_back(b);
    }
    pos += 2 * payload;
    (*blocks)[start + 18] = static_cast<uint8_t>(sum >> 8);
    (*blocks)[start + 19] = static_cast<uint8_t>(sum);
  }
  return !blocks->empty();
}

// ---- members --------------------------------------------------------------------------------

HRESULT CPrnCtrl::devTest(uint16_t testIdx, uint8_t* retVal) {
  KorPrnModule& m = KorPrnModule::Get();
  if (retVal) *retVal = 0;
  // BeginExchange comes last, so a bad index purges nothing. Failures are told through retVal,
  // never through the HRESULT.
  if (!m.Current() || testIdx >= kCommandCount || !BeginExchange(m)) return S_OK;
  const std::u16string_view text = CommandTable[testIdx];
  // Announcing the one-byte reply with the write lets the writer release the reader, so a plain
  // ReadReply is enough.
  if (AllWritten(SendHexText(m, text, 1), text)) {
    uint8_t b = 0;
    if (ReadReply(m, &b, 1) == 1 && retVal) *retVal = MapVerdict(b);
  }
  HoldBoth(m);
  return S_OK;
}

HRESULT CPrnCtrl::dotCheck(uint8_t* retVal) { return devTest(kCmdDotCheck, retVal); }

static HRESULT DotFrame(const Bstr& text, bool set, uint8_t* retVal) {
  KorPrnModule& m = KorPrnModule::Get();
  if (retVal) *retVal = 0;
  std::vector<uint8_t> frame;
  unsigned pairs = 0;
  // The text is parsed before the port is touched, so a refused one disturbs nothing.
  if (!m.Current() || !BuildDotFrame(text, set, &frame, &pairs) || !BeginExchange(m)) return S_OK;
  const unsigned count = static_cast<unsigned>(frame.size());
  if (SendBytes(m, frame.data(), count, 0) == count) {
    uint8_t verdict = 0;
    // One read per two pairs, rounded up: 5 pairs get 3 tries, each bounded by the module's
    // time-out.
    const unsigned tries = (pairs + 1) / 2;
    for (unsigned t = 0; t < tries; ++t) {
      CBPort* port = m.Current();
      if (!port) break;
      uint8_t b = 0;
      port->ExpectBytes(1);
      port->ReleaseReader();
      if (ReadReply(m, &b, 1) == 1) {
        verdict = b;
        break;
      }
      plat::Sleep(50);
    }
    if (retVal) *retVal = MapVerdict(verdict);
  }
  HoldBoth(m);
  return S_OK;
}

HRESULT CPrnCtrl::dotTest(const Bstr& datStr, uint8_t* retVal) { return DotFrame(datStr, false, retVal); }
HRESULT CPrnCtrl::dotSet(const Bstr& datVal, uint8_t* retVal) { return DotFrame(datVal, true, retVal); }

HRESULT CPrnCtrl::setDevVal(uint8_t cmdIdx, const Bstr& dataStr, uint8_t* retVal) {
  KorPrnModule& m = KorPrnModule::Get();
  if (retVal) *retVal = 0;
  const size_t length = dataStr.size() / 2;
  // An odd digit count would send one byte more than the length announces.
  if (length == 0 || dataStr.size() % 2 != 0 || length > 0xFFFF || cmdIdx >= kCommandCount) return S_OK;
  if (!m.Current() || !BeginExchange(m)) return S_OK;
  static const char16_t kLower[] = u"0123456789abcdef";
  std::u16string text = CommandTable[cmdIdx];
  // Four digits, high first, count the data bytes: "0A0B" is sent as the command, then 0002, then
  // 0A0B.
  for (int shift = 12; shift >= 0; shift -= 4) text += kLower[(length >> shift) & 0xF];
  text += dataStr;
  if (SendCommandText(m, text)) {
    uint8_t b = 0;
    ReadCounted(m, &b, 1, false);
    if (retVal) *retVal = MapVerdict(b);
  }
  return S_OK;
}

HRESULT CPrnCtrl::setMAC(const Bstr& datStr, int32_t p, uint8_t* reDat) {
  KorPrnModule& m = KorPrnModule::Get();
  if (reDat) *reDat = 0;
  if (datStr.size() <= 48 || datStr.size() % 2 != 0) return S_OK;
  std::vector<uint8_t> blocks;
  // The frame's length field has two bytes, hence the upper bound. Unusable blocks give 1, the
  // same value as a refusal by the printer.
  if (!ParseSettingsBlocks(datStr, &blocks) || blocks.size() > 0xFFFF) {
    if (reDat) *reDat = 1;
    return S_OK;
  }
  if (!m.Current() || !BeginExchange(m)) return S_OK;
  // The length covers headers and payloads: one block with 300 payload bytes is 324 bytes, sent as
  // 01 44.
  std::vector<uint8_t> frame = {0x1D, 0x02, 0x62, static_cast<uint8_t>(p & 0xFF),
                                static_cast<uint8_t>(blocks.size() >> 8), static_cast<uint8_t>(blocks.size())};
  frame.insert(frame.end(), blocks.begin(), blocks.end());
  const unsigned count = static_cast<unsigned>(frame.size());
  if (SendBytes(m, frame.data(), count, 0) == count) {
    const uint8_t r = StatusResult(StatusExchange(m, 100, 2));
    if (reDat) *reDat = r;
  }
  HoldBoth(m);
  return S_OK;
}

HRESULT CPrnCtrl::devTestEx(uint16_t cmdIdx, const Bstr& testStr, uint8_t* retVal) {
  KorPrnModule& m = KorPrnModule::Get();
  if (retVal) *retVal = 1;
  auto jobs = Jobs();
  if (!jobs || cmdIdx >= kCommandCount || !m.Current() || !BeginExchange(m)) return S_OK;
  const std::u16string text = std::u16string(CommandTable[cmdIdx]) + testStr;
  if (!SendCommandText(m, text)) return S_OK;
  // Set before the worker starts, because a quick worker could otherwise have its result
  // overwritten. The old value is put back if no worker starts.
  const uint8_t before = jobs->testResult.exchange(kTestRunning);
  if (!m.workers.Start(jobs, WorkerKind::TestWait, [&m, jobs] { TestWaitWorker(m, jobs); })) {
    jobs->testResult.store(before);
    return S_OK;
  }
  if (retVal) *retVal = kTestRunning;
  return S_OK;
}

// Reads only the stored value and leaves the port alone, so it can be polled while the worker
// waits.
HRESULT CPrnCtrl::GetdevTestExResult(uint8_t* retVal) {
  auto jobs = Jobs();
  if (retVal) *retVal = jobs ? jobs->testResult.load() : 0;
  return S_OK;
}

HRESULT CPrnCtrl::devTestEx4(uint16_t cmdIdx, const Bstr& testStr, uint32_t* retVal) {
  KorPrnModule& m = KorPrnModule::Get();
  if (retVal) *retVal = 0;
  if (cmdIdx >= kCommandCount || !m.Current() || !BeginExchange(m)) return S_OK;
  const std::u16string text = std::u16string(CommandTable[cmdIdx]) + testStr;
  if (!SendCommandText(m, text)) return S_OK;
  const std::vector<uint8_t> sub = HexTextToBytes(testStr, testStr.size());
  // Four reply bytes unless the first parameter byte of command 39 says otherwise: 0B shortens the
  // reply to two, 0C and 0D lift the time limit.
  unsigned want = 4;
  bool noLimit = false;
  if (cmdIdx == kCmdTest4 && !sub.empty()) {
    if (sub[0] == 0x0B) want = 2;
    else if (sub[0] == 0x0C || sub[0] == 0x0D) noLimit = true;
  }
  uint8_t buf[4] = {0, 0, 0, 0};
  // The flag belongs to the module, so it is cleared right after this read; left on, later reads
  // would lose their time-out too. Meanwhile a changed waitEpoch can still end the wait.
  if (noLimit) m.waitWithoutLimit.store(true);
  const unsigned got = ReadCounted(m, buf, want, false);
  m.waitWithoutLimit.store(false);
  // First byte highest, missing bytes zero: a two-byte reply 12 34 gives 0x12340000.
  if (got > 0 && retVal)
    *retVal = static_cast<uint32_t>(buf[0]) << 24 | static_cast<uint32_t>(buf[1]) << 16 |
              static_cast<uint32_t>(buf[2]) << 8 | buf[3];
  return S_OK;
}

}  // namespace kp
