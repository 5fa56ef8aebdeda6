// The serial backend for real, through a pseudo-terminal the test creates: the test holds
// the master side (the "printer"), the backend opens the slave as a serial port.
// Deliberately without <termios.h>: the slave's line is checked through termios2.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "real_clock_world.h"
#include "platform/linux/serial.h"
#include "bytes.h"

#include "wait.h"

namespace plat::linux_world {
namespace {

using kp_test::kEventuallyMs;
using kp_test::RealClockWorld;
using kp_test::Bytes;

using kp_test::B;

class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    name_ = ::ptsname(master_);
    // Held open for the whole test, so the line keeps its settings between the
    // backend's opens (and the master never sees a hang-up).
    slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
  }
  ~Pty() {
    ::close(slave_);
    ::close(master_);
  }
  const std::string& name() const { return name_; }
  int slave() const { return slave_; }

  void Send(const Bytes& b) { ASSERT_EQ(::write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // What the backend sent, until `n` bytes came or `ms` passed.
  Bytes Receive(size_t n, int ms = kEventuallyMs) {
    Bytes got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      uint8_t buf[256];
      ssize_t k = ::read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (k <= 0) break;
      got.insert(got.end(), buf, buf + k);
    }
    return got;
  }
  termios2 Line() const {
    termios2 t{};
    EXPECT_EQ(::ioctl(slave_, TCGETS2, &t), 0);
    return t;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

class SerialOnPty : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open(const OpenOptions& o = {true, true}, std::unique_ptr<ModemLines> lines = nullptr) {
    dev_.reset();
    ASSERT_EQ(OpenSerialDevice("COM7", pty_.name(), o, std::move(lines), &dev_), Err::Ok);
  }
  void SetTimeouts(uint32_t interval, uint32_t mult, uint32_t constant) {
    CommTimeouts t;
    t.readInterval = interval;
    t.readTotalMultiplier = mult;
    t.readTotalConstant = constant;
    ASSERT_EQ(dev_->SetCommTimeouts(t), Err::Ok);
  }
  Dcb Config() {
    CommConfig c;
    EXPECT_EQ(dev_->GetCommConfig(&c), Err::Ok);
    return c.dcb;
  }
  Err Configure(const Dcb& d) {
    CommConfig c;
    c.dcb = d;
    return dev_->SetCommConfig(c);
  }
  // Waits until the tty holds `n` unread bytes for the backend (the pseudo-terminal
  // hands bytes over asynchronously).
  void AwaitInQueue(uint32_t n) {
    CommStat st;
    Err e = Err::Ok;
    if (kp_test::WaitUntil(
            [&] { return (e = dev_->ClearCommError(nullptr, &st)) != Err::Ok || st.inQueue == n; },
            std::chrono::milliseconds(kEventuallyMs)) &&
        e == Err::Ok)
      return;
    FAIL() << "input queue holds " << st.inQueue << ", expected " << n << " (status "
           << static_cast<int>(e) << ")";
  }

  ScopedWorld world_{std::make_unique<RealClockWorld>()};
  Pty pty_;
  std::unique_ptr<Device> dev_;
};

TEST_F(SerialOnPty, OpenLeavesARawLineThatKeepsDtrOnClose) {
  termios2 t = pty_.Line();
  EXPECT_EQ(t.c_cflag & HUPCL, 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(dev_->Kind(), DeviceKind::Serial);
  EXPECT_EQ(dev_->Name(), "COM7");
}

TEST_F(SerialOnPty, LineRecordReachesTheTtyAndReadsBack) {
  struct Case {
    uint32_t baud;
    uint8_t bits, parity, stop;
    bool check, outX;
    tcflag_t parityFlags;
    tcflag_t speedCode;
  };
  const Case cases[] = {
      {9600, 8, kParityNone, kStopBits1, false, false, 0, B9600},
      {250000, 7, kParityMark, kStopBits2, true, false, PARENB | CMSPAR | PARODD, BOTHER},
      {57600, 8, kParitySpace, kStopBits1, false, true, PARENB | CMSPAR, B57600},
      {1200, 7, kParityOdd, kStopBits2, true, false, PARENB | PARODD, B1200},
      {38400, 8, kParityEven, kStopBits1, false, true, PARENB, B38400},
      {300, 5, kParityNone, kStopBits1_5, false, false, 0, B300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    Dcb d;
    d.baudRate = c.baud;
    d.byteSize = c.bits;
    d.parity = c.parity;
    d.stopBits = c.stop;
    d.fParity = c.check;
    d.fOutX = c.outX;
    d.xonChar = 0x11;
    d.xoffChar = 0x13;
    ASSERT_EQ(Configure(d), Err::Ok);

    termios2 t = pty_.Line();
    // Usual speeds by their rate code (older readers of the line see them), others by number.
    EXPECT_EQ(t.c_cflag & CBAUD, c.speedCode);
    EXPECT_EQ(t.c_ospeed, c.baud);
    // A pseudo-terminal clears the parity enable and forces 8 bits; the rest stays.
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parityFlags & ~PARENB);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop != kStopBits1);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.check);
    EXPECT_EQ((t.c_iflag & PARMRK) != 0, c.check);  // errors marked, the byte kept
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.outX);
    EXPECT_EQ(t.c_cflag & HUPCL, 0u);

    Dcb back = Config();
    EXPECT_EQ(back.baudRate, c.baud);
    EXPECT_EQ(back.byteSize, c.bits);
    EXPECT_EQ(back.parity, c.parity);
    EXPECT_EQ(back.stopBits, c.stop);
    EXPECT_EQ(back.fParity, c.check);
    EXPECT_EQ(back.fOutX, c.outX);
  }
}

