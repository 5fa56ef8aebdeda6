#include "component/command_protocol.h"

#include <algorithm>
#include <cstring>

#include "component/module_state.h"
#include "platform/world.h"

namespace kp {

const std::array<const char16_t*, kCommandCount> CommandTable = {
    u"1D0301", u"1D0302", u"1D0303", u"1D0304", u"1D0305",          // 0-4
    u"1D030701", u"1D0212", u"1D0240", u"1D0241", u"1D0242",        // 5-9
    u"1D0250", u"1D0122", u"1D0220", u"1D0221", u"1D0140",          // 10-14
    u"1D1A1B1C1D4D4F444500", u"1D030700", u"1D026000", u"1D026001", u"1D026002",  // 15-19
    u"1D026100", u"1D026101", u"1D0101", u"1D0110", u"1D0120",      // 20-24
    u"1D0121", u"1D0123", u"1D0124", u"1D0125", u"1D0126",          // 25-29
    u"1D0127", u"1D0128", u"1D0308", u"1D0262", u"1D0309",          // 30-34
    u"1D0130", u"1D0264", u"1D030B", u"1D030C", u"1D0160",          // 35-39
    u"1D0224", u"1D012A", u"1D0129", u"1D0263", u"1D030D",          // 40-44
    u"1D0233", u"1D0321", u"1D0322", u"1D0234", u"43",              // 45-49
    u"47", u"1D016101", u"1D016102",                                // 50-52
};

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Waits for reply bytes between reads: in ring mode until the reader has put a byte in
// the receive ring (or a short slice passes); in direct mode the read itself waits, so a
// read that came back empty only gets a short pause.
void AwaitMore(CBPort* port, uint32_t leftMs) {
  const uint32_t slice = std::max<uint32_t>(1, std::min<uint32_t>(leftMs, 50));
  if (!(port->options() & DirectIo) && port->ReaderRunning()) {
    if (port->WaitFor(1, slice)) return;
    // WaitFor gives up at once on an I/O error; do not spin on it.
    if (port->status() & IoError) plat::Sleep(std::min<uint32_t>(slice, 10));
    return;
  }
  plat::Sleep(std::min<uint32_t>(slice, 10));
}

unsigned WriteSequence(KorPrnModule& m, const uint8_t* bytes, unsigned count, uint16_t expectedReply,
                       std::u16string_view doneText) {
  CBPort* port = m.Current();
  if (!port || !HostMayUsePort(m)) return 0;
  m.log.LogText(u"~~", false);
  unsigned written = 0;
  bool queuedInParts = false;
  const uint32_t start = plat::TickCount();
  while (written < count) {
    unsigned put = 0;
    if (!port->Write(bytes + written, count - written, &put)) break;
    written += std::min(put, count - written);
    if (written >= count) break;
    // A frame larger than the transmit ring goes out whole: the writer sends what is
    // queued while the rest waits for room, all within the time-out. A direct write that
    // took nothing has failed.
    if (put == 0 && (port->options() & DirectIo)) break;
    if (put == 0) {
      const uint32_t timeout = m.timeoutMs.load();
      const uint32_t elapsed = plat::TickCount() - start;
      if (elapsed >= timeout) break;
      queuedInParts = true;
      port->ReleaseWriter();
      const uint32_t slice = std::max<uint32_t>(1, std::min<uint32_t>(timeout - elapsed, 100));
      // WaitFor gives up at once on an I/O error (perhaps an old one); do not spin on it.
      if (!port->WaitFor(2, slice) && (port->status() & IoError)) plat::Sleep(std::min<uint32_t>(slice, 10));
    }
  }
  m.log.LogText(doneText, true);
  m.log.LogHex(bytes, written);
  if (written == count) {
    if (expectedReply) {
      port->ExpectBytes(expectedReply);
      port->SetOptions(ReplyExpected);
      // The writer may have gone idle on the earlier parts; it releases the reader only
      // when it becomes idle after this point, so do it here.
      if (queuedInParts) port->ReleaseReader();
    }
    port->ReleaseWriter();
  } else if (queuedInParts) {
    // What did not fit is not sent; the part already queued is taken back where it can be.
    port->HoldWriter(false);
    port->ResetBuffers(1);
  }
  return written;
}

}  // namespace

