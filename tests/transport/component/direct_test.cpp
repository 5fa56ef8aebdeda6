// Direct transfers, the open and close sequence and the fields an open resets.
#include "port_fixture.h"

namespace kp::test {
namespace {

class CBPortDirectTest : public SimFixture {
 protected:
  CBPortDirectTest() {
    peer = std::make_shared<RecordingPeer>();
    lpt = &world().AttachParallel(1, peer);
  }
  std::shared_ptr<RecordingPeer> peer;
  plat::sim::SimPort* lpt;
};

TEST_F(CBPortDirectTest, RoundTripAndZeroLength) {
  peer->SetResponder(EchoNew());
  CECP port;
  ASSERT_TRUE(port.Open(nullptr, kDirect));
  EXPECT_TRUE(port.options() & DirectIo);
  EXPECT_FALSE(port.ReaderRunning() || port.WriterRunning());

  unsigned n = 99;
  EXPECT_TRUE(port.Read(nullptr, 0, &n));
  EXPECT_EQ(n, 0u);

  const uint8_t cmd[] = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 0x4D, 0x4F, 0x44, 0x45, 0x00};
  ASSERT_TRUE(port.Write(cmd, sizeof cmd, &n));
  EXPECT_EQ(n, sizeof cmd);
  uint8_t got[10] = {};
  unsigned total = 0;
  while (total < sizeof got) {
    ASSERT_TRUE(port.Read(got + total, sizeof got - total, &n));
    total += n;
  }
  EXPECT_EQ(0, memcmp(got, cmd, sizeof cmd));
  EXPECT_FALSE(port.status() & IoError);
}

// A read nobody answers and a write into a stalled link both end at their time-out with
// IoError and a count of 0; the transfer is cancelled (nothing stays queued at the device)
// and a later transfer that completes clears IoError.
TEST_F(CBPortDirectTest, TimeOutCancelsAndSetsIoError) {
  CECP port;
  PortSettings s = Settings();
  s.readTimeoutMs = 400;
  s.writeTimeoutMs = 600;
  ASSERT_TRUE(port.Open(&s, kDirect));

  uint8_t buf[4];
  unsigned n = 7;
  uint32_t t0 = plat::TickCount();
  EXPECT_FALSE(port.Read(buf, sizeof buf, &n));
  uint32_t spent = plat::TickCount() - t0;
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(port.status() & IoError);
  EXPECT_GE(spent, 400u);
  // The cancelled read must not swallow what arrives next.
  const uint8_t late[] = {1, 2, 3};
  lpt->SendToHost(late, 3);
  ASSERT_TRUE(port.Read(buf, sizeof buf, &n));
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(port.status() & IoError);

  lpt->SetStalled(true);
  t0 = plat::TickCount();
  const uint8_t data[] = {9, 9};
  n = 7;
  EXPECT_FALSE(port.Write(data, sizeof data, &n));
  EXPECT_GE(plat::TickCount() - t0, 600u);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(port.status() & IoError);
  lpt->SetStalled(false);
  // The cancelled write never reaches the printer.
  EXPECT_TRUE(port.Write(data, 1, &n));
  EXPECT_EQ(peer->Received(), std::vector<uint8_t>{9});
}

// A device that goes away fails the transfer in flight at once, not at the time-out.
TEST_F(CBPortDirectTest, VanishedDeviceFailsWithoutWaitingOutTheTimeOut) {
  CECP port;
  PortSettings s = Settings();
  s.readTimeoutMs = 60000;
  ASSERT_TRUE(port.Open(&s, kDirect));
  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lpt->SetPresent(false);
  });
  uint8_t buf[4];
  unsigned n = 0;
  uint32_t t0 = plat::TickCount();
  EXPECT_FALSE(port.Read(buf, sizeof buf, &n));
  unplug.join();
  EXPECT_LT(plat::TickCount() - t0, 30000u);
  EXPECT_TRUE(port.status() & IoError);
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(port.Read(buf, sizeof buf, &n));
  EXPECT_FALSE(port.Write(buf, 1, &n));
}

// Options: 0 keeps the choice of the previous open, a non-zero value replaces both bits.
// Open resets rings, budget, status and time-outs, but not the options.
TEST_F(CBPortDirectTest, OpenOptionsAndResetFields) {
  CECP port;
  uint8_t ring[100];
  PortSettings s = Settings();
  s.rxBuffer = ring;
  s.rxSize = sizeof ring;
  s.readTimeoutMs = 1234;
  ASSERT_TRUE(port.Open(&s, kSerialized | kDirect));
  EXPECT_EQ(port.options() & (DirectIo | SerializeIo), DirectIo | SerializeIo);
  EXPECT_EQ(port.ReceiveRing().buffer, ring);
  EXPECT_EQ(port.ReceiveRing().size, 100u);
  EXPECT_EQ(port.readTimeoutMs(), 1234u);
  EXPECT_EQ(port.writeTimeoutMs(), kDefaultTimeoutMs);
  EXPECT_EQ(port.status(), ReaderHeld | WriterHeld);
  port.ExpectBytes(9);
  EXPECT_TRUE(port.Close());

  ASSERT_TRUE(port.Open(nullptr, 0));  // keeps both bits
  EXPECT_EQ(port.options() & (DirectIo | SerializeIo), DirectIo | SerializeIo);
  EXPECT_NE(port.ReceiveRing().buffer, ring);
  EXPECT_EQ(port.ReceiveRing().size, kDefaultRxSize);
  EXPECT_EQ(port.TransmitRing().size, kDefaultTxSize);
  EXPECT_EQ(port.readTimeoutMs(), kDefaultTimeoutMs);
  EXPECT_EQ(port.receiveBudget(), 0);
  EXPECT_EQ(port.lastPosted(), 0xFFFF);
  EXPECT_TRUE(port.Close());

  ASSERT_TRUE(port.Open(nullptr, kDirect));  // direct, lock cleared
  EXPECT_EQ(port.options() & (DirectIo | SerializeIo), DirectIo);
  EXPECT_TRUE(port.Close());

  ASSERT_TRUE(port.Open(nullptr, kBuffered));
  EXPECT_EQ(port.options() & (DirectIo | SerializeIo), 0u);
  EXPECT_TRUE(port.ReaderRunning() && port.WriterRunning());
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(port.ReaderRunning() || port.WriterRunning());
}

// An exclusive device held elsewhere cannot be opened; the port stays closed and usable.
TEST_F(CBPortDirectTest, OpenFailureLeavesPortClosed) {
  CECP first, second;
  ASSERT_TRUE(first.Open(nullptr, kDirect));
  EXPECT_FALSE(second.Open(nullptr, kDirect));
  EXPECT_FALSE(second.IsOpen());
  EXPECT_FALSE(second.IsConnected());
  unsigned n;
  EXPECT_FALSE(second.Write("x", 1, &n));
  EXPECT_TRUE(first.Close());
  EXPECT_TRUE(second.Open(nullptr, kDirect));
}

}  // namespace
}  // namespace kp::test
