// The parallel backends against a fake of the ppdev (and lp) kernel interface that keeps
// to what the kernel documents: claims and exclusive registration, the write time-out
// taken at claim, negotiation answers (0, EIO for a printer that is not IEEE 1284, ENXIO
// for a refused mode), non-blocking reads, ECP address cycles and the raw registers.
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "real_clock_world.h"
#include "platform/linux/parallel.h"
#include "bytes.h"
#include "wait.h"

namespace plat::linux_world {
namespace {

using kp_test::kEventuallyMs;
using kp_test::RealClockWorld;
using kp_test::Bytes;

using kp_test::B;

// In the status register bit 7 reads 1 when the printer is not busy, bit 5 is 1 when paper is out,
// bit 4 is select and bit 3 is 1 when there is no error. 0xDF has all bits set but bit 5.
constexpr uint8_t kRegReady = 0xDF;    // not busy, selected, no error, paper in
// The busy line is inverted in the register, so a low line reads as 1 in bit 7 while bits 6 to 3
// read 0. The lowest three bits carry no printer line used here.
constexpr uint8_t kRegPowerOff = 0x87;  // every input line low

// Stands in for the system calls of the backends: one port shared by all descriptors, with claim,
// time-out and mode kept for each descriptor. Failures come back as a negative errno, not through
// errno itself. One mutex guards the calls, as a device may use them from another thread while the
// test looks on.
class FakePpdev : public SysCalls {
 public:
  // The port and the printer on it.
  struct Port {
    bool exists = true;           // a parport behind the node
    bool lpRegistered = false;    // the lp driver sits on the port too
    // Answers PPGETMODES. The ECP bit decides whether a negotiated ECP mode is reported as
    // hardware or software ECP.
    int caps = PARPORT_MODE_PCSPP | PARPORT_MODE_TRISTATE | PARPORT_MODE_ECP;
    bool compliant = true;        // answers IEEE 1284 negotiation at all
    std::set<int> accepts = {IEEE1284_MODE_NIBBLE, IEEE1284_MODE_BYTE, IEEE1284_MODE_ECP};
    bool deviceIdMode = true;
    uint8_t status = kRegReady;
    // Bit 2 is the INIT line and bit 3 select-in, both set at rest, so an INIT pulse shows up as
    // 0x08 followed by 0x0C.
    uint8_t control = 0x0C;
    uint8_t data = 0;
    Bytes reverse;                // bytes the printer has for the host
    Bytes deviceId;               // as the printer sends it, length bytes first
    long acceptBytes = -1;        // bytes the printer takes before it stays busy; -1 all
    int writeError = 0;           // errno a write fails with
  };
  // Registration happens at the first claim and lasts until close, while a claim can be released
  // and taken again. Exclusive use must therefore be asked for before the first claim.
  struct Fd {
    bool excl = false, registered = false, claimed = false, nonblock = false;
    bool lpFile = false;          // opened for writing only: the lp driver, no claims
    long timeoutUs = 1000000;     // the device's time-out (PPSETTIME)
    // Differs from timeoutUs after a PPSETTIME until the next claim: writes go on using the older
    // value, which is what the release and second claim at open are for.
    long inactivityUs = -1;       // what the last claim took from it
    int mode = IEEE1284_MODE_COMPAT;
  };

  Port port;
  std::vector<std::string> calls;  // ioctls and transfers, in order
  Bytes written;                   // data the printer took
  std::vector<std::pair<int, uint8_t>> addresses;  // ECP command bytes and their mode
  std::vector<uint8_t> controlWrites;
  std::vector<uint32_t> sleeps;
  std::vector<long> writeInactivity;  // the inactivity time-out each blocking write ran with
  int openFlags = 0;
  int openError = 0;
  bool blockingRead = false;  // a blocking ppdev read would wait forever: never allowed
  int reads = 0;

  int Open(const std::string& path, int flags) override {
    std::lock_guard<std::mutex> g(mu_);
    if (path != "/dev/fakeport") return -ENOENT;
    // Lets a test make the open itself fail, for example with EACCES or EBUSY, before a descriptor
    // exists.
    if (openError) return -openError;
    openFlags = flags;
    // Numbers only count up and are not reused, so a call on a closed descriptor misses the map
    // and fds_.at throws, where a reused number would hide the mistake.
    int fd = next_++;
    fds_[fd] = Fd{};
    fds_[fd].nonblock = (flags & O_NONBLOCK) != 0;
    // An open for writing only is taken as the lp driver, whose writes need no claim.
    fds_[fd].lpFile = (flags & O_ACCMODE) == O_WRONLY;
    return fd;
  }
  int Close(int fd) override {
    std::lock_guard<std::mutex> g(mu_);
    // Dropping the entry also ends its claim and its registration, which lets a later exclusive
    // claim succeed.
    fds_.erase(fd);
    calls.push_back("close");
    return 0;
  }
  int SetNonBlocking(int fd, bool on) override {
    std::lock_guard<std::mutex> g(mu_);
    fds_.at(fd).nonblock = on;
    return 0;
  }
  void SleepMicroseconds(uint32_t us) override {
    std::lock_guard<std::mutex> g(mu_);
    sleeps.push_back(us);
  }

