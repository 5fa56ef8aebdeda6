// Transfers on simulated devices: overlapped and blocking, the line rate, stall, cancel,
// unplug, and several host threads on one device.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim_test_peer.h"
#include "wait.h"

namespace plat::sim::testing {
namespace {

// These tests move bytes between an opened Device and a RecordingPeer, and steer the link between
// them through the SimPort: its rate, a stall, or removal. An overlapped call either finishes at
// once or returns Pending, in which case its AsyncIo record gives the outcome through Check or
// Wait; blocking calls carry their own time-out. Times are measured on the simulated world's clock
// with NowMs, so the limits hold at whatever scale MakeWorld was given. Lower bounds show that a
// call really waited, and generous upper bounds that it was woken early.
class SimTransferTest : public SimTest {};

TEST_F(SimTransferTest, UnlimitedLinkCompletesAtOnceInTheCallersThread) {
  MakeWorld(1);
  auto peer = std::make_shared<RecordingPeer>();
  // echo is a plain member outside the peer's mutex, so it is set before any transfer can call the
  // peer.
  peer->echo = true;
  world().AttachParallel(1, peer);
  AsyncIo wio, rio;
  auto dev = Open("LPT1:");
  auto data = Pattern(300);
  uint32_t n = 0;
  ASSERT_EQ(dev->WriteAsync(data.data(), 300, wio, &n), Err::Ok);
  EXPECT_EQ(n, 300u);
  EXPECT_EQ(wio.Check(&n), Err::Ok);  // the record is completed too
  EXPECT_EQ(n, 300u);
  // No wait comes before this: with no rate set, the peer has the bytes by the time WriteAsync
  // returns.
  EXPECT_EQ(peer->Data(), data);

  // The echo is readable at once; a read takes what is there, up to its length.
  std::vector<uint8_t> got(500);
  ASSERT_EQ(dev->ReadAsync(got.data(), 500, rio, &n), Err::Ok);
  EXPECT_EQ(n, 300u);
  EXPECT_EQ(rio.Check(&n), Err::Ok);
  got.resize(n);
  EXPECT_EQ(got, data);
}

TEST_F(SimTransferTest, PendingReadCompletesWhenBytesArriveAndWaitTimesOutBefore) {
  MakeWorld(10);
  auto peer = std::make_shared<RecordingPeer>();
  SimPort& port = world().AttachUsb(0x1234, 0x5678, "A1", peer);
  AsyncIo io;
  auto dev = Open(port.Name());
  uint8_t buf[8] = {};
  uint32_t n = 0;
  ASSERT_EQ(dev->ReadAsync(buf, sizeof buf, io, &n), Err::Pending);
  EXPECT_EQ(io.Check(&n), Err::Incomplete);
  EXPECT_TRUE(io.Pending());

  uint64_t t0 = NowMs();
  // Running out of time leaves the read pending on the same record, which is why it can be waited
  // on again below.
  EXPECT_EQ(io.Wait(500, &n), Err::Incomplete);
  EXPECT_GE(NowMs() - t0, 500u);

  // At a line rate the byte arrives after its transfer time, waking the wait early.
  port.SetRate(100);  // 10 ms per byte
  const uint8_t b = 0x5A;
  port.SendToHost(&b, 1);
  t0 = NowMs();
  ASSERT_EQ(io.Wait(60000, &n), Err::Ok);
  // Far below the 60000 allowed, so the arrival of the byte ended the wait and not its time-out.
  EXPECT_LT(NowMs() - t0, 30000u);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(buf[0], 0x5A);
}

TEST_F(SimTransferTest, WriteAtALineRateIsPendingUntilItsBytesAreDelivered) {
  MakeWorld(1);
  auto peer = std::make_shared<RecordingPeer>();
  SimPort& port = world().AttachParallel(1, peer);
  port.SetRate(1000);
  AsyncIo io;
  auto dev = Open("LPT1:");
  auto data = Pattern(200);
  uint32_t n = 0;
  uint64_t t0 = NowMs();
  ASSERT_EQ(dev->WriteAsync(data.data(), 200, io, &n), Err::Pending);
  EXPECT_EQ(io.Check(&n), Err::Incomplete);
  ASSERT_EQ(io.Wait(kInfinite, &n), Err::Ok);
  EXPECT_EQ(n, 200u);
  // The transfer should take 200 ms; the bound leaves 10 ms for rounding of the clock.
  EXPECT_GE(NowMs() - t0, 190u);  // 200 bytes at 1000 bytes per second
  EXPECT_EQ(peer->Data(), data);
  EXPECT_EQ(port.BytesFromHost(), 200u);
}

TEST_F(SimTransferTest, StalledWritesStayPendingUntilReleasedOrCancelled) {
  MakeWorld(10);
  auto peer = std::make_shared<RecordingPeer>();
  SimPort& port = world().AttachUsb(0x1234, 0x5678, "S1", peer);
  port.SetStalled(true);
  AsyncIo a, b, r;
  auto dev = Open(port.Name());
  auto data = Pattern(64);
  uint32_t n = 0;
  ASSERT_EQ(dev->WriteAsync(data.data(), 32, a, &n), Err::Pending);
  EXPECT_EQ(a.Wait(200, &n), Err::Incomplete);
  EXPECT_EQ(port.BytesFromHost(), 0u);

  // Released: the write goes out and completes; order is kept behind it.
  port.SetStalled(false);
  EXPECT_EQ(a.Wait(kInfinite, &n), Err::Ok);
  EXPECT_EQ(n, 32u);

  port.SetStalled(true);
  ASSERT_EQ(dev->WriteAsync(data.data() + 32, 32, b, &n), Err::Pending);
  uint8_t buf[4];
  ASSERT_EQ(dev->ReadAsync(buf, sizeof buf, r, &n), Err::Pending);
  // One call cancels both directions: the stalled write and the read that had no data.
  ASSERT_EQ(dev->CancelIo(), Err::Ok);
  EXPECT_EQ(b.Check(&n), Err::Cancelled);
  EXPECT_EQ(r.Check(&n), Err::Cancelled);
  // Lifting the stall would let out anything still queued. The peer holding only the first 32
  // bytes shows that the cancelled write was taken off the queue.
  port.SetStalled(false);
  EXPECT_EQ(peer->Data(), std::vector<uint8_t>(data.begin(), data.begin() + 32));
}

TEST_F(SimTransferTest, BlockingTransfersTimeOutOnTheWorldClock) {
  MakeWorld(20);
  auto peer = std::make_shared<RecordingPeer>();
  SimPort& port = world().AttachParallel(1, peer);
  auto dev = Open("LPT1:", /*overlapped=*/false);
  uint8_t buf[16];
  // Starts at a value no read here can give, so the 0 below shows that the count is written on a
  // time-out too.
  uint32_t n = 99;

  uint64_t t0 = NowMs();
  EXPECT_EQ(dev->Read(buf, sizeof buf, &n, 2000), Err::Timeout);
  EXPECT_EQ(n, 0u);
  EXPECT_GE(NowMs() - t0, 2000u);

  // Returns as soon as a byte is there, long before the time-out.
  port.SetRate(50);  // 20 ms per byte
  const uint8_t msg[] = {1, 2, 3};
  // Sends only the first of the three bytes, and the read for 16 still ends with it.
  port.SendToHost(msg, 1);
  t0 = NowMs();
  ASSERT_EQ(dev->Read(buf, sizeof buf, &n, 600000), Err::Ok);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(buf[0], 1);
  EXPECT_LT(NowMs() - t0, 300000u);

  // A write that cannot finish in time reports the bytes that got out.
  port.SetRate(100);  // 10 ms per byte
  auto data = Pattern(1000);
  t0 = NowMs();
  // At 10 ms per byte, 3000 ms lets about 300 of the 1000 bytes out, hence a count strictly
  // between the two ends.
  EXPECT_EQ(dev->Write(data.data(), 1000, &n, 3000), Err::Timeout);
  EXPECT_GE(NowMs() - t0, 3000u);
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, 1000u);
  port.SetStalled(true);
  EXPECT_EQ(dev->Write(data.data(), 10, &n, 100), Err::Timeout);
  EXPECT_EQ(n, 0u);
  port.SetStalled(false);
  // A rate of 0 means no limit, so the same 10-byte write that just timed out now finishes within
  // its 100 ms.
  port.SetRate(0);
  EXPECT_EQ(dev->Write(data.data(), 10, &n, 100), Err::Ok);
  EXPECT_EQ(n, 10u);
}

TEST_F(SimTransferTest, OverlappedCallsNeedAnOverlappedHandle) {
  MakeWorld(1);
  world().AttachParallel(1, std::make_shared<RecordingPeer>());
  AsyncIo io;
  auto dev = Open("LPT1:", /*overlapped=*/false);
  uint8_t b = 0;
  uint32_t n = 0;
  // The handle was opened without the overlapped option, so both calls are refused outright and do
  // not fall back to blocking.
  EXPECT_EQ(dev->WriteAsync(&b, 1, io, &n), Err::InvalidParameter);
  EXPECT_EQ(dev->ReadAsync(&b, 1, io, &n), Err::InvalidParameter);
}

TEST_F(SimTransferTest, UnplugFailsTransfersInFlightAndLaterCalls) {
  MakeWorld(10);
  auto peer = std::make_shared<RecordingPeer>();
  SimPort& port = world().AttachUsb(0x1234, 0x5678, "U1", peer);
  port.SetRate(1000);
  AsyncIo w, r;
  auto dev = Open(port.Name());
  auto data = Pattern(5000);
  uint32_t n = 0;
  // 5000 bytes at 1000 per second need 5 seconds. The 100 ms wait further down therefore leaves
  // the write well short of its end when the unplug comes.
  ASSERT_EQ(dev->WriteAsync(data.data(), 5000, w, &n), Err::Pending);
  uint8_t buf[4];
  ASSERT_EQ(dev->ReadAsync(buf, sizeof buf, r, &n), Err::Pending);

  // A blocking reader in another thread is woken too.
  Err blocking = Err::Ok;
  std::atomic<bool> started{false};
  std::thread reader([&] {
    uint8_t b[4];
    uint32_t got = 0;
    started = true;
    blocking = dev->Read(b, sizeof b, &got, kInfinite);
  });
  ASSERT_TRUE(kp_test::WaitUntil([&] { return started.load(); }));
  EXPECT_EQ(w.Wait(100, &n), Err::Incomplete);

  port.SetPresent(false);
  // Check is enough here: by the time SetPresent returns, both records have already been completed
  // with the failure.
  EXPECT_EQ(w.Check(&n), Err::GenFailure);
  EXPECT_EQ(r.Check(&n), Err::GenFailure);
  // The read has no time limit of its own, so this join returns only because the unplug ends it.
  reader.join();
  // The reader may have started its read after the unplug: the call fails either way.
  EXPECT_EQ(blocking, Err::GenFailure);
  EXPECT_LT(port.BytesFromHost(), 5000u);

  EXPECT_EQ(dev->WriteAsync(data.data(), 4, w, &n), Err::GenFailure);
  EXPECT_EQ(dev->Read(buf, sizeof buf, &n, 0), Err::GenFailure);
  // A request reports the missing device with a different code than the transfers do.
  EXPECT_EQ(dev->Request(req::kUsbGet1284Id, nullptr, 0, buf, sizeof buf, &n), Err::NotConnected);
  std::unique_ptr<Device> again;
  EXPECT_EQ(world().OpenDevice(port.Name(), {}, &again), Err::FileNotFound);
  // The old Device object still exists, but the unplug has ended its hold on the port. That is
  // what lets the new open below succeed.
  EXPECT_FALSE(port.OpenByHost());

  // Plugged in again: a new open works, the old handle stays dead.
  port.SetPresent(true);
  EXPECT_EQ(world().OpenDevice(port.Name(), {}, &again), Err::Ok);
  EXPECT_EQ(dev->Write(data.data(), 4, &n, 100), Err::GenFailure);
}

TEST_F(SimTransferTest, PeerCanUnplugInTheMiddleOfAWrite) {
  // A printer that disconnects after byte N, from inside its data callback.
  struct Unplugger : SimPeer {
    size_t seen = 0;
    void OnHostData(SimPort& port, const uint8_t*, size_t n) override {
      seen += n;
      // The call comes from inside delivery of the very write it breaks off, so the port has to
      // accept being unplugged from its own callback.
      if (seen >= 100) port.SetPresent(false);
    }
  };
  MakeWorld(1);
  auto peer = std::make_shared<Unplugger>();
  SimPort& port = world().AttachSerial(1, peer);
  port.SetRate(100000);
  AsyncIo io;
  auto dev = Open("COM1");
  auto data = Pattern(4000);
  uint32_t n = 0;
  Err e = dev->WriteAsync(data.data(), 4000, io, &n);
  // Delivery can reach byte 100 before or after WriteAsync returns, so either result is right. The
  // record must end in the failure both ways.
  ASSERT_TRUE(e == Err::Pending || e == Err::GenFailure);
  EXPECT_EQ(io.Wait(kInfinite, &n), Err::GenFailure);
  EXPECT_FALSE(port.Present());
}

TEST_F(SimTransferTest, ReaderWriterAndRequesterThreadsShareOneDevice) {
  // Rate 0 finishes transfers inside the calling thread; at 2000000 bytes per second the 65536
  // bytes take about 33 ms and complete from elsewhere. The sharing must hold on both paths.
  for (uint32_t rate : {0u, 2000000u}) {
    SCOPED_TRACE(rate);
    MakeWorld(1);
    auto peer = std::make_shared<RecordingPeer>();
    peer->echo = true;
    peer->SetDeviceId({0, 5, 'M', 'F', 'G'});
    SimPort& port = world().AttachUsb(0x1234, 0x5678, "T1", peer);
    port.SetRate(rate);
    auto dev = Open(port.Name());
    // Pattern adds one more for every 256 bytes, so the 256 blocks of this buffer all differ and a
    // lost, repeated or misplaced block shows in the final comparison.
    const auto data = Pattern(64 * 1024, 3);

    std::vector<uint8_t> got;
    std::thread reader([&] {
      AsyncIo io;
      std::vector<uint8_t> buf(4096);
      // A read may return fewer bytes than the buffer holds, so the loop counts what was collected
      // and not the number of reads.
      while (got.size() < data.size()) {
        uint32_t n = 0;
        Err e = dev->ReadAsync(buf.data(), static_cast<uint32_t>(buf.size()), io, &n);
        if (e == Err::Pending) e = io.Wait(kInfinite, &n);
        ASSERT_EQ(e, Err::Ok);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
    });
    std::atomic<bool> done{false};
    std::thread requester([&] {
      while (!done) {
        uint8_t id[16];
        uint32_t n = 0;
        ASSERT_EQ(dev->Request(req::kUsbGet1284Id, nullptr, 0, id, sizeof id, &n), Err::Ok);
        // Exactly the five bytes given to SetDeviceId: a reply must not be mixed with the echoed
        // data passing at the same time.
        ASSERT_EQ(n, 5u);
      }
    });
    AsyncIo io;
    // 65536 / 8192 gives eight equal writes. Each one is finished before the next starts, so a
    // single record can serve them all.
    for (size_t off = 0; off < data.size(); off += 8192) {
      uint32_t n = 0;
      Err e = dev->WriteAsync(data.data() + off, 8192, io, &n);
      if (e == Err::Pending) e = io.Wait(kInfinite, &n);
      ASSERT_EQ(e, Err::Ok);
      ASSERT_EQ(n, 8192u);
    }
    // got belongs to the reader until this join. done is set only afterwards, so requests keep
    // running for the whole transfer.
    reader.join();
    done = true;
    requester.join();
    EXPECT_EQ(got, data);
    EXPECT_EQ(dev->Flush(kInfinite), Err::Ok);
    // Here the record was declared after the device and would go first, so the device is closed by
    // hand. This also comes before the next pass replaces the world.
    dev.reset();
  }
}

TEST_F(SimTransferTest, FlushWaitsForDelivery) {
  MakeWorld(1);
  auto peer = std::make_shared<RecordingPeer>();
  SimPort& port = world().AttachSerial(2, peer);
  port.SetRate(2000);
  AsyncIo io;
  auto dev = Open("\\\\?\\COM2");
  auto data = Pattern(100);
  uint32_t n = 0;
  ASSERT_EQ(dev->WriteAsync(data.data(), 100, io, &n), Err::Pending);
  ASSERT_EQ(dev->Flush(kInfinite), Err::Ok);
  // 100 bytes at 2000 per second take 50 ms. Flush has waited that out, so the record is already
  // complete and needs only a Check.
  EXPECT_EQ(io.Check(&n), Err::Ok);
  EXPECT_EQ(peer->Data(), data);
}

TEST_F(SimTransferTest, PeerBytesKeepTheirOrderAcrossRateChanges) {
  MakeWorld(1);
  auto peer = std::make_shared<RecordingPeer>();
  SimPort& port = world().AttachParallel(1, peer);
  auto dev = Open("LPT1:", false);
  port.SetRate(20000);
  // The two patterns use different seeds, so bytes that overtook others would change the result.
  auto a = Pattern(100, 1);
  port.SendToHost(a);
  port.SetRate(0);  // what is still on the wire stays ahead of later bytes
  auto b = Pattern(50, 9);
  port.SendToHost(b);
  std::vector<uint8_t> got(150);
  uint32_t total = 0;
  // The two batches may come in several reads, since each returns with what has arrived by then.
  // Both the offset and the room left move along with total.
  while (total < 150) {
    uint32_t n = 0;
    ASSERT_EQ(dev->Read(got.data() + total, 150 - total, &n, 5000), Err::Ok);
    total += n;
  }
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(got, a);
}

}  // namespace
}  // namespace plat::sim::testing
