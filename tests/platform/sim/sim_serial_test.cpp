// Serial line control on simulated ports: the line record, time-outs, control and modem
// lines, purge, and the read rules the time-outs select.
#include <gtest/gtest.h>

#include "sim_test_peer.h"

namespace plat::sim::testing {
namespace {

// These tests drive a serial port from both ends: the host side through an opened Device, the far
// side through the SimPort and a RecordingPeer that keeps each line record, purge, open and close
// it is told of. A setting made on the device is then looked for in the port's HostLine and in the
// peer's last recorded line. For reads, the time-outs set on the device decide when a request
// ends, and the tests place bytes with SendToHost before or during it.
class SimSerialTest : public SimTest {};

TEST_F(SimSerialTest, LineRecordRoundTripsExactlyAndReachesThePeer) {
  MakeWorld(1);
  auto peer = std::make_shared<RecordingPeer>();
  SimPort& port = world().AttachSerial(3, peer);
  auto dev = Open("COM3:");

  CommConfig cfg;
  ASSERT_EQ(dev->GetCommConfig(&cfg), Err::Ok);
  EXPECT_EQ(cfg.size, 52u);
  // Every field away from its default, so a field that is dropped or swapped shows.
  Dcb& d = cfg.dcb;
  d.baudRate = 57600;
  d.fBinary = false;
  d.fParity = true;
  d.fOutxCtsFlow = true;
  d.fOutxDsrFlow = true;
  d.fDtrControl = DtrControl::Handshake;
  d.fDsrSensitivity = true;
  d.fTXContinueOnXoff = true;
  d.fOutX = true;
  d.fInX = true;
  d.fErrorChar = true;
  d.fNull = true;
  d.fRtsControl = RtsControl::Toggle;
  d.fAbortOnError = true;
  d.xonLim = 100;
  d.xoffLim = 200;
  d.byteSize = 7;
  d.parity = kParityMark;
  d.stopBits = kStopBits2;
  d.xonChar = 0x21;
  d.xoffChar = 0x23;
  d.errorChar = 0x3F;
  d.eofChar = 0x1A;
  d.evtChar = 0x0D;
  ASSERT_EQ(dev->SetCommConfig(cfg), Err::Ok);
  CommConfig back;
  ASSERT_EQ(dev->GetCommConfig(&back), Err::Ok);
  EXPECT_EQ(back, cfg);
  // The port's own view and the last record the peer was told of must both match, not just what
  // the device reads back.
  EXPECT_EQ(port.HostLine().config, cfg);
  ASSERT_FALSE(peer->Lines().empty());
  EXPECT_EQ(peer->Lines().back().config, cfg);

  // The fields are the read interval, the read multiplier and constant, then the write multiplier
  // and constant. All but the two maximum values differ, so a mix-up among them shows.
  CommTimeouts t{CommTimeouts::kMaxDword, CommTimeouts::kMaxDword, 1234, 5, 6};
  ASSERT_EQ(dev->SetCommTimeouts(t), Err::Ok);
  CommTimeouts tb;
  ASSERT_EQ(dev->GetCommTimeouts(&tb), Err::Ok);
  EXPECT_EQ(tb, t);
  // A change of time-outs also reaches the peer as a new line record, with the same callback as a
  // change of configuration.
  EXPECT_EQ(peer->Lines().back().timeouts, t);

  // The line record stays with the port across opens, as a driver keeps it.
  dev.reset();
  // The first handle was opened exclusively, so it is closed before this open. The name without
  // its colon leads to the same port.
  dev = Open("COM3");
  ASSERT_EQ(dev->GetCommConfig(&back), Err::Ok);
  EXPECT_EQ(back, cfg);
}

TEST_F(SimSerialTest, RejectsLineRecordsADriverWouldRefuse) {
  MakeWorld(1);
  world().AttachSerial(1, std::make_shared<RecordingPeer>());
  auto dev = Open("COM1");
  // A plain function pointer is enough because the lambdas below capture nothing.
  struct Case { const char* what; void (*edit)(CommConfig&); };
  const Case cases[] = {
      {"zero baud", [](CommConfig& c) { c.dcb.baudRate = 0; }},
      {"9 data bits", [](CommConfig& c) { c.dcb.byteSize = 9; }},
      {"4 data bits", [](CommConfig& c) { c.dcb.byteSize = 4; }},
      {"parity code 5", [](CommConfig& c) { c.dcb.parity = 5; }},
      {"stop-bit code 3", [](CommConfig& c) { c.dcb.stopBits = 3; }},
      {"short record", [](CommConfig& c) { c.size = 12; }},
  };
  CommConfig before;
  ASSERT_EQ(dev->GetCommConfig(&before), Err::Ok);
  for (const auto& c : cases) {
    // Each case starts again from the accepted record, so exactly one field is wrong and the
    // refusal can be put down to it.
    CommConfig cfg = before;
    c.edit(cfg);
    EXPECT_EQ(dev->SetCommConfig(cfg), Err::InvalidParameter) << c.what;
  }
  CommConfig after;
  ASSERT_EQ(dev->GetCommConfig(&after), Err::Ok);
  // A refused record must leave nothing behind, not even the fields that were valid.
  EXPECT_EQ(after, before);
}

TEST_F(SimSerialTest, ControlLinesReachThePeerAndModemLinesReachTheHost) {
  MakeWorld(1);
  auto peer = std::make_shared<RecordingPeer>();
  SimPort& port = world().AttachSerial(1, peer);
  auto dev = Open("\\\\?\\COM1");
  // The default line record enables DTR: the open raises it.
  EXPECT_TRUE(port.HostLine().dtr);

  CommConfig cfg;
  ASSERT_EQ(dev->GetCommConfig(&cfg), Err::Ok);
  // Setting the record acts on the line at once: DTR, raised by the open, falls here without a
  // separate Escape call.
  cfg.dcb.fDtrControl = DtrControl::Disable;
  ASSERT_EQ(dev->SetCommConfig(cfg), Err::Ok);
  EXPECT_FALSE(port.HostLine().dtr);

  // Escape moves the line directly, even though the record still has DTR control disabled.
  ASSERT_EQ(dev->Escape(EscapeFn::SetDtr), Err::Ok);
  EXPECT_TRUE(peer->Lines().back().dtr);
  ASSERT_EQ(dev->Escape(EscapeFn::SetRts), Err::Ok);
  EXPECT_TRUE(peer->Lines().back().rts);
  ASSERT_EQ(dev->Escape(EscapeFn::ClrDtr), Err::Ok);
  EXPECT_FALSE(peer->Lines().back().dtr);
  // Clearing one line must not touch the other; RTS was raised two calls earlier.
  EXPECT_TRUE(peer->Lines().back().rts);

  uint32_t st = 0;
  ASSERT_EQ(dev->GetModemStatus(&st), Err::Ok);
  EXPECT_EQ(st, 0u);
  port.SetModemStatus(kModemDsrOn | kModemCtsOn);
  ASSERT_EQ(dev->GetModemStatus(&st), Err::Ok);
  EXPECT_EQ(st, kModemDsrOn | kModemCtsOn);

  // Closing drops the control lines.
  ASSERT_EQ(dev->Escape(EscapeFn::SetDtr), Err::Ok);
  dev.reset();
  EXPECT_FALSE(port.HostLine().dtr);
  EXPECT_FALSE(peer->Lines().back().dtr);
  EXPECT_EQ(peer->Opens(), 1);
  EXPECT_EQ(peer->Closes(), 1);
}

TEST_F(SimSerialTest, ReadTimeoutsSelectWhenAReadEnds) {
  MakeWorld(10);
  auto peer = std::make_shared<RecordingPeer>();
  SimPort& port = world().AttachSerial(1, peer);
  AsyncIo io;
  auto dev = Open("COM1");
  constexpr uint32_t kMax = CommTimeouts::kMaxDword;
  uint8_t buf[8];
  uint32_t n = 0;

  // Return at once with what is there, possibly nothing.
  ASSERT_EQ(dev->SetCommTimeouts({kMax, 0, 0, 0, 0}), Err::Ok);
  // The overlapped read succeeds with zero bytes, while the blocking read below reports the same
  // empty result as a time-out.
  EXPECT_EQ(dev->ReadAsync(buf, 4, io, &n), Err::Ok);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(dev->Read(buf, 4, &n, 60000), Err::Timeout);  // blocking: no byte is a time-out

  // Return with the first byte, or after the constant with nothing.
  ASSERT_EQ(dev->SetCommTimeouts({kMax, kMax, 300, 0, 0}), Err::Ok);
  uint64_t t0 = NowMs();
  ASSERT_EQ(dev->ReadAsync(buf, 4, io, &n), Err::Pending);
  EXPECT_EQ(io.Wait(kInfinite, &n), Err::Ok);
  EXPECT_EQ(n, 0u);
  EXPECT_GE(NowMs() - t0, 300u);
  // The byte is sent before the read starts, so the read for 4 ends with the 1 that is there
  // instead of waiting out the constant.
  port.SendToHost({7});
  ASSERT_EQ(dev->Read(buf, 4, &n, 60000), Err::Ok);
  EXPECT_EQ(n, 1u);

  // All zero: only when every byte has arrived.
  ASSERT_EQ(dev->SetCommTimeouts({}), Err::Ok);
  port.SendToHost({1, 2});
  ASSERT_EQ(dev->ReadAsync(buf, 4, io, &n), Err::Pending);
  // A wait that runs out does not end the request. It keeps the 2 bytes and goes on collecting
  // into buf.
  EXPECT_EQ(io.Wait(200, &n), Err::Incomplete);
  // Two bytes were there and three arrive: the read takes 1 to 4 and completes, and the 5 stays
  // queued for the next read.
  port.SendToHost({3, 4, 5});
  ASSERT_EQ(io.Wait(kInfinite, &n), Err::Ok);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // A blocking read of that kind keeps the bytes it got when its own time-out ends.
  EXPECT_EQ(dev->Read(buf, 4, &n, 200), Err::Timeout);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(buf[0], 5);

  // Total time-out: ends with what it has once the time is up.
  ASSERT_EQ(dev->SetCommTimeouts({0, 0, 400, 0, 0}), Err::Ok);
  port.SendToHost({9});
  t0 = NowMs();
  ASSERT_EQ(dev->ReadAsync(buf, 4, io, &n), Err::Pending);
  EXPECT_EQ(io.Wait(kInfinite, &n), Err::Ok);
  EXPECT_EQ(n, 1u);
  EXPECT_GE(NowMs() - t0, 400u);
}

TEST_F(SimSerialTest, PurgeAbortsAndClearsPerFlag) {
  MakeWorld(10);
  auto peer = std::make_shared<RecordingPeer>();
  SimPort& port = world().AttachSerial(1, peer);
  AsyncIo w, r;
  auto dev = Open("COM1");
  ASSERT_EQ(dev->SetCommTimeouts({}), Err::Ok);
  // The stall keeps the write queued, so there is something to count in outQueue and to abort
  // later.
  port.SetStalled(true);
  auto data = Pattern(40);
  uint32_t n = 0;
  ASSERT_EQ(dev->WriteAsync(data.data(), 40, w, &n), Err::Pending);
  port.SendToHost({1, 2, 3});
  // Starts at a non-zero value, so the 0 expected below must have been written by the call.
  uint32_t errors = 1;
  CommStat st;
  ASSERT_EQ(dev->ClearCommError(&errors, &st), Err::Ok);
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(st.inQueue, 3u);
  EXPECT_EQ(st.outQueue, 40u);

  uint8_t buf[8];
  ASSERT_EQ(dev->ReadAsync(buf, 8, r, &n), Err::Pending);  // takes the 3, waits for 5 more
  ASSERT_EQ(dev->Purge(kPurgeRxAbort), Err::Ok);
  EXPECT_EQ(r.Check(&n), Err::Cancelled);
  // The abort works per direction: the read has ended, while the write is still in flight until
  // its own flag is given.
  EXPECT_EQ(w.Check(&n), Err::Incomplete);
  ASSERT_EQ(dev->Purge(kPurgeTxAbort), Err::Ok);
  EXPECT_EQ(w.Check(&n), Err::Cancelled);

  // Both requests are gone by now, so these bytes stay in the input queue and give the clear flag
  // something to discard.
  port.SendToHost({4, 5});
  ASSERT_EQ(dev->Purge(kPurgeRxClear | kPurgeTxClear), Err::Ok);
  ASSERT_EQ(dev->ClearCommError(nullptr, &st), Err::Ok);
  EXPECT_EQ(st.inQueue, 0u);
  EXPECT_EQ(st.outQueue, 0u);
  // The peer sees each accepted purge once, with its flags as passed; a combined call arrives as
  // one value.
  EXPECT_EQ(peer->Purges(), (std::vector<uint32_t>{kPurgeRxAbort, kPurgeTxAbort, kPurgeRxClear | kPurgeTxClear}));
  EXPECT_EQ(dev->Purge(0x10), Err::InvalidParameter);
}

TEST_F(SimSerialTest, BytesArrivingWhileClosedAreLost) {
  MakeWorld(1);
  SimPort& port = world().AttachSerial(1, std::make_shared<RecordingPeer>());
  // No handle is open yet, so these bytes are dropped and not kept for the open that follows. The
  // read therefore finds nothing and times out.
  port.SendToHost({1, 2, 3});
  auto dev = Open("COM1");
  uint8_t b;
  uint32_t n = 0;
  EXPECT_EQ(dev->Read(&b, 1, &n, 50), Err::Timeout);
}

TEST_F(SimSerialTest, OtherKindsHaveNoLineControl) {
  MakeWorld(1);
  world().AttachParallel(1, std::make_shared<RecordingPeer>());
  world().AttachLptFile(1, std::make_shared<RecordingPeer>());
  SimPort& usb = world().AttachUsb(1, 2, "X", std::make_shared<RecordingPeer>());
  // The USB port is asked for its name because the test does not choose it. Each pass closes its
  // device before the next one opens.
  for (std::string name : {std::string("LPT1:"), std::string("lpt1"), usb.Name()}) {
    SCOPED_TRACE(name);
    auto dev = Open(name);
    CommConfig cfg;
    CommTimeouts t;
    uint32_t v = 0;
    EXPECT_EQ(dev->GetCommConfig(&cfg), Err::NotSupported);
    EXPECT_EQ(dev->SetCommConfig(cfg), Err::NotSupported);
    EXPECT_EQ(dev->GetCommTimeouts(&t), Err::NotSupported);
    EXPECT_EQ(dev->SetCommTimeouts(t), Err::NotSupported);
    EXPECT_EQ(dev->Purge(kPurgeAll), Err::NotSupported);
    EXPECT_EQ(dev->ClearCommError(&v, nullptr), Err::NotSupported);
    EXPECT_EQ(dev->Escape(EscapeFn::SetDtr), Err::NotSupported);
    EXPECT_EQ(dev->GetModemStatus(&v), Err::NotSupported);
  }
}

}  // namespace
}  // namespace plat::sim::testing