std::vector<uint8_t> HexTextToBytes(std::u16string_view text, size_t maxChars) {
  std::vector<uint8_t> out;
  const size_t limit = std::min(maxChars, text.size());
  out.reserve((limit + 1) / 2);
  int high = -1;
  for (size_t i = 0; i < limit; ++i) {
    const int v = HexValue(text[i]);  // a NUL is no digit either
    if (v < 0) break;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) out.push_back(static_cast<uint8_t>(high));
  return out;
}

std::u16string BytesToTriplets(const uint8_t* data, size_t n) {
  std::u16string s;
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const unsigned v = data[i];
    s += static_cast<char16_t>(u'0' + v / 100);
    s += static_cast<char16_t>(u'0' + (v % 100) / 10);
    s += static_cast<char16_t>(u'0' + v % 10);
  }
  return s;
}

std::u16string BytesToHexPairs(const uint8_t* data, size_t n) {
  std::u16string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += static_cast<char16_t>(kHex[data[i] >> 4]);
    s += static_cast<char16_t>(kHex[data[i] & 0xF]);
  }
  return s;
}

std::u16string BytesToChars(const uint8_t* data, size_t n) {
  std::u16string s;
  for (size_t i = 0; i < n && data[i] != 0; ++i) s += static_cast<char16_t>(data[i]);
  return s;
}

std::u16string EdsTextForm(const std::vector<uint8_t>& data, uint16_t form) {
  if (form == 0) {
    const uint8_t len[2] = {static_cast<uint8_t>(data.size() >> 8 & 0xFF), static_cast<uint8_t>(data.size() & 0xFF)};
    return BytesToTriplets(len, 2) + BytesToTriplets(data.data(), data.size());
  }
  if (form == 1) return BytesToHexPairs(data.data(), data.size());
  return BytesToChars(data.data(), data.size());
}

std::vector<uint8_t> TripletsToBytes(std::u16string_view text, size_t chars) {
  chars = std::min(chars, text.size()) / 3 * 3;
  std::vector<uint8_t> out(chars / 3);
  for (size_t i = 0; i < out.size(); ++i) {
    const int d0 = static_cast<int>(text[3 * i]) - '0';
    const int d1 = static_cast<int>(text[3 * i + 1]) - '0';
    const int d2 = static_cast<int>(text[3 * i + 2]) - '0';
    out[i] = static_cast<uint8_t>(static_cast<unsigned>(d0 * 100 + d1 * 10 + d2) & 0xFF);
  }
  return out;
}

// ---- primitives ----------------------------------------------------------------------------

bool HostMayUsePort(KorPrnModule& m) { return m.workers.OnWorkerThread() || !m.PortInUse(); }

bool BeginExchange(KorPrnModule& m) {
  if (!HostMayUsePort(m)) return false;
  if (CBPort* p = m.Current()) {
    // The writer is held when an exchange starts: a command queued to a running writer
    // could go out before the reply is announced, and the reader would never be let go.
    p->HoldWriter(false);
    p->ResetBuffers(0);
    p->DiscardInput();
  }
  return true;
}

unsigned SendHexText(KorPrnModule& m, std::u16string_view text, uint16_t expectedReply) {
  if (!m.Current() || text.empty()) return 0;
  const std::vector<uint8_t> bytes = HexTextToBytes(text, text.size());
  if (bytes.empty()) return 0;
  return WriteSequence(m, bytes.data(), static_cast<unsigned>(bytes.size()), expectedReply, u"Write Data");
}

unsigned SendBytes(KorPrnModule& m, const uint8_t* bytes, unsigned count, uint16_t expectedReply) {
  if (!bytes || count == 0) return 0;
  return WriteSequence(m, bytes, count, expectedReply, u"Write Data ");
}

unsigned ReadReply(KorPrnModule& m, uint8_t* buffer, unsigned count) {
  CBPort* port = m.Current();
  if (!port || !HostMayUsePort(m)) return 0;
  m.log.LogText(u"~~", false);
  uint32_t start = plat::TickCount();
  const uint32_t epoch = m.waitEpoch.load();
  unsigned got = 0;
  while (got < count) {
    // A worker told to end, or a wait without limit that Disconnect ended, stops here.
    if (ThreadStopRequested() || m.waitEpoch.load() != epoch) break;
    unsigned n = 0;
    const bool ok = port->Read(buffer + got, count - got, &n);
    if (ok) got += std::min(n, count - got);
    if (got >= count) break;
    const uint32_t timeout = m.timeoutMs.load();
    uint32_t elapsed = plat::TickCount() - start;
    if (m.waitWithoutLimit.load()) {
      start = plat::TickCount();
      elapsed = 0;
    } else if (!ok || elapsed >= timeout) {
      break;
    }
    if (n == 0) AwaitMore(port, timeout > elapsed ? timeout - elapsed : 1);
  }
  m.log.LogText(u"Read Data", true);
  m.log.LogHex(buffer, got);
  return got;
}