TEST_F(SerialOnPty, RefusesRecordsTheLineCannotCarry) {
  Dcb base = Config();
  struct Case {
    const char* what;
    void (*change)(Dcb&);
  } cases[] = {
      {"baud 0", [](Dcb& d) { d.baudRate = 0; }},
      {"9 bits", [](Dcb& d) { d.byteSize = 9; }},
      {"parity 5", [](Dcb& d) { d.parity = 5; }},
      {"1.5 stop bits with 8 data bits", [](Dcb& d) { d.stopBits = kStopBits1_5; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dcb d = base;
    c.change(d);
    EXPECT_EQ(Configure(d), Err::InvalidParameter);
    EXPECT_EQ(Config().baudRate, base.baudRate);
  }
  CommConfig small;
  small.size = 12;
  EXPECT_EQ(dev_->SetCommConfig(small), Err::InvalidParameter);
  EXPECT_EQ(dev_->GetCommConfig(&small), Err::InvalidParameter);
}

TEST_F(SerialOnPty, BytesPassUnchangedBothWays) {
  // Line-editing, signal, flow and newline characters must all be plain data.
  const Bytes all = {0x00, 0x03, 0x04, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0xFF, 'A'};
  uint32_t n = 0;
  ASSERT_EQ(dev_->Write(all.data(), static_cast<uint32_t>(all.size()), &n, kEventuallyMs), Err::Ok);
  EXPECT_EQ(n, all.size());
  EXPECT_EQ(pty_.Receive(all.size()), all);

  // With no read time-outs set, a read ends when all its bytes are there.
  pty_.Send(all);
  Bytes got(all.size());
  ASSERT_EQ(dev_->Read(got.data(), static_cast<uint32_t>(got.size()), &n, kEventuallyMs), Err::Ok);
  EXPECT_EQ(n, all.size());
  EXPECT_EQ(got, all);
}

TEST_F(SerialOnPty, ReadTimeoutsFollowTheLineRecord) {
  constexpr uint32_t kMax = CommTimeouts::kMaxDword;
  uint8_t buf[8];
  uint32_t n = 99;

  // "Return as soon as a byte is there, or after c ms": nothing there -> the time runs out.
  SetTimeouts(kMax, kMax, 30);
  EXPECT_EQ(dev_->Read(buf, sizeof buf, &n, kEventuallyMs), Err::Timeout);
  EXPECT_EQ(n, 0u);
  pty_.Send(B("xy"));
  ASSERT_EQ(dev_->Read(buf, sizeof buf, &n, kEventuallyMs), Err::Ok);
  EXPECT_GE(n, 1u);
  if (n == 1) {
    ASSERT_EQ(dev_->Read(buf + 1, 1, &n, kEventuallyMs), Err::Ok);
  }

  // "Return at once with what is there".
  SetTimeouts(kMax, 0, 0);
  AsyncIo io;
  EXPECT_EQ(dev_->ReadAsync(buf, sizeof buf, io, &n), Err::Pending);
  EXPECT_EQ(io.Wait(kEventuallyMs, &n), Err::Ok);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(dev_->Read(buf, sizeof buf, &n, kEventuallyMs), Err::Timeout);

  // Interval time-out: a read of 6 that gets 2 bytes ends when the line stays quiet.
  SetTimeouts(20, 0, 0);
  pty_.Send(B("ab"));
  AwaitInQueue(2);
  ASSERT_EQ(dev_->Read(buf, 6, &n, kEventuallyMs), Err::Ok);
  EXPECT_EQ(Bytes(buf, buf + n), B("ab"));

  // Total time-out: multiplier x length + constant, then what has come.
  SetTimeouts(0, 5, 20);
  pty_.Send(B("q"));
  AwaitInQueue(1);
  ASSERT_EQ(dev_->Read(buf, 4, &n, kEventuallyMs), Err::Ok);
  EXPECT_EQ(Bytes(buf, buf + n), B("q"));

  // The caller's own limit ends a read the line record would let wait.
  SetTimeouts(0, 0, 0);
  EXPECT_EQ(dev_->Read(buf, 4, &n, 20), Err::Timeout);
}

TEST_F(SerialOnPty, ReadWithNoTimeoutsWaitsForEveryByte) {
  SetTimeouts(0, 0, 0);
  uint8_t buf[5] = {};
  AsyncIo io;
  uint32_t n = 0;
  pty_.Send(B("abc"));
  AwaitInQueue(3);
  ASSERT_EQ(dev_->ReadAsync(buf, 5, io, &n), Err::Pending);
  AwaitInQueue(0);  // the backend has taken the three bytes ...
  EXPECT_EQ(io.Check(&n), Err::Incomplete);  // ... and still waits for the rest
  pty_.Send(B("de"));
  ASSERT_EQ(io.Wait(kEventuallyMs, &n), Err::Ok);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(Bytes(buf, buf + 5), B("abcde"));
}

TEST_F(SerialOnPty, CancelAndPurgeEndPendingReads) {
  SetTimeouts(0, 0, 0);
  uint8_t buf[4];
  uint32_t n = 0;
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "purge" : "cancel");
    AsyncIo io;
    ASSERT_EQ(dev_->ReadAsync(buf, 4, io, &n), Err::Pending);
    ASSERT_EQ(purge ? dev_->Purge(kPurgeRxAbort) : dev_->CancelIo(), Err::Ok);
    // Reported before the call returned: the record may be reused at once.
    EXPECT_EQ(io.Check(&n), Err::Cancelled);
  }
  // A write parked behind XOFF is cut short by a transmit abort, too.
  Dcb d = Config();
  d.fOutX = true;
  ASSERT_EQ(Configure(d), Err::Ok);
  pty_.Send({0x13, 'm'});
  ASSERT_EQ(dev_->Read(buf, 1, &n, kEventuallyMs), Err::Ok);  // 'm': the XOFF has been seen
  AsyncIo wio;
  const Bytes data = B("stuck");
  ASSERT_EQ(dev_->WriteAsync(data.data(), 5, wio, &n), Err::Pending);
  ASSERT_EQ(dev_->Purge(kPurgeTxAbort | kPurgeTxClear), Err::Ok);
  EXPECT_EQ(wio.Check(&n), Err::Cancelled);
  EXPECT_EQ(n, 0u);
  pty_.Send({0x11});
  EXPECT_TRUE(pty_.Receive(1, 100).empty());  // the aborted bytes never go out later
}

