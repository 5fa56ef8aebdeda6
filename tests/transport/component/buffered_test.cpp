// Buffered mode: rings, reader and writer workers, hold and release, the receive budget,
// ring swaps, and the workers' behaviour on stalled and vanished devices.
#include <numeric>

#include "port_fixture.h"

namespace kp::test {
namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// How long a test watches for something that must not happen (a held worker moving
// bytes): a worker that is free to move does so well within it.
constexpr std::chrono::milliseconds kQuietWatch{50};

class CBPortBufferedTest : public SimFixture {
 protected:
  CBPortBufferedTest() {
    peer = std::make_shared<RecordingPeer>();
    lpt = &world().AttachParallel(1, peer);
  }
  // Reads until `n` bytes have come, or fails after the bound.
  std::vector<uint8_t> ReadAll(CBPort& port, size_t n) {
    std::vector<uint8_t> out;
    WaitUntil([&] {
      uint8_t buf[256];
      unsigned got = 0;
      EXPECT_TRUE(port.Read(buf, static_cast<unsigned>(std::min<size_t>(sizeof buf, n - out.size())), &got));
      out.insert(out.end(), buf, buf + got);
      return out.size() >= n;
    });
    return out;
  }
  std::shared_ptr<RecordingPeer> peer;
  plat::sim::SimPort* lpt;
};

// Read and Write copy only; Write takes what fits; nothing moves while both are held.
TEST_F(CBPortBufferedTest, RingCopiesAndHeldWorkers) {
  uint8_t txRing[20];
  PortSettings s = Settings();
  s.txBuffer = txRing;
  s.txSize = sizeof txRing;
  CECP port;
  unsigned n = 5;
  EXPECT_FALSE(port.Read(txRing, 1, &n));  // closed
  ASSERT_TRUE(port.Open(&s, kBuffered));
  EXPECT_TRUE(port.Read(txRing, 1, &n));
  EXPECT_EQ(n, 0u);

  const auto data = Pattern(30);
  ASSERT_TRUE(port.Write(data.data(), 10, &n));
  EXPECT_EQ(n, 10u);
  ASSERT_TRUE(port.Write(data.data() + 10, 15, &n));  // 10 free
  EXPECT_EQ(n, 10u);
  ASSERT_TRUE(port.Write(data.data() + 20, 5, &n));   // full
  EXPECT_EQ(n, 0u);

  // Both workers parked first, so that what follows watches held workers, not starting ones.
  ASSERT_TRUE(WaitUntil(
      [&] { return (port.status() & (ReaderHeld | WriterHeld)) == (ReaderHeld | WriterHeld); }));
  port.ExpectBytes(50);  // a budget, but the reader is still held
  lpt->SendToHost(data);
  EXPECT_FALSE(WaitUntil([&] { return !peer->Received().empty() || port.ReceiveRing().count != 0; },
                         kQuietWatch));
  EXPECT_EQ(port.status() & (ReaderHeld | WriterHeld), ReaderHeld | WriterHeld);

  port.ReleaseWriter();
  ASSERT_TRUE(port.WaitFor(2, 5000));
  EXPECT_TRUE(WaitUntil([&] { return peer->Received().size() == 20; }));
  EXPECT_EQ(peer->Received(), std::vector<uint8_t>(data.begin(), data.begin() + 20));
  EXPECT_TRUE(WaitUntil([&] { return (port.status() & (TxDone | TxIdle)) == (TxDone | TxIdle); }));
  EXPECT_FALSE(port.status() & WriterHeld);

  port.ReleaseReader();
  EXPECT_EQ(ReadAll(port, 30), data);
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(port.Write(data.data(), 1, &n));
}

// The command-with-reply sequence: the writer sends, then releases the reader; the reader
// fetches exactly the announced bytes and holds itself again.
TEST_F(CBPortBufferedTest, ReplyExpectedFetchesExactlyTheReply) {
  peer->SetResponder([](const std::vector<uint8_t>& all) {
    // Echo plus two bytes the host did not ask for.
    std::vector<uint8_t> out(all);
    out.push_back(0xEE);
    out.push_back(0xEF);
    return out;
  });
  for (unsigned opt : {kBuffered, kSerialized}) {
    SCOPED_TRACE(opt);
    peer->ClearRecords();
    CECP port;
    ASSERT_TRUE(port.Open(nullptr, opt));
    const uint8_t cmd[] = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 0x4D, 0x4F, 0x44, 0x45, 0x00};
    unsigned n = 0;
    ASSERT_TRUE(port.Write(cmd, sizeof cmd, &n));
    port.ExpectBytes(sizeof cmd);
    port.SetOptions(ReplyExpected);
    port.ReleaseWriter();
    ASSERT_TRUE(port.WaitFor(1, 5000));
    auto echo = ReadAll(port, sizeof cmd);
    EXPECT_EQ(echo, std::vector<uint8_t>(cmd, cmd + sizeof cmd));
    EXPECT_TRUE(WaitUntil([&] { return port.status() & ReaderHeld; }));
    EXPECT_FALSE(port.options() & ReplyExpected);
    EXPECT_EQ(port.receiveBudget(), 0);
    // The two extra bytes stay at the device.
    EXPECT_FALSE(WaitUntil([&] { return port.ReceiveRing().count != 0; }, kQuietWatch));

    // The next exact read gets them.
    port.ExpectBytes(2);
    port.ReleaseReader();
    EXPECT_EQ(ReadAll(port, 2), (std::vector<uint8_t>{0xEE, 0xEF}));
    EXPECT_TRUE(port.Close());
  }
}

