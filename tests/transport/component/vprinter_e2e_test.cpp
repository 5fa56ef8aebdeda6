// Every port kind in both ways of working against the virtual printer: the handshake and
// a data query as the component runs them, and the printer's faults.
#include "bytes.h"
#include "port_fixture.h"
#include "vprinter/sim_setup.h"

namespace kp::test {
namespace {

using kp_test::kHandshake;
const std::vector<uint8_t> kQuery = {0x1D, 0x01, 0x01};

class PortsOnPrinterTest : public ::testing::Test {
 protected:
  PortsOnPrinterTest() {
    plat::sim::SimOptions o;
    o.timeScale = kScale;
    scoped_ = std::make_unique<plat::ScopedWorld>(vprinter::MakeSimWorldWithPrinter(&printer, o));
  }
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  std::unique_ptr<plat::ScopedWorld> scoped_;
};

std::unique_ptr<CBPort> MakePort(PortKind kind) {
  if (kind == kPortUsb) return std::make_unique<CUSBPort>();
  if (kind == kPortParallel) return std::make_unique<CECP>();
  return std::make_unique<CUartPort>();
}

PortSettings ComponentSettings(uint32_t timeoutMs) {
  PortSettings s = Settings(1);
  s.readTimeoutMs = s.writeTimeoutMs = timeoutMs;
  // The component's serial format: 8 data bits, one stop bit, DTR/DSR handshake.
  s.baud = 9600;
  s.byteSize = 8;
  s.flow = 2;
  return s;
}

// Reads `n` bytes the way the component's reply loop does, within `timeoutMs` clock ms.
std::vector<uint8_t> ReadReply(CBPort& port, size_t n, uint32_t timeoutMs) {
  std::vector<uint8_t> out(n);
  size_t total = 0;
  const uint32_t start = plat::TickCount();
  while (total < n && plat::TickCount() - start < timeoutMs) {
    unsigned got = 0;
    if (!port.Read(out.data() + total, static_cast<unsigned>(n - total), &got)) break;
    total += got;
    if (got == 0 && !(port.options() & DirectIo)) port.WaitFor(1, 50);
  }
  out.resize(total);
  return out;
}

// One command as the component sends it: the echo, then for a query the length and data.
std::vector<uint8_t> Exchange(CBPort& port, const std::vector<uint8_t>& cmd, bool query, uint32_t timeoutMs) {
  const bool buffered = !(port.options() & DirectIo);
  port.ResetBuffers(0);
  unsigned put = 0;
  EXPECT_TRUE(port.Write(cmd.data(), static_cast<unsigned>(cmd.size()), &put));
  EXPECT_EQ(put, cmd.size());
  const size_t expect = cmd.size() + (query ? 2 : 0);
  if (buffered) {
    port.ExpectBytes(static_cast<uint16_t>(expect));
    port.SetOptions(ReplyExpected);
    port.ReleaseWriter();
  }
  std::vector<uint8_t> reply = ReadReply(port, expect, timeoutMs);
  if (query && reply.size() == expect) {
    size_t len = (reply[cmd.size()] << 8) | reply[cmd.size() + 1];
    if (buffered) {
      port.ExpectBytes(static_cast<uint16_t>(len));
      port.ReleaseReader();
    }
    auto data = ReadReply(port, len, timeoutMs);
    reply.insert(reply.end(), data.begin(), data.end());
  }
  if (buffered) {
    port.HoldReader();
    port.HoldWriter(false);
  }
  return reply;
}

TEST_F(PortsOnPrinterTest, EveryKindInBothModes) {
  printer->SetQueryData(kQuery, {0x0A, 0x0B, 0x0C});
  std::vector<uint8_t> queryReply = kQuery;
  queryReply.insert(queryReply.end(), {0x00, 0x03, 0x0A, 0x0B, 0x0C});
  for (PortKind kind : {kPortUsb, kPortParallel, kPortSerial}) {
    for (unsigned mode : {kDirect, kBuffered, kSerialized}) {
      SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " mode " << mode);
      auto port = MakePort(kind);
      PortSettings s = ComponentSettings(5000);
      ASSERT_TRUE(port->Open(&s, mode));
      EXPECT_TRUE(port->IsConnected());
      EXPECT_EQ(Exchange(*port, kHandshake, false, 5000), kHandshake);
      EXPECT_EQ(Exchange(*port, kQuery, true, 5000), queryReply);
      EXPECT_EQ(Exchange(*port, kHandshake, false, 5000), kHandshake);
      EXPECT_FALSE(port->status() & IoError);
      EXPECT_TRUE(port->Close());
    }
  }
}

// A printer that never answers costs the time-out and nothing else; one that stalls its
// link keeps writes pending without hanging the port; power off shows on the parallel port.
TEST_F(PortsOnPrinterTest, SilentStalledAndPoweredOff) {
  for (unsigned mode : {kDirect, kBuffered}) {
    SCOPED_TRACE(mode);
    CECP port;
    PortSettings s = ComponentSettings(1000);
    ASSERT_TRUE(port.Open(&s, mode));
    printer->SetFault({vprinter::FaultKind::Silent});
    uint32_t t0 = plat::TickCount();
    EXPECT_TRUE(Exchange(port, kHandshake, false, 1000).empty());
    EXPECT_GE(plat::TickCount() - t0, 1000u);

    printer->SetFault({vprinter::FaultKind::Stall});
    unsigned put = 0;
    if (mode == kDirect) {
      EXPECT_FALSE(port.Write(kHandshake.data(), 10, &put));
      EXPECT_TRUE(port.status() & IoError);
    } else {
      EXPECT_TRUE(port.Write(kHandshake.data(), 10, &put));
      port.ReleaseWriter();
      EXPECT_FALSE(port.WaitFor(2, 500));
    }
    printer->ClearFault();

    printer->SetFault({vprinter::FaultKind::PowerOff});
    EXPECT_FALSE(port.IsConnected());
    printer->ClearFault();
    EXPECT_TRUE(port.IsConnected());
    EXPECT_TRUE(port.Close());
  }
}

// The cable is pulled in the middle of a stream: IoError, and the USB port finds the
// printer again once it is back.
TEST_F(PortsOnPrinterTest, DisconnectMidStreamAndReconnect) {
  CUSBPort port;
  PortSettings s = ComponentSettings(2000);
  ASSERT_TRUE(port.Open(&s, kBuffered));
  vprinter::Fault f;
  f.kind = vprinter::FaultKind::DisconnectAtByte;
  f.atByte = 3000;
  printer->SetFault(f);
  std::vector<uint8_t> image(20000, 0x20);
  RingState lent{image.data(), 20000, 20000, 0, 20000};
  RingState own;
  port.SwapTransmitRing(&own, &lent);
  port.ReleaseWriter();
  EXPECT_FALSE(port.WaitFor(2, 5000));
  EXPECT_TRUE(port.status() & IoError);
  EXPECT_FALSE(port.IsConnected());
  port.HoldWriter(false);
  port.SwapTransmitRing(nullptr, &own);

  printer->ClearFault();
  ASSERT_TRUE(port.Reconnect(true));
  EXPECT_TRUE(port.IsConnected());
  // Up to a real second for the echo (20 clock seconds at this scale): the bound only ends
  // a failing run, and the 100 ms it was went by before a sanitized, loaded run had its
  // workers round again after the reconnect.
  EXPECT_EQ(Exchange(port, kHandshake, false, 20000), kHandshake);
  EXPECT_TRUE(port.Close());
}

}  // namespace
}  // namespace kp::test