TEST_F(SerialOnPty, PurgeDropsWhatWaitsInTheInputQueue) {
  pty_.Send(B("stale"));
  AwaitInQueue(5);
  ASSERT_EQ(dev_->Purge(kPurgeRxClear), Err::Ok);
  CommStat st;
  uint32_t errors = 99;
  ASSERT_EQ(dev_->ClearCommError(&errors, &st), Err::Ok);
  EXPECT_EQ(st.inQueue, 0u);
  EXPECT_EQ(errors, 0u);
  uint8_t buf[8];
  uint32_t n;
  EXPECT_EQ(dev_->Read(buf, sizeof buf, &n, 0), Err::Timeout);
  EXPECT_EQ(dev_->Purge(0x10), Err::InvalidParameter);
}

TEST_F(SerialOnPty, XoffHoldsOutputUntilXon) {
  Dcb d = Config();
  d.fOutX = true;
  ASSERT_EQ(Configure(d), Err::Ok);
  uint8_t buf[4];
  uint32_t n = 0;
  pty_.Send({0x13, 'm'});
  ASSERT_EQ(dev_->Read(buf, 1, &n, kEventuallyMs), Err::Ok);
  EXPECT_EQ(Bytes(buf, buf + n), B("m"));  // the flow characters are not data

  const Bytes data = B("held");
  EXPECT_EQ(dev_->Write(data.data(), 4, &n, 30), Err::Timeout);
  EXPECT_EQ(n, 0u);
  AsyncIo io;
  ASSERT_EQ(dev_->WriteAsync(data.data(), 4, io, &n), Err::Pending);
  pty_.Send({0x11});
  ASSERT_EQ(io.Wait(kEventuallyMs, &n), Err::Ok);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(pty_.Receive(4), data);
  EXPECT_EQ(dev_->Flush(kInfinite), Err::Ok);
}