  // Works in two stages. Exclusivity, claim, release and the two mode requests are handled first,
  // as they need no claim; the rest pass the claim check and go to the second switch. A request
  // known to neither gives ENOTTY.
  int Ioctl(int fd, unsigned long req, void* arg) override {
    std::lock_guard<std::mutex> g(mu_);
    Fd& f = fds_.at(fd);
    switch (req) {
      case PPEXCL:
        calls.push_back("EXCL");
        // Once registered, a descriptor cannot change its kind: asking again is fine if it is
        // exclusive already and an error if it is shared.
        if (f.registered) return f.excl ? 0 : -EINVAL;
        f.excl = true;
        return 0;
      case PPCLAIM: {
        calls.push_back("CLAIM");
        if (f.claimed) return -EINVAL;
        if (!f.registered) {
          if (!port.exists) return -ENXIO;
          bool others = port.lpRegistered;
          for (auto& [k, o] : fds_) others = others || (k != fd && o.registered);
          // Only a descriptor that asked for exclusive use is turned away by the lp driver or
          // another registered descriptor. A shared claim beside lp passes, which is the way the
          // backend falls back.
          if (f.excl && others) return -ENXIO;
          f.registered = true;
        }
        f.claimed = true;
        // The time-out is copied here and nowhere else, so a PPSETTIME after this line has no
        // effect on writes until the port is claimed again.
        f.inactivityUs = f.timeoutUs;
        return 0;
      }
      case PPRELEASE:
        calls.push_back("RELEASE");
        if (!f.claimed) return -EINVAL;
        f.claimed = false;
        return 0;
      case PPGETMODES:
        *static_cast<int*>(arg) = port.caps;
        return 0;
      case PPSETMODE:
        // Sets the mode on the host side only, without the printer being asked; PPNEGOT is the
        // request that depends on its answer.
        f.mode = *static_cast<int*>(arg);
        calls.push_back("SETMODE " + std::to_string(f.mode));
        return 0;
      default:
        break;
    }
    if (!f.claimed) return -EINVAL;  // everything else needs the claim
    switch (req) {
      case PPSETTIME: {
        auto* tv = static_cast<timeval*>(arg);
        f.timeoutUs = tv->tv_sec * 1000000L + tv->tv_usec;
        calls.push_back("SETTIME " + std::to_string(f.timeoutUs));
        return 0;
      }
      case PPNEGOT: {
        int m = *static_cast<int*>(arg);
        calls.push_back("NEGOT " + std::to_string(m));
        // The return to compatibility mode succeeds in every state of the port, even with the
        // printer off, so it alone tells nothing about a printer being there.
        if (m == IEEE1284_MODE_COMPAT) {
          f.mode = m;
          return 0;
        }
        // A refused request leaves the descriptor in compatibility mode, not in the mode it had
        // before. A caller that wants its old mode back must negotiate it again.
        f.mode = IEEE1284_MODE_COMPAT;
        if (port.status == kRegPowerOff || !port.compliant) return -EIO;
        // The device ID flag is added to a base mode. The base must be among the accepted modes,
        // and the flag is then checked on its own.
        int base = m & ~IEEE1284_DEVICEID;
        if (!port.accepts.count(base) || ((m & IEEE1284_DEVICEID) && !port.deviceIdMode)) return -ENXIO;
        f.mode = m;
        // Each device ID request starts again at the first length byte, however much an earlier
        // one read.
        if (m & IEEE1284_DEVICEID) idPos_ = 0;
        return 0;
      }
      case PPRSTATUS: *static_cast<uint8_t*>(arg) = port.status; return 0;
      case PPRCONTROL: *static_cast<uint8_t*>(arg) = port.control; return 0;
      case PPRDATA: *static_cast<uint8_t*>(arg) = port.data; return 0;
      case PPWCONTROL:
        port.control = *static_cast<uint8_t*>(arg);
        controlWrites.push_back(port.control);
        return 0;
      case PPWDATA: port.data = *static_cast<uint8_t*>(arg); calls.push_back("WDATA"); return 0;
      case PPDATADIR: calls.push_back("DATADIR " + std::to_string(*static_cast<int*>(arg))); return 0;
      default: return -ENOTTY;
    }
  }