TEST_F(CBPortBufferedTest, ExpectBytesAddsOnlyToPositiveBudget) {
  CECP port;
  ASSERT_TRUE(port.Open(nullptr, kBuffered));
  struct Case { uint16_t first, second; int32_t want; };
  for (Case c : {Case{3, 5, 8}, Case{0, 5, 5}, Case{3, 0, 0}, Case{65535, 65535, 131070}}) {
    port.ExpectBytes(0);
    port.ExpectBytes(c.first);
    port.ExpectBytes(c.second);
    EXPECT_EQ(port.receiveBudget(), c.want) << c.first << "+" << c.second;
  }
}

// The reader leaves 64 bytes free, wraps, and never writes over bytes not yet read: a long
// stream through a small ring, taken in odd pieces, arrives intact.
TEST_F(CBPortBufferedTest, ReceiveRingWrapsWithoutOverwriting) {
  CECP port;
  ASSERT_TRUE(port.Open(nullptr, kBuffered));
  port.ExpectBytes(0xFFFF);
  port.ReleaseReader();

  const auto first = Pattern(960, 7);
  lpt->SendToHost(first);
  ASSERT_TRUE(WaitUntil([&] { return port.ReceiveRing().count == 960; }));
  lpt->SendToHost(Pattern(10, 8));
  // 64 bytes free: no read.
  EXPECT_FALSE(WaitUntil([&] { return port.ReceiveRing().count != 960; }, kQuietWatch));
  EXPECT_TRUE(port.status() & RxData);

  std::vector<uint8_t> got;
  uint8_t buf[97];
  unsigned n = 0;
  ASSERT_TRUE(port.Read(buf, 1, &n));
  got.insert(got.end(), buf, buf + n);
  ASSERT_TRUE(WaitUntil([&] { return port.ReceiveRing().count == 969; }));

  auto rest = Pattern(6000, 9);
  lpt->SendToHost(rest);
  std::vector<uint8_t> want = first;
  auto extra = Pattern(10, 8);
  want.insert(want.end(), extra.begin(), extra.end());
  want.insert(want.end(), rest.begin(), rest.end());
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_TRUE(port.Read(buf, sizeof buf, &n));
    got.insert(got.end(), buf, buf + n);
    RingState r = port.ReceiveRing();
    EXPECT_LE(r.count, static_cast<int32_t>(r.size));
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);
}

// A lent transmit ring is sent in writes of at most 64 KiB, none across the ring's end.
TEST_F(CBPortBufferedTest, LentTransmitRingWritesNeverPassTheEnd) {
  struct Case { uint32_t take, count; std::vector<size_t> writes; };
  const std::vector<Case> cases = {
      {0, 200000, {65536, 65536, 65536, 3392}},
      {180000, 100000, {20000, 65536, 14464}},
  };
  auto image = Pattern(200000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.take);
    peer->ClearRecords();
    CECP port;
    ASSERT_TRUE(port.Open(nullptr, kBuffered));
    RingState lent{image.data(), 200000, (c.take + c.count) % 200000, c.take,
                   static_cast<int32_t>(c.count)};
    RingState own;
    port.SwapTransmitRing(&own, &lent);
    EXPECT_EQ(own.size, kDefaultTxSize);
    port.ReleaseWriter();
    ASSERT_TRUE(port.WaitFor(2, 10000));
    EXPECT_EQ(peer->Chunks(), c.writes);
    std::vector<uint8_t> want;
    for (uint32_t i = 0; i < c.count; ++i) want.push_back(image[(c.take + i) % 200000]);
    EXPECT_EQ(peer->Received(), want);
    EXPECT_EQ(port.TransmitRing().takeIndex, (c.take + c.count) % 200000);

    port.HoldWriter(false);
    RingState back;
    port.SwapTransmitRing(&back, &own);
    EXPECT_EQ(back.buffer, image.data());
    EXPECT_EQ(port.TransmitRing().buffer, own.buffer);
    EXPECT_TRUE(port.Close());
  }
}

