// The serial port: the line record built from the serial block, DTR as channel with DSR
// as answer, reset pulses and the speed switch.
#include "port_fixture.h"

namespace kp::test {
namespace {

class CUartPortTest : public SimFixture {
 protected:
  CUartPortTest() {
    peer = std::make_shared<RecordingPeer>();
    com = &world().AttachSerial(1, peer);
    // The driver's record before the port touches it: even parity and a few flags the
    // port must leave alone.
    std::unique_ptr<plat::Device> raw;
    EXPECT_EQ(world().OpenDevice("COM1", {}, &raw), plat::Err::Ok);
    plat::CommConfig cfg;
    raw->GetCommConfig(&cfg);
    cfg.dcb.parity = plat::kParityEven;
    cfg.dcb.fTXContinueOnXoff = true;
    cfg.dcb.fErrorChar = true;
    cfg.dcb.fInX = true;
    cfg.dcb.eofChar = 0x1A;
    EXPECT_EQ(raw->SetCommConfig(cfg), plat::Err::Ok);
    plat::CommTimeouts t;
    t.readTotalConstant = 500;
    raw->SetCommTimeouts(t);
    raw.reset();
    peer->ClearRecords();
  }
  static PortSettings Serial(uint32_t baud, uint8_t parity, uint8_t flow) {
    PortSettings s = Settings(1);
    s.baud = baud;
    s.byteSize = 7;
    s.stopBits = plat::kStopBits2;
    s.parity = parity;
    s.flow = flow;
    return s;
  }
  std::shared_ptr<RecordingPeer> peer;
  plat::sim::SimPort* com;
};

TEST_F(CUartPortTest, LineRecordFromSerialBlock) {
  struct Case { uint8_t parity, flow; };
  for (Case c : {Case{1, 1}, Case{0, 2}, Case{0, 0}}) {
    SCOPED_TRACE(testing::Message() << "parity " << int(c.parity) << " flow " << int(c.flow));
    peer->ClearRecords();
    CUartPort port;
    PortSettings s = Serial(19200, c.parity, c.flow);
    ASSERT_TRUE(port.Open(&s, kDirect));
    plat::sim::SerialLine line = com->HostLine();
    const plat::Dcb& d = line.config.dcb;
    EXPECT_EQ(d.baudRate, 19200u);
    EXPECT_EQ(d.byteSize, 7);
    EXPECT_EQ(d.stopBits, plat::kStopBits2);
    EXPECT_EQ(d.parity, plat::kParityEven);  // the scheme stays the driver's
    EXPECT_EQ(d.fParity, c.parity != 0);
    EXPECT_TRUE(d.fBinary);
    EXPECT_EQ(d.fOutX, c.flow == 1);
    EXPECT_EQ(d.fOutxDsrFlow, c.flow == 2);
    EXPECT_EQ(d.fDsrSensitivity, c.flow == 2);
    EXPECT_EQ(d.fDtrControl, c.flow == 2 ? plat::DtrControl::Enable : plat::DtrControl::Disable);
    EXPECT_EQ(line.dtr, c.flow == 2);
    EXPECT_FALSE(d.fInX || d.fNull || d.fAbortOnError || d.fOutxCtsFlow);
    EXPECT_EQ(d.fRtsControl, plat::RtsControl::Disable);
    EXPECT_EQ(d.xonLim, 512);
    EXPECT_EQ(d.xoffLim, 2048);
    EXPECT_EQ(d.xonChar, 0x11);
    EXPECT_EQ(d.xoffChar, 0x13);
    EXPECT_EQ(d.eofChar, 0);
    EXPECT_TRUE(d.fTXContinueOnXoff && d.fErrorChar);  // kept
    EXPECT_EQ(line.timeouts, plat::CommTimeouts{});
    EXPECT_EQ(peer->Purges(), std::vector<uint32_t>{plat::kPurgeAll});
    EXPECT_EQ(port.baud(), 19200u);
    EXPECT_TRUE(port.Close());
  }
}

TEST_F(CUartPortTest, OpenTwiceKeepsLineAndRejectedRecordKeepsDeviceOpen) {
  CUartPort port;
  PortSettings s = Serial(9600, 0, 1);
  ASSERT_TRUE(port.Open(&s, kDirect));
  const size_t changes = peer->Lines().size();
  PortSettings other = Serial(57600, 1, 2);
  EXPECT_TRUE(port.Open(&other, kDirect));
  EXPECT_EQ(peer->Lines().size(), changes);
  EXPECT_EQ(com->HostLine().config.dcb.baudRate, 9600u);
  EXPECT_TRUE(port.Close());

  PortSettings bad = Serial(38400, 0, 1);
  bad.byteSize = 9;  // the driver refuses the record
  EXPECT_FALSE(port.Open(&bad, kDirect));
  EXPECT_TRUE(port.IsOpen());
  EXPECT_TRUE(com->OpenByHost());
  EXPECT_TRUE(port.Open(&s, kDirect));  // open already: no new configuration
  EXPECT_EQ(com->HostLine().config.dcb.baudRate, 9600u);
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(com->OpenByHost());
}

TEST_F(CUartPortTest, ChannelOnDtrAnsweredOnDsr) {
  CUartPort port;
  PortSettings s = Serial(9600, 0, 1);
  ASSERT_TRUE(port.Open(&s, kDirect));
  peer->SetDsrFollowsDtr(true);
  EXPECT_TRUE(port.SetChannel(1));
  EXPECT_TRUE(com->HostLine().dtr);
  const size_t changes = peer->Lines().size();
  EXPECT_TRUE(port.SetChannel(1));  // stored: nothing sent
  EXPECT_EQ(peer->Lines().size(), changes);
  EXPECT_TRUE(port.SetChannel(0));
  EXPECT_FALSE(com->HostLine().dtr);

  // No channel 2 exists: DTR goes low and the ten tries run out.
  ASSERT_TRUE(port.SetChannel(1));
  uint32_t t0 = plat::TickCount();
  EXPECT_FALSE(port.SetChannel(2));
  EXPECT_GE(plat::TickCount() - t0, 90u);
  EXPECT_FALSE(com->HostLine().dtr);
  EXPECT_EQ(port.channel(), 1);

  // A printer that does not follow DTR.
  peer->SetDsrFollowsDtr(false);
  com->SetModemStatus(plat::kModemDsrOn);
  EXPECT_FALSE(port.SetChannel(0));
  EXPECT_EQ(port.channel(), 1);
  EXPECT_TRUE(port.Close());

  // With the DSR/DTR handshake DTR is not ours to move.
  PortSettings hs = Serial(9600, 0, 2);
  ASSERT_TRUE(port.Open(&hs, kDirect));
  peer->ClearRecords();
  EXPECT_FALSE(port.SetChannel(1));
  EXPECT_TRUE(peer->Lines().empty());
}

TEST_F(CUartPortTest, ResetPulsesAndSpeedSwitch) {
  CUartPort port;
  EXPECT_FALSE(port.ResetPrinter());
  EXPECT_FALSE(port.SetBaud(115200));
  PortSettings s = Serial(9600, 0, 1);
  ASSERT_TRUE(port.Open(&s, kDirect));
  peer->ClearRecords();

  uint32_t t0 = plat::TickCount();
  EXPECT_TRUE(port.ResetPrinter());
  EXPECT_GE(plat::TickCount() - t0, 1000u);
  auto lines = peer->Lines();
  auto times = peer->LineTimes();
  ASSERT_EQ(lines.size(), 10u);  // five rises, five falls (it starts low)
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].dtr, i % 2 == 0) << i;
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 95u) << i;
  EXPECT_FALSE(com->HostLine().dtr);

  peer->ClearRecords();
  t0 = plat::TickCount();
  EXPECT_TRUE(port.SetBaud(115200));
  EXPECT_GE(plat::TickCount() - t0, 2000u);
  EXPECT_EQ(com->HostLine().config.dcb.baudRate, 115200u);
  EXPECT_EQ(com->HostLine().config.dcb.byteSize, 7);  // only the speed changes
  EXPECT_EQ(port.baud(), 115200u);
  EXPECT_EQ(peer->Purges(), std::vector<uint32_t>{plat::kPurgeAll});
}

// The serial line in buffered mode: the all-zero read time-outs make a read wait for all
// its bytes, and the reader's reads are cut to the budget, so a reply is still fetched.
TEST_F(CUartPortTest, BufferedRoundTrip) {
  peer->SetResponder(EchoNew());
  CUartPort port;
  PortSettings s = Serial(9600, 0, 1);
  ASSERT_TRUE(port.Open(&s, kBuffered));
  const uint8_t cmd[] = {0x1D, 0x01, 0x01};
  unsigned n = 0;
  ASSERT_TRUE(port.Write(cmd, 3, &n));
  port.ExpectBytes(3);
  port.SetOptions(ReplyExpected);
  port.ReleaseWriter();
  ASSERT_TRUE(port.WaitFor(1, 5000));
  uint8_t got[3] = {};
  unsigned total = 0;
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_TRUE(port.Read(got + total, 3 - total, &n));
    total += n;
    return total == 3;
  }));
  EXPECT_EQ(0, memcmp(got, cmd, 3));
  port.Purge();
  EXPECT_TRUE(port.Close());
}

}  // namespace
}  // namespace kp::test