  ssize_t Read(int fd, void* buf, size_t n) override {
    std::lock_guard<std::mutex> g(mu_);
    Fd& f = fds_.at(fd);
    if (!f.claimed) return -EINVAL;
    ++reads;
    // A read in compatibility mode first negotiates a reverse mode, which a printer
    // that is no IEEE 1284 device does not answer.
    if (f.mode == IEEE1284_MODE_COMPAT && !port.compliant) return -EIO;
    // The device ID and the ordinary reverse data are separate streams, each with its own
    // position, so reading the ID does not use up data meant for the host.
    Bytes* src = (f.mode & IEEE1284_DEVICEID) ? &port.deviceId : &port.reverse;
    size_t& pos = (f.mode & IEEE1284_DEVICEID) ? idPos_ : revPos_;
    if (pos >= src->size()) {
      if (!f.nonblock) {
        blockingRead = true;  // the kernel would loop here until a signal
        return -EINTR;
      }
      return -EAGAIN;
    }
    size_t k = std::min(n, src->size() - pos);
    std::memcpy(buf, src->data() + pos, k);
    pos += k;
    calls.push_back("read " + std::to_string(k) + " mode " + std::to_string(f.mode));
    return static_cast<ssize_t>(k);
  }

  ssize_t Write(int fd, const void* buf, size_t n) override {
    std::lock_guard<std::mutex> g(mu_);
    Fd& f = fds_.at(fd);
    // A ppdev descriptor must hold the claim to write; one opened as lp may write at once.
    if (!f.claimed && !f.lpFile) return -EINVAL;
    const auto* p = static_cast<const uint8_t*>(buf);
    // In address mode the bytes are commands and not data, so they go into their own list. The
    // flag is taken off the stored mode, which lets a test compare it with plain
    // IEEE1284_MODE_ECP.
    if (f.mode & IEEE1284_ADDR) {
      for (size_t i = 0; i < n; ++i) addresses.push_back({f.mode & ~IEEE1284_ADDR, p[i]});
      return static_cast<ssize_t>(n);
    }
    if (port.writeError) return -port.writeError;
    // Each call waits at most the inactivity time-out for a busy printer.
    writeInactivity.push_back(f.nonblock ? 0 : f.inactivityUs);
    // The printer may take just part of a call: with acceptBytes at 3, a write of 5 takes 3 and
    // leaves 0, and the next call finds it busy.
    size_t k = port.acceptBytes < 0 ? n : std::min<size_t>(n, static_cast<size_t>(port.acceptBytes));
    if (port.acceptBytes >= 0) port.acceptBytes -= static_cast<long>(k);
    // A busy printer gives EAGAIN to a non-blocking caller and 0 bytes to a blocking one. The
    // blocking case returns at once, without really waiting out the recorded time.
    if (k == 0) return f.nonblock ? -EAGAIN : 0;
    written.insert(written.end(), p, p + k);
    calls.push_back("write " + std::to_string(k) + " mode " + std::to_string(f.mode));
    return static_cast<ssize_t>(k);
  }

  // Thread-safe views.
  template <class F>
  auto With(F f) {
    // The lock is held while f runs and is not recursive, so f must work on the members directly;
    // calling Calls or another locking method from inside it would deadlock.
    std::lock_guard<std::mutex> g(mu_);
    return f(*this);
  }
  std::vector<std::string> Calls() { return With([](FakePpdev& k) { return k.calls; }); }
  // Clears the logs but leaves the port's state, the open descriptors, the written data and the
  // read counter alone.
  void ClearLog() {
    With([](FakePpdev& k) {
      k.calls.clear();
      k.addresses.clear();
      k.controlWrites.clear();
      k.sleeps.clear();
      k.writeInactivity.clear();
      return 0;
    });
  }
  // Replaces the data and rewinds the position under one lock, so a reader in another thread
  // cannot meet the new bytes with the old position.
  void SetReverse(Bytes b) {
    With([&](FakePpdev& k) {
      k.port.reverse = std::move(b);
      k.revPos_ = 0;
      return 0;
    });
  }
  size_t OpenFds() { return With([](FakePpdev& k) { return k.fds_.size(); }); }

 private:
  std::mutex mu_;
  std::map<int, Fd> fds_;
  int next_ = 100;
  size_t idPos_ = 0, revPos_ = 0;
};

std::string Negot(int mode) { return "NEGOT " + std::to_string(mode); }

// The members are destroyed in reverse order: the device goes first, while the fake calls and the
// world's clock it uses still exist.
class Parallel : public ::testing::Test {
 protected:
  // The old device is closed first, since its registration would stand in the way of the new
  // exclusive claim. The log is then cleared, so a test sees only the calls made after the open.
  void Open(const OpenOptions& o = {true, true}) {
    dev_.reset();
    ASSERT_EQ(OpenParallelDevice("LPT1:", "/dev/fakeport", o, k_, &dev_), Err::Ok);
    k_.ClearLog();
  }
  // Sends empty input or output as a null pointer with size 0, and cuts the reply to the count the
  // device reported. That holds for failures too, which is how a partial reply with MoreData can
  // be checked.
  Err Ask(uint32_t code, const Bytes& in, Bytes* out = nullptr, size_t outSize = 0) {
    Bytes buf(outSize);
    uint32_t got = 0;
    Err e = dev_->Request(code, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
                          buf.empty() ? nullptr : buf.data(), static_cast<uint32_t>(buf.size()), &got);
    buf.resize(got);
    if (out) *out = buf;
    return e;
  }
  // Request and reply are both two 16-bit masks, read before write, four bytes in all. Without a
  // full reply the result is 0 and 0, so a failed negotiation cannot leave stale values in got.
  Err Negotiate(uint16_t readMask, uint16_t writeMask, uint16_t got[2]) {
    uint16_t in[2] = {readMask, writeMask};
    Bytes out;
    Err e = Ask(req::kIeee1284Negotiate, Bytes(reinterpret_cast<uint8_t*>(in), reinterpret_cast<uint8_t*>(in) + 4),
                &out, 4);
    got[0] = got[1] = 0;
    if (out.size() == 4) std::memcpy(got, out.data(), 4);
    return e;
  }