TEST_F(SerialOnPty, ModemLinesAreNotSupportedOnAPseudoTerminal) {
  uint32_t status = 0;
  EXPECT_EQ(dev_->GetModemStatus(&status), Err::NotSupported);
  for (EscapeFn fn : {EscapeFn::SetDtr, EscapeFn::ClrDtr, EscapeFn::SetRts, EscapeFn::ClrRts}) {
    EXPECT_EQ(dev_->Escape(fn), Err::NotSupported);
  }
  // ... and the line record that asks for DTR still applies.
  Dcb d = Config();
  d.fDtrControl = DtrControl::Enable;
  d.fRtsControl = RtsControl::Enable;
  EXPECT_EQ(Configure(d), Err::Ok);
  EXPECT_EQ(dev_->Escape(EscapeFn::SetXoff), Err::Ok);
  EXPECT_EQ(dev_->Escape(EscapeFn::SetXon), Err::Ok);
  EXPECT_EQ(dev_->Request(0x220030, nullptr, 0, nullptr, 0, nullptr), Err::InvalidFunction);
}

TEST_F(SerialOnPty, SharingRulesAndWhatIsNoSerialPort) {
  std::unique_ptr<Device> second;
  EXPECT_EQ(OpenSerialDevice("COM7", pty_.name(), {}, nullptr, &second), Err::AccessDenied);
  EXPECT_EQ(second, nullptr);
  dev_.reset();

  // Another program holding the port.
  int other = ::open(pty_.name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EXPECT_EQ(OpenSerialDevice("COM7", pty_.name(), {}, nullptr, &second), Err::Busy);
  ::close(other);
  EXPECT_EQ(OpenSerialDevice("COM7", pty_.name(), {}, nullptr, &second), Err::Ok);
  second.reset();

  EXPECT_EQ(OpenSerialDevice("COM9", "/dev/null", {}, nullptr, &second), Err::NotSupported);
  EXPECT_EQ(OpenSerialDevice("COM9", "/nonexistent/ttyS9", {}, nullptr, &second), Err::FileNotFound);
}

TEST_F(SerialOnPty, OverlappedCallsNeedAnOverlappedOpen) {
  Open({true, false});
  uint8_t buf[2];
  AsyncIo io;
  EXPECT_EQ(dev_->ReadAsync(buf, 2, io, nullptr), Err::InvalidParameter);
  EXPECT_EQ(dev_->WriteAsync(buf, 2, io, nullptr), Err::InvalidParameter);
}

// Modem lines a test controls: the DTR/DSR handshake is ours, not the kernel's.
class FakeLines : public ModemLines {
 public:
  explicit FakeLines(std::atomic<uint32_t>* bits) : bits_(bits) {}
  Err Status(uint32_t* bits) override {
    *bits = bits_->load();
    return Err::Ok;
  }
  Err SetDtr(bool on) override {
    dtr = on;
    return Err::Ok;
  }
  Err SetRts(bool) override { return Err::Ok; }
  std::atomic<bool> dtr{false};

 private:
  std::atomic<uint32_t>* bits_;
};

TEST_F(SerialOnPty, DsrGatesOutputAndInputWhenAsked) {
  std::atomic<uint32_t> lines{0};
  Open({true, true}, std::make_unique<FakeLines>(&lines));
  Dcb d = Config();
  d.fOutxDsrFlow = true;
  d.fDsrSensitivity = true;
  d.fDtrControl = DtrControl::Enable;
  ASSERT_EQ(Configure(d), Err::Ok);
  uint32_t status = 0;
  EXPECT_EQ(dev_->GetModemStatus(&status), Err::Ok);

  const Bytes data = B("go");
  uint32_t n = 0;
  EXPECT_EQ(dev_->Write(data.data(), 2, &n, 30), Err::Timeout);  // DSR off: nothing leaves
  EXPECT_TRUE(pty_.Receive(1, 0).empty());

  SetTimeouts(0, 0, 0);
  uint8_t buf[4];
  AsyncIo io;
  pty_.Send(B("x"));
  AwaitInQueue(1);
  ASSERT_EQ(dev_->ReadAsync(buf, 1, io, &n), Err::Pending);
  AwaitInQueue(0);  // taken from the line and dropped: DSR is off
  lines = kModemDsrOn;
  pty_.Send(B("y"));
  ASSERT_EQ(io.Wait(kEventuallyMs, &n), Err::Ok);
  EXPECT_EQ(buf[0], 'y');
  ASSERT_EQ(dev_->Write(data.data(), 2, &n, kEventuallyMs), Err::Ok);
  EXPECT_EQ(pty_.Receive(2), data);
}

TEST(MarkedInput, DecodesMarksAcrossReads) {
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;
    MarkedInput::Options opts;
    Bytes want;
    uint32_t errors;
  };
  const Case cases[] = {
      {"plain", {{1, 2, 3}}, {}, {1, 2, 3}, 0},
      {"escaped 0xFF", {{0xFF, 0xFF, 7}}, {}, {0xFF, 7}, 0},
      {"error mark keeps the byte", {{'a', 0xFF, 0x00, 'b', 'c'}}, {}, B("abc"), kCommErrorParity},
      {"mark split over three reads", {{0xFF}, {0x00}, {'z'}}, {}, B("z"), kCommErrorParity},
      {"escape split", {{5, 0xFF}, {0xFF}}, {}, {5, 0xFF}, 0},
      {"error character", {{0xFF, 0x00, 'b'}}, {true, '?', false}, B("?"), kCommErrorParity},
      {"null bytes dropped", {{0, 'a', 0, 0xFF, 0x00, 0}}, {false, 0, true}, B("a"), kCommErrorParity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MarkedInput m;
    Bytes out;
    for (Bytes chunk : c.chunks) {
      size_t k = m.Decode(chunk.data(), chunk.size(), c.opts);
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(k));
    }
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(m.TakeErrors(), c.errors);
    EXPECT_EQ(m.TakeErrors(), 0u);
  }
}

}  // namespace
}  // namespace plat::linux_world