// Swapping under a running writer first lets it drain the old ring; the new ring follows,
// and the writer runs on without a release.
TEST_F(CBPortBufferedTest, SwapDrainsRunningWriterFirst) {
  lpt->SetRate(50000);  // 4096 bytes take about 80 clock ms
  CECP port;
  ASSERT_TRUE(port.Open(nullptr, kBuffered));
  auto old = Pattern(4096, 4);
  unsigned n = 0;
  ASSERT_TRUE(port.Write(old.data(), 4096, &n));
  port.ReleaseWriter();
  auto image = Pattern(3000, 5);
  RingState lent{image.data(), 3000, 3000, 0, 3000};
  RingState own;
  port.SwapTransmitRing(&own, &lent);
  EXPECT_EQ(own.count, 0);
  ASSERT_TRUE(port.WaitFor(2, 10000));
  std::vector<uint8_t> want = old;
  want.insert(want.end(), image.begin(), image.end());
  EXPECT_TRUE(WaitUntil([&] { return peer->Received().size() == want.size(); }));
  EXPECT_EQ(peer->Received(), want);
  EXPECT_TRUE(port.Close());
}

// A device that never completes: the wait for the ring gives up at its time-out, a held
// writer gives its transfer up after the write time-out (IoError), the ring can be
// swapped back, and Close ends the workers well within its bound.
TEST_F(CBPortBufferedTest, StalledDeviceDoesNotHangHoldSwapOrClose) {
  PortSettings s = Settings();
  s.writeTimeoutMs = 800;
  CECP port;
  ASSERT_TRUE(port.Open(&s, kBuffered));
  lpt->SetStalled(true);
  auto image = Pattern(5000, 6);
  RingState lent{image.data(), 5000, 5000, 0, 5000};
  RingState own;
  port.SwapTransmitRing(&own, &lent);
  port.ReleaseWriter();
  port.ExpectBytes(10);
  port.ReleaseReader();  // a read in flight too

  uint32_t t0 = plat::TickCount();
  EXPECT_FALSE(port.WaitFor(2, 300));
  EXPECT_GE(plat::TickCount() - t0, 300u);
  EXPECT_FALSE(port.status() & IoError);  // pending is not an error

  port.HoldReader();
  port.HoldWriter(false);
  RingState back;
  t0 = plat::TickCount();
  port.SwapTransmitRing(&back, &own);
  EXPECT_GE(plat::TickCount() - t0, 500u);
  EXPECT_TRUE(port.status() & IoError);
  EXPECT_TRUE(port.status() & WriterHeld);
  EXPECT_EQ(port.TransmitRing().buffer, own.buffer);
  EXPECT_GT(back.count, 0);  // the image was not sent

  // Close with transfers in flight: the released writer stalls again on its new bytes
  // (whether or not it has issued them yet, Close must end it).
  unsigned n = 0;
  ASSERT_TRUE(port.Write("abc", 3, &n));
  port.ReleaseWriter();
  t0 = plat::TickCount();
  EXPECT_TRUE(port.Close());
  EXPECT_LT(plat::TickCount() - t0, 5000u);
  EXPECT_FALSE(port.ReaderRunning() || port.WriterRunning());
  lpt->SetStalled(false);
}

// A device that goes away: transfers fail, IoError shows, waits end, Close is clean.
TEST_F(CBPortBufferedTest, VanishedDeviceSetsIoError) {
  CECP port;
  ASSERT_TRUE(port.Open(nullptr, kBuffered));
  port.ExpectBytes(10);
  port.ReleaseReader();
  port.ReleaseWriter();
  // The reader has left its park with a budget to read for.
  ASSERT_TRUE(WaitUntil([&] { return !(port.status() & ReaderHeld); }));
  lpt->SetPresent(false);
  EXPECT_FALSE(port.WaitFor(1, 0));  // no limit: it is IoError that ends it
  EXPECT_TRUE(port.status() & IoError);
  unsigned n = 0;
  EXPECT_TRUE(port.Write("abc", 3, &n));  // the ring still takes bytes
  EXPECT_FALSE(port.WaitFor(2, 2000));
  EXPECT_TRUE(port.Close());
}