  ScopedWorld world_{std::make_unique<RealClockWorld>()};
  FakePpdev k_;
  std::unique_ptr<Device> dev_;
};

TEST_F(Parallel, OpenClaimsAndMakesTheWriteSliceCountByClaimingAgain) {
  ASSERT_EQ(OpenParallelDevice("LPT1:", "/dev/fakeport", {true, true}, k_, &dev_), Err::Ok);
  // The order matters: the time-out is set under the first claim, but only the second claim makes
  // it count. The final negotiation puts the port in a known compatibility mode.
  std::vector<std::string> want = {"EXCL", "CLAIM", "SETTIME " + std::to_string(kPpdevWriteSliceMs * 1000),
                                   "RELEASE", "CLAIM", Negot(IEEE1284_MODE_COMPAT)};
  EXPECT_EQ(k_.Calls(), want);
  EXPECT_EQ(k_.openFlags & O_ACCMODE, O_RDWR);

  // A printer that stays busy: every kernel write waits the slice, ours ends at its time-out.
  k_.With([](FakePpdev& k) { return k.port.acceptBytes = 3; });
  const Bytes data = B("12345");
  uint32_t n = 0;
  EXPECT_EQ(dev_->Write(data.data(), 5, &n, 30), Err::Timeout);
  // The count covers what the printer took before the time-out, so the caller knows that "45" was
  // not printed.
  EXPECT_EQ(n, 3u);
  auto inactivity = k_.With([](FakePpdev& k) { return k.writeInactivity; });
  ASSERT_FALSE(inactivity.empty());
  for (long us : inactivity) EXPECT_EQ(us, long{kPpdevWriteSliceMs} * 1000);
  EXPECT_FALSE(k_.blockingRead);
}

TEST_F(Parallel, OpenFailuresAndSharing) {
  // The lp driver on the port: ppdev cannot be exclusive, so the port is claimed shared.
  k_.port.lpRegistered = true;
  ASSERT_EQ(OpenParallelDevice("LPT1:", "/dev/fakeport", {}, k_, &dev_), Err::Ok);
  auto calls = k_.Calls();
  EXPECT_EQ(calls[0], "EXCL");
  EXPECT_EQ(calls[1], "CLAIM");  // refused
  EXPECT_EQ(calls[2], "close");
  // Exclusivity cannot be taken back on the old descriptor, so it is closed and a new one claims
  // without EXCL.
  EXPECT_EQ(calls[3], "CLAIM");  // on a fresh descriptor, shared
  std::unique_ptr<Device> second;
  EXPECT_EQ(OpenParallelDevice("LPT1:", "/dev/fakeport", {}, k_, &second), Err::AccessDenied);
  dev_.reset();
  // The refused second open must not leave its descriptor behind either.
  EXPECT_EQ(k_.OpenFds(), 0u);

  k_.port.exists = false;
  EXPECT_EQ(OpenParallelDevice("LPT1:", "/dev/fakeport", {}, k_, &second), Err::FileNotFound);
  EXPECT_EQ(OpenParallelDevice("LPT2:", "/dev/nothing", {}, k_, &second), Err::FileNotFound);
  k_.openError = EACCES;
  EXPECT_EQ(OpenParallelDevice("LPT1:", "/dev/fakeport", {}, k_, &second), Err::AccessDenied);
  EXPECT_EQ(k_.OpenFds(), 0u);
}

TEST_F(Parallel, NegotiationMasksMapToPpdevModes) {
  struct Case {
    const char* what;
    uint16_t readMask, writeMask;
    std::set<int> accepts;
    bool compliant;
    int caps;
    std::vector<std::string> negots;
    Err err;
    uint16_t gotRead, gotWrite;
  };
  const int hwEcp = PARPORT_MODE_PCSPP | PARPORT_MODE_ECP;
  const int swOnly = PARPORT_MODE_PCSPP;
  // Each row gives the masks asked for, what the printer accepts, the PPNEGOT calls expected and
  // the modes reported. Asking 0x078C / 0x0782 tries ECP first; refused, it tries nibble and
  // reports 0x0004 for reading and 0x0002 for writing. When nothing is left to try, the port goes
  // back to compatibility mode and the answer is NotSupported.
  const Case cases[] = {
      {"compatibility", 0x0002, 0x0002, {}, false, hwEcp, {Negot(IEEE1284_MODE_COMPAT)}, Err::Ok, 0, 0x0002},
      {"nibble", 0x000C, 0, {IEEE1284_MODE_NIBBLE}, true, hwEcp, {Negot(IEEE1284_MODE_NIBBLE)}, Err::Ok, 0x0004, 0},
      {"channel nibble, compatibility out", 0x0008, 0x0002, {IEEE1284_MODE_NIBBLE}, true, hwEcp,
       {Negot(IEEE1284_MODE_NIBBLE)}, Err::Ok, 0x0008, 0x0002},
      {"byte", 0x0010, 0, {IEEE1284_MODE_BYTE}, true, hwEcp, {Negot(IEEE1284_MODE_BYTE)}, Err::Ok, 0x0010, 0},
      {"ECP on an ECP port", 0x0780, 0x0780, {IEEE1284_MODE_ECP}, true, hwEcp, {Negot(IEEE1284_MODE_ECP)},
       Err::Ok, kModeEcpHwNoIrq, kModeEcpHwNoIrq},
      {"ECP by software", 0x0780, 0x0780, {IEEE1284_MODE_ECP}, true, swOnly, {Negot(IEEE1284_MODE_ECP)}, Err::Ok,
       kModeEcpSw, kModeEcpSw},
      {"ECP refused, nibble and compatibility taken", 0x078C, 0x0782, {IEEE1284_MODE_NIBBLE}, true, hwEcp,
       {Negot(IEEE1284_MODE_ECP), Negot(IEEE1284_MODE_NIBBLE)}, Err::Ok, 0x0004, 0x0002},
      {"EPP from a printer that is no IEEE 1284 device", 0x0060, 0x0060, {}, false, hwEcp,
       {Negot(IEEE1284_MODE_EPP), Negot(IEEE1284_MODE_COMPAT)}, Err::NotSupported, 0, 0},
      {"nibble refused, nothing else asked", 0x0004, 0, {}, true, hwEcp,
       {Negot(IEEE1284_MODE_NIBBLE), Negot(IEEE1284_MODE_COMPAT)}, Err::NotSupported, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    k_.port.accepts = c.accepts;
    k_.port.compliant = c.compliant;
    k_.port.caps = c.caps;
    // A new device for each row, so that no mode negotiated in one row carries over into the next.
    Open();
    uint16_t got[2];
    EXPECT_EQ(Negotiate(c.readMask, c.writeMask, got), c.err);
    EXPECT_EQ(got[0], c.gotRead);
    EXPECT_EQ(got[1], c.gotWrite);
    std::vector<std::string> negots;
    for (const std::string& s : k_.Calls()) {
      if (s.rfind("NEGOT", 0) == 0) negots.push_back(s);
    }
    EXPECT_EQ(negots, c.negots);
  }
}

TEST_F(Parallel, APortWithoutAPoweredPrinterAnswersNotConnected) {
  k_.port.status = kRegPowerOff;
  Open();
  uint16_t got[2];
  // The fake grants compatibility mode in any state, so this answer has to come from the status
  // lines and not from the negotiation.
  EXPECT_EQ(Negotiate(0x0002, 0x0002, got), Err::NotConnected);
  EXPECT_EQ(got[1], 0);
  // INIT still pulses (a port without a printer takes it) and says so.
  EXPECT_EQ(Ask(req::kParSetInformation, {kParInit}), Err::NotConnected);
  // Two writes are the two edges of the pulse: INIT low and INIT high again.
  EXPECT_EQ(k_.With([](FakePpdev& k) { return k.controlWrites.size(); }), 2u);
  Bytes out;
  EXPECT_EQ(Ask(req::kParQueryInformation, {}, &out, 1), Err::Ok);
  EXPECT_EQ(out, Bytes{kParStatusPowerOff});
  EXPECT_EQ(Ask(req::kParQueryDeviceId, {}, &out, 64), Err::NotConnected);
}

// Follows the register bits: 0x5F has bit 7 clear, so busy; 0xBF has bit 5 set, so out of paper;
// 0xD7 has bit 3 clear, an error. 0x87 and 0x80, like 0x7F and 0x78, differ only in the lowest
// three bits, which must not influence the result.
TEST(ParallelStatus, RegisterLinesToTheStatusByte) {
  struct Case {
    uint8_t reg, want;
  } cases[] = {
      {0xDF, kParStatusSelected},                              // ready
      {0x5F, kParStatusSelected | kParStatusBusy},             // busy
      {0xBF, kParStatusSelected | kParStatusPaperEmpty},       // out of paper
      {0xD7, kParStatusSelected | kParStatusOffline},          // error line active
      {0xC8, kParStatusOffline},                               // not selected
      {0x87, kParStatusPowerOff}, {0x80, kParStatusPowerOff},  // lines pulled low
      {0x7F, kParStatusNotConnected}, {0x78, kParStatusNotConnected},  // lines floating
  };
  for (const Case& c : cases) EXPECT_EQ(ParStatusFromRegister(c.reg), c.want) << int{c.reg};
}

TEST_F(Parallel, StatusInitAndBadRequests) {
  Open();
  Bytes out;
  k_.With([](FakePpdev& k) { return k.port.status = 0x5F; });
  EXPECT_EQ(Ask(req::kParQueryInformation, {}, &out, 4), Err::Ok);
  EXPECT_EQ(out, Bytes{kParStatusSelected | kParStatusBusy});
  // Without room for the single status byte the request fails, instead of reporting success with
  // nothing delivered.
  EXPECT_EQ(Ask(req::kParQueryInformation, {}, &out, 0), Err::MoreData);

  // INIT low for the pulse, then high again; the other control lines untouched.
  EXPECT_EQ(Ask(req::kParSetInformation, {kParInit}), Err::Ok);
  EXPECT_EQ(k_.With([](FakePpdev& k) { return k.controlWrites; }), (std::vector<uint8_t>{0x08, 0x0C}));
  auto sleeps = k_.With([](FakePpdev& k) { return k.sleeps; });
  ASSERT_EQ(sleeps.size(), 1u);
  // The pulse is held for at least 50 microseconds between the two control writes.
  EXPECT_GE(sleeps[0], 50u);
  EXPECT_EQ(k_.Calls().front(), Negot(IEEE1284_MODE_COMPAT));

  EXPECT_EQ(Ask(req::kParSetInformation, {2}), Err::InvalidParameter);
  EXPECT_EQ(Ask(req::kParSetInformation, {}), Err::InvalidParameter);
  // These two bytes hold one mask only, where a negotiation needs two masks of two bytes each.
  EXPECT_EQ(Ask(req::kIeee1284Negotiate, {1, 0}), Err::InvalidParameter);
  // A channel has seven bits, because bit 7 of the command byte marks it as an address; 0x80 does
  // not fit.
  EXPECT_EQ(Ask(req::kParSetWriteAddress, {0x80}), Err::InvalidParameter);
  EXPECT_EQ(Ask(req::kUsbGet1284Id, {}, &out, 8), Err::InvalidFunction);
}

TEST_F(Parallel, EcpChannelAddressesGoOutBeforeTheirData) {
  Open();
  uint16_t got[2];
  ASSERT_EQ(Negotiate(kModeEcpAny, kModeEcpAny, got), Err::Ok);
  Bytes out;
  ASSERT_EQ(Ask(req::kParSetReadAddress, {0x20}, &out, 1), Err::Ok);
  ASSERT_EQ(Ask(req::kParSetWriteAddress, {0x20}, &out, 1), Err::Ok);
  const Bytes data = B("ab");
  uint32_t n = 0;
  ASSERT_EQ(dev_->Write(data.data(), 2, &n, kEventuallyMs), Err::Ok);
  // The channel is still the one addressed for the first write, so the second sends its data with
  // no further address cycle.
  ASSERT_EQ(dev_->Write(data.data(), 2, &n, kEventuallyMs), Err::Ok);
  // One address cycle (bit 7 set: a channel address) in ECP mode, then the data.
  auto addrs = k_.With([](FakePpdev& k) { return k.addresses; });
  ASSERT_EQ(addrs.size(), 1u);
  // Channel 0x20 with bit 7 set: 0x20 | 0x80 = 0xA0. In the same way the read channel 0x21 gives
  // 0xA1 below.
  EXPECT_EQ(addrs[0], (std::pair<int, uint8_t>{IEEE1284_MODE_ECP, 0xA0}));
  EXPECT_EQ(k_.With([](FakePpdev& k) { return k.written; }), B("abab"));

  // A different read channel is addressed before the read.
  ASSERT_EQ(Ask(req::kParSetReadAddress, {0x21}), Err::Ok);
  k_.SetReverse(B("hi"));
  uint8_t buf[8];
  ASSERT_EQ(dev_->Read(buf, sizeof buf, &n, kEventuallyMs), Err::Ok);
  EXPECT_EQ(Bytes(buf, buf + n), B("hi"));
  addrs = k_.With([](FakePpdev& k) { return k.addresses; });
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[1].second, 0xA1);
  EXPECT_FALSE(k_.blockingRead);
}

TEST_F(Parallel, CompatibilityModeSendsNoAddressCycles) {
  Open();
  // The address is accepted and kept, but a device just opened is in compatibility mode, which has
  // no channels to send it to.
  ASSERT_EQ(Ask(req::kParSetWriteAddress, {0x20}), Err::Ok);
  const Bytes data = B("x");
  uint32_t n = 0;
  ASSERT_EQ(dev_->Write(data.data(), 1, &n, kEventuallyMs), Err::Ok);
  EXPECT_TRUE(k_.With([](FakePpdev& k) { return k.addresses; }).empty());
}

TEST_F(Parallel, ReadsNeverBlockInTheKernel) {
  Open();
  uint8_t buf[4];
  uint32_t n = 7;
  EXPECT_EQ(dev_->Read(buf, sizeof buf, &n, 20), Err::Timeout);
  EXPECT_EQ(n, 0u);
  AsyncIo io;
  // The read starts with nothing to fetch and stays pending; the bytes set afterwards must
  // complete it without a second call.
  ASSERT_EQ(dev_->ReadAsync(buf, sizeof buf, io, &n), Err::Pending);
  k_.SetReverse(B("ok"));
  ASSERT_EQ(io.Wait(kEventuallyMs, &n), Err::Ok);
  EXPECT_EQ(Bytes(buf, buf + n), B("ok"));
  EXPECT_FALSE(k_.blockingRead);

  // A printer without a reverse channel is silence until the time-out, and is not asked
  // again on every turn of the engine (each try is a negotiation on the wire).
  k_.With([](FakePpdev& k) {
    k.reads = 0;
    return k.port.compliant = false;
  });
  uint16_t got[2];
  ASSERT_EQ(Negotiate(kModeCompatibility, kModeCompatibility, got), Err::Ok);
  EXPECT_EQ(dev_->Read(buf, sizeof buf, &n, 60), Err::Timeout);
  // One try may come from the read still starting up and one more later; polling on every turn
  // would give far more in 60 ms.
  EXPECT_LE(k_.With([](FakePpdev& k) { return k.reads; }), 2);
}

TEST_F(Parallel, DeviceIdComesInNibbleModeWithoutItsLengthBytes) {
  const std::string text = "MFG:Norvik;MDL:LM-7614;CLS:PRINTER;";
  // The two length bytes come high byte first and count themselves: 35 characters of text make 37,
  // sent as 0 and 37.
  Bytes id = {0, static_cast<uint8_t>(text.size() + 2)};
  id.insert(id.end(), text.begin(), text.end());
  k_.port.deviceId = id;
  Open();
  uint16_t got[2];
  ASSERT_EQ(Negotiate(kModeEcpAny, kModeEcpAny, got), Err::Ok);
  k_.ClearLog();

  Bytes out;
  ASSERT_EQ(Ask(req::kParQueryDeviceId, {}, &out, 256), Err::Ok);
  Bytes want = B(text);
  // The caller gets the text with a closing NUL in place of the length in front, so 36 bytes for
  // this ID.
  want.push_back(0);
  EXPECT_EQ(out, want);
  // Device ID mode, back to compatibility, and the ECP mode the caller had is restored.
  std::vector<std::string> negots;
  for (const std::string& s : k_.Calls()) {
    if (s.rfind("NEGOT", 0) == 0) negots.push_back(s);
  }
  EXPECT_EQ(negots, (std::vector<std::string>{Negot(IEEE1284_MODE_NIBBLE | IEEE1284_DEVICEID),
                                              Negot(IEEE1284_MODE_COMPAT), Negot(IEEE1284_MODE_ECP)}));

  // Longer than the caller's buffer: what fits, and MoreData.
  EXPECT_EQ(Ask(req::kParQueryDeviceId, {}, &out, 10), Err::MoreData);
  EXPECT_EQ(out, Bytes(want.begin(), want.begin() + 10));

  // A device ID cut short by the printer is refused (the wait is on the fake's clock).
  k_.With([&](FakePpdev& k) { return k.port.deviceId = Bytes(id.begin(), id.begin() + 12); });
  EXPECT_EQ(Ask(req::kParQueryDeviceId, {}, &out, 256), Err::GenFailure);
  k_.With([](FakePpdev& k) { return k.port.deviceIdMode = false; });
  // A printer that negotiates but refuses the ID mode is NotSupported; one that does not answer
  // negotiation at all is NotConnected, even though its status lines read ready.
  EXPECT_EQ(Ask(req::kParQueryDeviceId, {}, &out, 256), Err::NotSupported);
  k_.With([](FakePpdev& k) { return k.port.compliant = false; });
  EXPECT_EQ(Ask(req::kParQueryDeviceId, {}, &out, 256), Err::NotConnected);
}

TEST_F(Parallel, FailedAndCancelledWrites) {
  Open();
  const Bytes data = B("data");
  uint32_t n = 0;
  k_.With([](FakePpdev& k) { return k.port.writeError = EIO; });
  EXPECT_EQ(dev_->Write(data.data(), 4, &n, kEventuallyMs), Err::GenFailure);

  k_.With([](FakePpdev& k) {
    k.port.writeError = 0;
    return k.port.acceptBytes = 0;  // busy for good
  });
  AsyncIo io;
  ASSERT_EQ(dev_->WriteAsync(data.data(), 4, io, &n), Err::Pending);
  ASSERT_EQ(dev_->CancelIo(), Err::Ok);
  // Checked without a wait: by the time CancelIo returns, the transfer must be finished with its
  // result stored.
  EXPECT_EQ(io.Check(&n), Err::Cancelled);

  AsyncIo atClose;
  ASSERT_EQ(dev_->WriteAsync(data.data(), 4, atClose, &n), Err::Pending);
  // Destroying the device must complete the pending write before the descriptor is closed. The
  // AsyncIo and the data outlive the device here, as the transfer still refers to them until then.
  dev_.reset();
  EXPECT_EQ(atClose.Check(&n), Err::Cancelled);
  EXPECT_EQ(k_.Calls().back(), "close");
}

TEST(PpdevRegisters, RawValuesPassBothWays) {
  FakePpdev k;
  std::unique_ptr<RawParallel> raw;
  ASSERT_EQ(OpenPpdevRegisters("/dev/fakeport", k, &raw), Err::Ok);
  // Raw access is claimed exclusively, and data direction 0 makes the data lines outputs before a
  // byte is written.
  EXPECT_EQ(k.Calls(), (std::vector<std::string>{"EXCL", "CLAIM", "DATADIR 0"}));
  k.With([](FakePpdev& f) { return f.port.status = 0x98; });
  // The value comes back just as the register gave it, with the inverted busy bit left as it is;
  // turning it into a status is up to the caller.
  EXPECT_EQ(raw->ReadStatus(), 0x98);
  raw->WriteData(0x41);
  EXPECT_EQ(raw->ReadData(), 0x41);
  raw->WriteControl(5);  // strobe active
  raw->WriteControl(4);
  EXPECT_EQ(k.With([](FakePpdev& f) { return f.controlWrites; }), (std::vector<uint8_t>{5, 4}));
  EXPECT_EQ(raw->ReadControl(), 4);
  std::unique_ptr<RawParallel> second;
  // Unlike the device open, raw access has no shared fallback to show here: while one holder has
  // the registers, the second is refused.
  EXPECT_EQ(OpenPpdevRegisters("/dev/fakeport", k, &second), Err::AccessDenied);
  raw.reset();
  EXPECT_EQ(k.OpenFds(), 0u);
  EXPECT_EQ(OpenPpdevRegisters("/dev/none", k, &second), Err::FileNotFound);
}

TEST(LptFile, WritesRawBytesAndWaitsOutABusyPrinter) {
  ScopedWorld world(std::make_unique<RealClockWorld>());
  FakePpdev k;
  std::unique_ptr<Device> dev;
  ASSERT_EQ(OpenLptFileDevice("lpt1", "/dev/fakeport", {true, false}, k, &dev), Err::Ok);
  EXPECT_EQ(k.openFlags & O_ACCMODE, O_WRONLY);
  // Non-blocking, so a busy printer shows as EAGAIN and the device can keep its own time-out
  // instead of hanging in the kernel.
  EXPECT_NE(k.openFlags & O_NONBLOCK, 0);
  EXPECT_EQ(dev->Kind(), DeviceKind::LptFile);
  const Bytes seq = {0x1B, 0x40, 0x1B, 0x1D, 0x07, 0x0C, 0x00, 0x00, 0x01, 0x0D, 0x0A};
  k.With([](FakePpdev& f) { return f.port.acceptBytes = 4; });  // then EAGAIN: busy
  AsyncIo never;
  uint32_t n = 0;
  EXPECT_EQ(dev->WriteAsync(seq.data(), 2, never, &n), Err::InvalidParameter);  // not opened overlapped
  // Frees the printer only after its first 4 bytes are in, so the write is sure to meet the busy
  // state halfway and must resume at the fifth byte.
  std::thread later([&] {
    EXPECT_TRUE(kp_test::WaitUntil(
        [&] { return k.With([](FakePpdev& f) { return f.written.size(); }) >= 4; }));
    k.With([](FakePpdev& f) { return f.port.acceptBytes = -1; });
  });
  ASSERT_EQ(dev->Write(seq.data(), static_cast<uint32_t>(seq.size()), &n, kEventuallyMs), Err::Ok);
  later.join();
  // The count is the sum over the partial writes, and the comparison below shows that no byte was
  // lost or sent twice at the break.
  EXPECT_EQ(n, seq.size());
  EXPECT_EQ(k.With([](FakePpdev& f) { return f.written; }), seq);  // NUL bytes included
  uint8_t buf[2];
  EXPECT_EQ(dev->Read(buf, 2, &n, 0), Err::NotSupported);
  EXPECT_EQ(dev->Request(req::kParQueryInformation, nullptr, 0, buf, 1, &n), Err::InvalidFunction);
  std::unique_ptr<Device> none;
  EXPECT_EQ(OpenLptFileDevice("lpt2", "/dev/none", {}, k, &none), Err::FileNotFound);
  k.openError = EBUSY;  // lp lets one program at a time in
  // The first device is closed beforehand, so the Busy answer comes from the open error alone.
  dev.reset();
  EXPECT_EQ(OpenLptFileDevice("lpt1", "/dev/fakeport", {}, k, &none), Err::Busy);
}

}  // namespace
}  // namespace plat::linux_world