unsigned ReadCounted(KorPrnModule& m, uint8_t* buffer, unsigned count, bool keepReleased) {
  CBPort* port = m.Current();
  if (!port) return 0;
  port->ExpectBytes(static_cast<uint16_t>(std::min<unsigned>(count, 0xFFFF)));
  port->ReleaseReader();
  const unsigned got = ReadReply(m, buffer, count);
  if (!keepReleased) port->HoldReader();
  return got;
}

bool SendCommandText(KorPrnModule& m, std::u16string_view text) {
  return SendHexText(m, text, 0) == (text.size() + 1) / 2;
}

bool SendCommandAndRead(KorPrnModule& m, std::u16string_view text, uint8_t* reply, unsigned count) {
  if (SendHexText(m, text, static_cast<uint16_t>(count)) != (text.size() + 1) / 2) return false;
  if (reply && count) return ReadReply(m, reply, count) == count;
  return true;
}

// The most bytes of an earlier exchange's late answer a command skips to find its echo.
constexpr size_t kMaxStaleBytes = 64 * 1024;

bool ExecuteCommand(KorPrnModule& m, unsigned index, std::vector<uint8_t>* data) {
  if (index >= kCommandCount) return false;
  const std::u16string_view text = CommandTable[index];
  if (!BeginExchange(m)) return false;
  const std::vector<uint8_t> command = HexTextToBytes(text, text.size());
  const size_t n = command.size();
  const unsigned expected = static_cast<unsigned>((data ? n + 2 : n) & 0xFF);
  bool ok = expected >= (data ? n + 2 : n);
  std::vector<uint8_t> reply(expected);
  ok = ok && SendCommandAndRead(m, text, reply.data(), expected);
  // The printer echoes the command first. Bytes ahead of the echo are a late answer to an
  // earlier exchange (another program's on the same line, or one that came after its
  // time-out): the purge cannot catch what was still on its way. They are skipped, up to
  // a bound, and the reply read on; an echo that never comes still ends in the time-out.
  size_t skipped = 0;
  while (ok && !std::equal(command.begin(), command.end(), reply.begin())) {
    size_t at = 1;
    while (at < reply.size() &&
           !std::equal(reply.begin() + static_cast<std::ptrdiff_t>(at),
                       reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), at + n)), command.begin()))
      ++at;
    skipped += at;
    if (skipped > kMaxStaleBytes) {
      ok = false;
      break;
    }
    reply.erase(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(at));
    reply.resize(expected);
    ok = ReadCounted(m, reply.data() + (expected - at), static_cast<unsigned>(at), false) == at;
  }
  if (ok && data) {
    const unsigned length = static_cast<unsigned>(reply[n]) << 8 | reply[n + 1];
    ok = length != 0;
    if (ok) {
      data->assign(length, 0);
      ok = ReadCounted(m, data->data(), length, false) == length;
    }
  }
  if (CBPort* p = m.Current()) {
    p->HoldReader();
    p->HoldWriter(false);
  }
  return ok;
}

std::optional<uint8_t> StatusExchange(KorPrnModule& m, uint32_t pauseMs, int tries) {
  plat::Sleep(pauseMs);
  for (int t = 0; t < tries; ++t) {
    if (!m.Current()) break;
    uint8_t status = 0xFF;
    if (ReadCounted(m, &status, 1, false) == 1) return status;
  }
  return std::nullopt;
}

uint8_t StatusResult(std::optional<uint8_t> status) {
  if (!status) return 0;
  return *status == 0 ? 2 : 1;
}

bool RestartPrinter(KorPrnModule& m, bool byCommand) {
  CBPort* port = m.Current();
  if (!port) return false;
  if (byCommand) {
    bool ok = SendCommandText(m, CommandTable[kCmdRestart]);
    // In ring mode the command is only queued; the port closes right after a restart, so
    // the writer gets the time-out to send it, and it counts as written once it left.
    ok = ok && port->WaitFor(2, std::max<uint32_t>(1, m.timeoutMs.load()));
    port->HoldReader();
    port->HoldWriter(false);
    return ok;
  }
  port->HoldReader();
  port->ResetBuffers(0);
  return port->ResetPrinter();
}

}  // namespace kp