// Emptying the rings while a read is in flight: bytes that arrive afterwards are the
// first bytes of the emptied ring.
TEST_F(CBPortBufferedTest, ResetDuringPendingReadKeepsLaterBytesInPlace) {
  CECP port;
  ASSERT_TRUE(port.Open(nullptr, kBuffered));
  port.ExpectBytes(10);
  port.ReleaseReader();
  lpt->SendToHost(std::vector<uint8_t>{1, 2, 3});
  // The three bytes are accounted (the budget last), and the reader, still released with
  // budget left, goes on to its next read: 7 bytes at offset 3.
  ASSERT_TRUE(WaitUntil([&] {
    return port.ReceiveRing().putIndex == 3 && port.receiveBudget() == 7 &&
           !(port.status() & ReaderHeld);
  }));
  port.ResetBuffers(0);
  EXPECT_EQ(port.ReceiveRing().count, 0);
  EXPECT_EQ(port.receiveBudget(), 0);
  port.ExpectBytes(5);
  lpt->SendToHost(std::vector<uint8_t>{0xA, 0xB, 0xC, 0xD, 0xE});
  EXPECT_EQ(ReadAll(port, 5), (std::vector<uint8_t>{0xA, 0xB, 0xC, 0xD, 0xE}));
  EXPECT_TRUE(port.Close());
}

class Sink : public PortStatusSink {
 public:
  bool PostPortStatus(PortKind kind, uint16_t status) override {
    std::lock_guard<std::mutex> g(mu);
    posts.emplace_back(kind, status);
    return accept.load();
  }
  std::vector<std::pair<PortKind, uint16_t>> Posts() { std::lock_guard<std::mutex> g(mu); return posts; }
  std::atomic<bool> accept{true};
  std::mutex mu;
  std::vector<std::pair<PortKind, uint16_t>> posts;
};

// Notifications carry the kind and the status; a refused one leaves lastPosted alone.
TEST_F(CBPortBufferedTest, StatusNotifications) {
  Sink sink;
  PortSettings s = Settings();
  s.notifyWindow = &sink;
  CECP port;
  ASSERT_TRUE(port.Open(&s, kBuffered));
  port.ExpectBytes(4);
  port.ReleaseReader();
  lpt->SendToHost(std::vector<uint8_t>{1, 2, 3, 4});
  ASSERT_TRUE(WaitUntil([&] {
    for (auto [k, st] : sink.Posts())
      if (k == kPortParallel && (st & RxData)) return true;
    return false;
  }));
  EXPECT_TRUE(WaitUntil([&] { return port.lastPosted() == port.status(); }));
  EXPECT_TRUE(port.Close());

  sink.accept = false;
  ASSERT_TRUE(port.Open(&s, kBuffered));
  port.ReleaseWriter();
  ASSERT_TRUE(WaitUntil([&] { return sink.Posts().size() > 2 && (port.status() & TxIdle); }));
  EXPECT_NE(port.lastPosted(), port.status());
  EXPECT_TRUE(port.Close());
}

// Two ports with the port lock, streaming at the same time: both get their bytes.
TEST_F(CBPortBufferedTest, PortLockSharedByTwoPorts) {
  auto usbPeer = std::make_shared<RecordingPeer>();
  world().AttachUsb(0x1234, 0x5678, "ABC", usbPeer);
  CECP a;
  CUSBPort b;
  ASSERT_TRUE(a.Open(nullptr, kSerialized));
  ASSERT_TRUE(b.Open(nullptr, kSerialized));
  auto da = Pattern(100000, 1), db = Pattern(100000, 2);
  RingState la{da.data(), 100000, 100000, 0, 100000}, lb{db.data(), 100000, 100000, 0, 100000};
  RingState sa, sb;
  a.SwapTransmitRing(&sa, &la);
  b.SwapTransmitRing(&sb, &lb);
  a.ReleaseWriter();
  b.ReleaseWriter();
  ASSERT_TRUE(a.WaitFor(2, 10000));
  ASSERT_TRUE(b.WaitFor(2, 10000));
  EXPECT_EQ(peer->Received(), da);
  EXPECT_EQ(usbPeer->Received(), db);
  a.HoldWriter(false);
  b.HoldWriter(false);
  a.SwapTransmitRing(nullptr, &sa);
  b.SwapTransmitRing(nullptr, &sb);
}

}  // namespace
}  // namespace kp::test
