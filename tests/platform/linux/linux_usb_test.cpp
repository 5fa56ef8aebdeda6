// The USB printer backend against a fake of the libusb calls that keeps to what libusb
// documents: bulk transfers end on an event thread of their own with one of the transfer
// states, a cancel ends a transfer with Cancelled, a vanished device ends its transfers
// with NoDevice and refuses new calls, control transfers move at most wLength bytes and
// a stalled one fails with PIPE.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "real_clock_world.h"
#include "platform/linux/linux_world.h"
#include "platform/linux/usb.h"
#include "bytes.h"

namespace plat::linux_world {
namespace {

using kp_test::Bytes;
using kp_test::kEventuallyMs;
using kp_test::RealClockWorld;

using kp_test::B;

// One record per control transfer, logged before the unplugged check, so a refused call is listed
// too. `data` is filled only when bit 0x80 of `type` is clear.
struct ControlCall {
  uint8_t type, request;
  uint16_t value, index, length;
  uint32_t timeoutMs;
  Bytes data;  // host to device
};

class FakeUsb;

// The printer side of one open device: what the host's requests get.
struct FakePrinter {
  // Sent byte for byte: the fake neither adds nor checks the length, so a test can supply either
  // byte order or a truncated ID.
  Bytes deviceId;              // with its length bytes, as the printer sends it
  uint8_t status = 0x18;       // selected, no error
  bool stallStatus = false;
  // Fails only the reset sent with type 0x23. The same request with type 0x21 still succeeds,
  // which lets a test see the second attempt.
  bool stallOtherReset = false;
  int claimError = 0;          // e.g. usbrc::kBusy: another program holds it
  int openError = 0;
};

class FakeHandle;

// Plays both the libusb calls and the printer behind them. `mu_` guards the transfer queues and
// flags, `logMu` the record of calls. `Submit` takes `logMu` while holding `mu_`, so code holding
// `logMu` must not go on to take `mu_`, or the two can deadlock.
class FakeUsb : public UsbApi {
 public:
  FakeUsb() : events_([this] { Run(); }) {}
  // Callbacks already posted still run before the join returns. Transfers still waiting in `ins_`
  // or `outs_` are dropped without a callback, so a device must be closed before its fake is
  // destroyed.
  ~FakeUsb() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      // Set under the lock so that the event thread cannot test its wait condition, miss the
      // change and then sleep through the notification.
      stop_ = true;
    }
    cv_.notify_all();
    events_.join();
  }

  std::vector<UsbDeviceDesc> devices;
  FakePrinter printer;

  int List(std::vector<UsbDeviceDesc>* out) override {
    std::lock_guard<std::mutex> g(mu_);
    *out = devices;
    return 0;
  }
  int Open(const UsbDeviceDesc& d, std::unique_ptr<UsbHandle>* out) override;

  // ---- the event thread: transfers end here, never inside the submit ----
  struct Xfer {
    uint64_t id;
    uint8_t ep;
    // The submitter's memory, not a copy: it has to stay valid until `done` has run.
    uint8_t* buf;
    int len;
    // Kept but not acted on, since the fake runs no clock. A waiting transfer ends only through
    // `PrinterSends`, `TimeOutWaiting`, `Unplug` or `Cancel`.
    uint32_t timeoutMs;
    UsbDone done;
  };
  // Takes `mu_`, which is not recursive, so callers must have released it. The event thread and
  // the waiting test controls share one condition variable, hence `notify_all`: a single wake-up
  // could go to the wrong waiter.
  void Post(UsbDone done, UsbXfer s, int actual) {
    std::lock_guard<std::mutex> g(mu_);
    posted_.push_back([done = std::move(done), s, actual] { done(s, actual); });
    cv_.notify_all();
  }

  // Test controls (any thread).
  // Completes the oldest waiting IN transfer with `data` (ZLP when empty).
  void PrinterSends(const Bytes& data) {
    Xfer x;
    {
      std::unique_lock<std::mutex> lk(mu_);
      // Waits without limit for a read to be submitted, so calling this with no read under way or
      // to come hangs the test.
      cv_.wait(lk, [&] { return !ins_.empty(); });
      x = std::move(ins_.front());
      ins_.pop_front();
    }
    // Bytes beyond the transfer's length are lost, not kept for the next one. Empty data gives k =
    // 0, which skips the copy and completes with no bytes.
    int k = std::min<int>(static_cast<int>(data.size()), x.len);
    if (k > 0) std::memcpy(x.buf, data.data(), static_cast<size_t>(k));
    // Posted after the copy, so the callback finds the bytes already in the buffer.
    Post(std::move(x.done), UsbXfer::Completed, k);
  }
  // The printer takes OUT data: up to `accept` bytes of each transfer complete it;
  // -1 takes all; 0 leaves OUT transfers waiting (until cancel or time-out).
  void SetAccept(int accept) {
    // Affects later submits only; OUT transfers already waiting stay where they are.
    std::lock_guard<std::mutex> g(mu_);
    accept_ = accept;
  }
  // Ends every waiting transfer the way its time-out would.
  void TimeOutWaiting() {
    // The transfers are moved out under the lock and posted after it is released, because `Post`
    // locks `mu_` itself.
    std::vector<Xfer> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& x : ins_) all.push_back(std::move(x));
      for (auto& x : outs_) all.push_back(std::move(x));
      ins_.clear();
      outs_.clear();
    }
    for (auto& x : all) Post(std::move(x.done), UsbXfer::TimedOut, 0);
  }
  // The device goes away: waiting transfers end with NoDevice, new calls fail.
  void Unplug() {
    std::vector<Xfer> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Set in the same locked section that empties the queues. Otherwise a submit could slip in
      // between and leave a transfer waiting with nothing to end it. No call sets it back.
      gone_ = true;
      devices.clear();
      for (auto& x : ins_) all.push_back(std::move(x));
      for (auto& x : outs_) all.push_back(std::move(x));
      ins_.clear();
      outs_.clear();
    }
    for (auto& x : all) Post(std::move(x.done), UsbXfer::NoDevice, 0);
  }
  // One shot: the next OUT submit uses it up, even while `SetAccept(0)` would have kept that
  // transfer waiting.
  void StallNextOut() {
    std::lock_guard<std::mutex> g(mu_);
    stallOut_ = true;
  }
  size_t WaitingIns() {
    std::lock_guard<std::mutex> g(mu_);
    return ins_.size();
  }
  // Returns a copy, so the caller can look at it while new reads go on adding entries.
  std::vector<uint32_t> InTimeouts() {
    std::lock_guard<std::mutex> g(mu_);
    return inTimeouts_;
  }
  // Lets a test be sure a read has reached the fake before it unplugs the device or times the read
  // out; without it those controls could find an empty queue.
  void AwaitWaitingIns(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return ins_.size() >= n; });
  }

  // Calls seen, for value-by-value checks.
  std::mutex logMu;
  std::vector<ControlCall> controls;
  // Claim, release, alternate setting, auto-detach and close, in order. Control and bulk transfers
  // and cleared halts are not listed here.
  std::vector<std::string> calls;
  Bytes received;  // OUT data the printer took
  std::vector<uint8_t> clearedHalts;

 private:
  // `FakeHandle` needs the private `Submit` and `Cancel`, and checks `gone_` under `mu_`.
  friend class FakeHandle;

  // Returning 0 promises that `done` will be called later by the event thread; on an error `done`
  // is never called. The id is stored while `mu_` is held, so it is in place before the callback
  // can run.
  int Submit(uint8_t ep, uint8_t* buf, int len, uint32_t timeoutMs, UsbDone done, uint64_t* id) {
    std::unique_lock<std::mutex> lk(mu_);
    if (gone_) return usbrc::kNoDevice;
    Xfer x{++nextId_, ep, buf, len, timeoutMs, std::move(done)};
    *id = x.id;
    // Bit 0x80 of an endpoint address means device to host: 0x81 waits here for `PrinterSends`,
    // while 0x02 goes on to the OUT handling.
    if (ep & 0x80) {
      inTimeouts_.push_back(timeoutMs);
      ins_.push_back(std::move(x));
      cv_.notify_all();
      return 0;
    }
    if (stallOut_) {
      stallOut_ = false;
      posted_.push_back([d = std::move(x.done)] { d(UsbXfer::Stall, 0); });
      cv_.notify_all();
      return 0;
    }
    if (accept_ == 0) {
      // No notification is needed, as no waiter's condition looks at `outs_`.
      outs_.push_back(std::move(x));
      return 0;
    }
    // With `accept_` 3, a 6-byte transfer gives k = 3 and ends as TimedOut with 3 bytes; a 2-byte
    // one gives k = 2 and completes.
    int k = accept_ < 0 ? len : std::min(len, accept_);
    {
      std::lock_guard<std::mutex> lg(logMu);
      received.insert(received.end(), buf, buf + k);
    }
    // A printer taking part of a transfer and then nothing more: the time-out ends it.
    UsbXfer s = k == len ? UsbXfer::Completed : UsbXfer::TimedOut;
    // Queued directly instead of through `Post`, which would lock `mu_` a second time on this
    // thread.
    posted_.push_back([d = std::move(x.done), s, k] { d(s, k); });
    cv_.notify_all();
    return 0;
  }

  // Ends only a transfer that is still waiting. One whose end is already posted gives `kNotFound`,
  // and its callback still arrives with the original result. Even on success the callback comes
  // later, so the buffer must stay valid until then.
  int Cancel(uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto* q : {&ins_, &outs_}) {
      for (auto it = q->begin(); it != q->end(); ++it) {
        if (it->id != id) continue;
        posted_.push_back([d = std::move(it->done)] { d(UsbXfer::Cancelled, 0); });
        // `done` was moved out above, and the erase invalidates `it`, so the function returns
        // without continuing the loops.
        q->erase(it);
        cv_.notify_all();
        return 0;
      }
    }
    return usbrc::kNotFound;
  }

  // Runs callbacks one at a time in the order they were posted. It leaves only when stopped and
  // the queue is empty, so no posted callback is lost at shutdown.
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !posted_.empty(); });
      if (posted_.empty() && stop_) return;
      auto f = std::move(posted_.front());
      posted_.pop_front();
      // Callbacks run unlocked because one may submit or cancel another transfer, which takes
      // `mu_` again.
      lk.unlock();
      f();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
  std::deque<Xfer> ins_, outs_;
  std::vector<uint32_t> inTimeouts_;
  // Incremented before use, so ids start at 1 and do not repeat.
  uint64_t nextId_ = 0;
  int accept_ = -1;
  bool gone_ = false;
  bool stallOut_ = false;
  bool stop_ = false;
  // Declared last on purpose: members are built in declaration order, so the queues, flags and
  // mutex exist before the thread starts using them.
  std::thread events_;
};

// Keeps no state of its own; everything is recorded in the `FakeUsb` it points to. That object
// must outlive the handle, since even the destructor writes to its log.
class FakeHandle : public UsbHandle {
 public:
  explicit FakeHandle(FakeUsb* usb) : usb_(usb) {}
  ~FakeHandle() override { Log("close"); }
  int SetAutoDetach(bool on) override {
    Log(on ? "autodetach on" : "autodetach off");
    return 0;
  }
  // Logged before the result is known, so a refused claim appears in `calls` as well.
  int ClaimInterface(int n) override {
    Log("claim " + std::to_string(n));
    return usb_->printer.claimError;
  }
  int ReleaseInterface(int n) override {
    Log("release " + std::to_string(n));
    return 0;
  }
  int SetAltSetting(int n, int alt) override {
    Log("alt " + std::to_string(n) + " " + std::to_string(alt));
    return 0;
  }
  // Only records the endpoint. There is no halt state to clear, because the stall flag was used up
  // by the transfer that failed.
  int ClearHalt(uint8_t ep) override {
    std::lock_guard<std::mutex> g(usb_->logMu);
    usb_->clearedHalts.push_back(ep);
    return 0;
  }
  // Records the call, refuses it if the device is gone, then answers from `printer`. The result is
  // the number of bytes moved or a `usbrc` error.
  int Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
              uint32_t timeoutMs) override {
    {
      std::lock_guard<std::mutex> g(usb_->logMu);
      ControlCall c{type, request, value, index, length, timeoutMs, {}};
      if (!(type & 0x80) && data) c.data.assign(data, data + length);
      usb_->controls.push_back(c);
    }
    {
      // A separate scope, entered after `logMu` is released; nesting the two here would reverse
      // the lock order used in `Submit`.
      std::lock_guard<std::mutex> g(usb_->mu_);
      if (usb_->gone_) return usbrc::kNoDevice;
    }
    const FakePrinter& p = usb_->printer;
    if (type == 0xA1 && request == 0) {  // GET_DEVICE_ID: at most wLength bytes
      // A 1502-byte ID asked for with length 1024 returns its first 1024 bytes and no error, so
      // the caller has to compare the length prefix to notice the cut.
      int k = std::min<int>(length, static_cast<int>(p.deviceId.size()));
      if (k > 0) std::memcpy(data, p.deviceId.data(), static_cast<size_t>(k));
      return k;
    }
    if (type == 0xA1 && request == 1) {  // GET_PORT_STATUS
      if (p.stallStatus) return usbrc::kPipe;
      data[0] = p.status;
      return 1;
    }
    if (request == 2 && type == 0x23 && p.stallOtherReset) return usbrc::kPipe;
    // Anything else succeeds with no data, including vendor requests and the reset sent to the
    // interface.
    return 0;
  }
  int SubmitBulk(uint8_t ep, uint8_t* buf, int len, uint32_t timeoutMs, UsbDone done, uint64_t* id) override {
    return usb_->Submit(ep, buf, len, timeoutMs, std::move(done), id);
  }
  int Cancel(uint64_t id) override { return usb_->Cancel(id); }

 private:
  void Log(const std::string& s) {
    std::lock_guard<std::mutex> g(usb_->logMu);
    usb_->calls.push_back(s);
  }
  FakeUsb* usb_;
};

// The descriptor is ignored: each open reaches the one `printer`. Defined down here because it
// needs the complete `FakeHandle`.
int FakeUsb::Open(const UsbDeviceDesc&, std::unique_ptr<UsbHandle>* out) {
  if (printer.openError) return printer.openError;
  *out = std::make_unique<FakeHandle>(this);
  return 0;
}

UsbDeviceDesc Printer(uint8_t bus, std::vector<uint8_t> ports, uint16_t vid, uint16_t pid, std::string serial) {
  UsbDeviceDesc d;
  d.bus = bus;
  d.ports = std::move(ports);
  d.vid = vid;
  d.pid = pid;
  d.serial = std::move(serial);
  UsbPrinterIface itf;
  itf.number = 0;
  // Setting 0 has no IN endpoint (0); settings 1 and 2 have 0x81 and 0x83. The tests expect
  // setting 1 to be chosen, with OUT endpoint 0x02.
  itf.alts = {{0, 1, 0x01, 0, 64}, {1, 2, 0x02, 0x81, 64}, {2, 3, 0x03, 0x83, 64}};
  d.printers.push_back(itf);
  return d;
}

// The list is given out of order to show sorting by bus, then by port path. The last part of an ID
// is the serial number, or bus and ports when the serial is missing, contains '#', or is shared by
// two printers of the same model.
TEST(UsbEnumeration, StableOrderIdsAndPaths) {
  FakeUsb usb;
  // One printer interface among three, numbered 1, which is what puts `MI_01` into its ID.
  UsbDeviceDesc composite = Printer(1, {4}, 0x04B8, 0x0202, "X1");
  composite.numInterfaces = 3;
  composite.printers[0].number = 1;
  usb.devices = {
      Printer(2, {1}, 0x1FC9, 0x7614, "VP2"),
      Printer(1, {3, 2}, 0x1FC9, 0x7614, "VP1"),
      Printer(1, {3, 1}, 0x1fc9, 0x7614, ""),         // no serial number
      Printer(1, {1}, 0x1234, 0x5678, "bad#serial"),  // would break the path
      composite,
      Printer(3, {1}, 0xAAAA, 0x0001, "TWIN"), Printer(3, {2}, 0xAAAA, 0x0001, "TWIN"),
  };
  auto found = FindUsbPrinters(usb);
  std::vector<std::string> ids;
  for (const auto& f : found) ids.push_back(f.info.instanceId);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "USB\\VID_1234&PID_5678\\1-1",
                     "USB\\VID_1FC9&PID_7614\\1-3.1",
                     "USB\\VID_1FC9&PID_7614\\VP1",
                     "USB\\VID_04B8&PID_0202&MI_01\\X1",
                     "USB\\VID_1FC9&PID_7614\\VP2",
                     "USB\\VID_AAAA&PID_0001\\3-1",
                     "USB\\VID_AAAA&PID_0001\\3-2",
                 }));
  ASSERT_EQ(found.size(), 7u);
  // The path is the instance ID with '#' in place of each backslash, between a prefix and the
  // interface class GUID. That is why a '#' inside a serial number cannot be used.
  EXPECT_EQ(found[2].info.devicePath,
            "\\\\?\\USB#VID_1FC9&PID_7614#VP1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}");
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].info.portNumber, static_cast<int>(i) + 1);
  EXPECT_EQ(found[2].alt.alt, 1);  // the bidirectional setting
  EXPECT_EQ(found[2].info.vid, 0x1FC9);
  EXPECT_EQ(found[2].info.serial, "VP1");
}

TEST(UsbRegistry, ViewOfWhatIsPresentLaidOutAsTheSimulatedWorld) {
  FakeUsb usb;
  usb.devices = {Printer(1, {1}, 0x1FC9, 0x7614, "VP1"), Printer(1, {2}, 0x1FC9, 0x7615, "VP2")};
  MemRegistry reg;
  SynthesizeUsbRegistry(reg, MakeUsbEnumerator(usb)->PresentPrinterInterfaces());
  RegValue v;
  ASSERT_EQ(reg.GetValue(Hive::LocalMachine, kUsbPrintEnumKey, "Count", &v), Err::Ok);
  EXPECT_EQ(v, RegValue::Dword(2));
  // Entries are named from zero, so with a Count of 2 the value "1" is the second printer.
  ASSERT_EQ(reg.GetValue(Hive::LocalMachine, kUsbPrintEnumKey, "1", &v), Err::Ok);
  EXPECT_EQ(v, RegValue::Sz("USB\\VID_1FC9&PID_7615\\VP2"));
  // The key name is the device path with its backslashes written as '#', since a backslash would
  // separate registry keys.
  const std::string key = InterfaceClassKey(kUsbPrintInterfaceGuid) +
                          "\\##?#USB#VID_1FC9&PID_7614#VP1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
  ASSERT_EQ(reg.GetValue(Hive::LocalMachine, key, "DeviceInstance", &v), Err::Ok);
  EXPECT_EQ(v, RegValue::Sz("USB\\VID_1FC9&PID_7614\\VP1"));
  ASSERT_EQ(reg.GetValue(Hive::LocalMachine, key + "\\#", "SymbolicLink", &v), Err::Ok);
  EXPECT_EQ(v.str, "\\\\?\\USB#VID_1FC9&PID_7614#VP1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}");
  ASSERT_EQ(reg.GetValue(Hive::LocalMachine, key + "\\#\\Control", "Linked", &v), Err::Ok);
  EXPECT_EQ(v, RegValue::Dword(1));
  ASSERT_EQ(reg.GetValue(Hive::LocalMachine, key + "\\#\\Device Parameters", "Port Number", &v), Err::Ok);
  EXPECT_EQ(v, RegValue::Dword(1));
  EXPECT_EQ(reg.GetValue(Hive::LocalMachine, key + "\\#\\Device Parameters", "Port Description", &v), Err::Ok);

  // Unplugged printers leave the view; nothing present, nothing listed.
  usb.devices.pop_back();
  // The same registry is filled again, so this also checks that entries from the earlier pass are
  // removed, not merely overwritten.
  SynthesizeUsbRegistry(reg, MakeUsbEnumerator(usb)->PresentPrinterInterfaces());
  ASSERT_EQ(reg.GetValue(Hive::LocalMachine, kUsbPrintEnumKey, "Count", &v), Err::Ok);
  EXPECT_EQ(v, RegValue::Dword(1));
  EXPECT_EQ(reg.GetValue(Hive::LocalMachine, kUsbPrintEnumKey, "1", &v), Err::FileNotFound);
  usb.devices.clear();
  SynthesizeUsbRegistry(reg, MakeUsbEnumerator(usb)->PresentPrinterInterfaces());
  EXPECT_FALSE(reg.KeyExists(Hive::LocalMachine, kUsbPrintEnumKey));
  std::string sub;
  EXPECT_NE(reg.EnumSubkey(Hive::LocalMachine, InterfaceClassKey(kUsbPrintInterfaceGuid), 0, &sub), Err::Ok);
}

class UsbDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    usb_.devices = {Printer(1, {2}, 0x1FC9, 0x7614, "VP1")};
    // The path is taken from enumeration, so these tests open exactly what the finder reports.
    path_ = FindUsbPrinters(usb_)[0].info.devicePath;
  }
  void Open(const OpenOptions& o = {true, true}) {
    ASSERT_EQ(OpenUsbDevice(usb_, path_, o, &dev_), Err::Ok);
  }
  // Empty buffers are passed as null pointers. `out` is cut to the count the device reports, on
  // failure too, which lets a test see partial data next to `MoreData`.
  Err Ask(uint32_t code, const Bytes& in, Bytes* out = nullptr, size_t outSize = 0) {
    Bytes buf(outSize);
    uint32_t got = 0;
    Err e = dev_->Request(code, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
                          buf.empty() ? nullptr : buf.data(), static_cast<uint32_t>(buf.size()), &got);
    buf.resize(got);
    if (out) *out = buf;
    return e;
  }
  // Needs at least one earlier control call, as `back()` on an empty list is undefined.
  ControlCall LastControl() {
    std::lock_guard<std::mutex> g(usb_.logMu);
    return usb_.controls.back();
  }

  ScopedWorld world_{std::make_unique<RealClockWorld>()};
  FakeUsb usb_;
  std::string path_;
  // Declared after `usb_` and so destroyed before it: closing the device still needs the fake's
  // event thread to deliver the cancelled transfers.
  std::unique_ptr<Device> dev_;
};

TEST_F(UsbDeviceTest, OpenClaimsWithAutoDetachAndReleasesAtClose) {
  // Any letter case names the same interface.
  std::string lower = path_;
  // The cast matters because `tolower` is undefined for negative values, which a plain char can
  // hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(OpenUsbDevice(usb_, lower, {}, &dev_), Err::Ok);
  EXPECT_EQ(dev_->Kind(), DeviceKind::Usb);
  std::unique_ptr<Device> second;
  // The log checked below holds a single claim, so this refusal comes without a second claim at
  // the fake.
  EXPECT_EQ(OpenUsbDevice(usb_, path_, {}, &second), Err::AccessDenied);
  // Closed before the log is locked: closing writes to the log and would deadlock on `logMu`
  // otherwise.
  dev_.reset();
  std::lock_guard<std::mutex> g(usb_.logMu);
  EXPECT_EQ(usb_.calls, (std::vector<std::string>{"autodetach on", "claim 0", "alt 0 1", "release 0", "close"}));
}

TEST_F(UsbDeviceTest, OpenFailuresSayWhy) {
  std::unique_ptr<Device> d;
  EXPECT_EQ(OpenUsbDevice(usb_, "\\\\?\\USB#VID_1FC9&PID_7614#OTHER#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}", {}, &d),
            Err::FileNotFound);
  usb_.printer.claimError = usbrc::kBusy;  // the spooler's backend holds it
  EXPECT_EQ(OpenUsbDevice(usb_, path_, {}, &d), Err::Busy);
  // Cleared so that the next failure can come only from `openError`.
  usb_.printer.claimError = 0;
  usb_.printer.openError = usbrc::kAccess;  // no rights on the device node
  EXPECT_EQ(OpenUsbDevice(usb_, path_, {}, &d), Err::AccessDenied);
  EXPECT_EQ(d, nullptr);
}

TEST_F(UsbDeviceTest, ClassAndVendorRequestsValueByValue) {
  Open();
  Bytes out;
  ASSERT_EQ(Ask(req::kUsbGetLptStatus, {}, &out, 1), Err::Ok);
  EXPECT_EQ(out, Bytes{0x18});
  ControlCall c = LastControl();
  EXPECT_EQ(c.type, 0xA1);
  EXPECT_EQ(c.request, 1);
  EXPECT_EQ(c.value, 0);
  EXPECT_EQ(c.index, 0);  // the interface
  EXPECT_EQ(c.length, 1);
  EXPECT_EQ(c.timeoutMs, kUsbControlTimeoutMs);

  // The first byte becomes the request and the next two the value, high byte first: 0x1D, then
  // 0x1A and 0x01 give 0x1A01. Two bytes are too few and are rejected below.
  ASSERT_EQ(Ask(req::kUsbVendorSetCommand, {0x1D, 0x1A, 0x01}), Err::Ok);
  c = LastControl();
  EXPECT_EQ(c.type, 0x41);  // vendor, to the interface, host to device
  EXPECT_EQ(c.request, 0x1D);
  EXPECT_EQ(c.value, 0x1A01);
  EXPECT_EQ(c.index, 0);
  EXPECT_EQ(c.length, 0);
  EXPECT_EQ(Ask(req::kUsbVendorSetCommand, {1, 0}), Err::InvalidParameter);

  ASSERT_EQ(Ask(req::kUsbSoftReset, {}), Err::Ok);
  c = LastControl();
  EXPECT_EQ(c.type, 0x23);
  EXPECT_EQ(c.request, 2);
  usb_.printer.stallOtherReset = true;  // a printer that takes it only at the interface
  // The 0x23 attempt stalls and a 0x21 one follows, so the last recorded call is the second
  // attempt and the request as a whole succeeds.
  ASSERT_EQ(Ask(req::kUsbSoftReset, {}), Err::Ok);
  c = LastControl();
  EXPECT_EQ(c.type, 0x21);
  EXPECT_EQ(c.index, 0);

  usb_.printer.stallStatus = true;
  EXPECT_EQ(Ask(req::kUsbGetLptStatus, {}, &out, 1), Err::GenFailure);
  EXPECT_EQ(Ask(req::kParQueryInformation, {}, &out, 1), Err::InvalidFunction);
}

TEST_F(UsbDeviceTest, DeviceIdWithItsLengthFirst) {
  const std::string text = "MFG:Norvik;MDL:LM-7614;";
  // The length counts its own two bytes: the 23 characters of `text` give 25, sent as 00 19, or as
  // 19 00 when little-endian.
  auto id = [](const std::string& t, bool littleEndian) {
    size_t len = t.size() + 2;
    Bytes b(len);
    b[littleEndian ? 1 : 0] = static_cast<uint8_t>(len >> 8);
    b[littleEndian ? 0 : 1] = static_cast<uint8_t>(len & 0xFF);
    std::copy(t.begin(), t.end(), b.begin() + 2);
    return b;
  };
  usb_.printer.deviceId = id(text, false);
  Open();
  Bytes out;
  ASSERT_EQ(Ask(req::kUsbGet1284Id, {}, &out, 1024), Err::Ok);
  EXPECT_EQ(out, id(text, false));
  ControlCall c = LastControl();
  EXPECT_EQ(c.type, 0xA1);
  EXPECT_EQ(c.request, 0);
  EXPECT_EQ(c.value, 0);        // configuration index
  EXPECT_EQ(c.index, 0x0001);   // interface 0 in the high byte, alternate setting 1 low
  EXPECT_EQ(c.length, 1024);

  // A printer that writes the length little-endian is read right all the same.
  usb_.printer.deviceId = id(text, true);
  ASSERT_EQ(Ask(req::kUsbGet1284Id, {}, &out, 1024), Err::Ok);
  // The caller gets the length high byte first whichever way the printer sent it.
  EXPECT_EQ(out, id(text, false));

  // Longer than a first read, and longer than the caller's buffer.
  std::string longText(1500, 'x');
  usb_.printer.deviceId = id(longText, false);
  ASSERT_EQ(Ask(req::kUsbGet1284Id, {}, &out, 2000), Err::Ok);
  EXPECT_EQ(out.size(), 1502u);
  // 1500 characters plus 2 make 1502: the final request asks for exactly the announced length, not
  // for the caller's 2000.
  EXPECT_EQ(LastControl().length, 1502);
  EXPECT_EQ(Ask(req::kUsbGet1284Id, {}, &out, 1024), Err::MoreData);
  EXPECT_EQ(out.size(), 1024u);
  // The prefix still states the full length, 1502 = 0x05DE, so its first byte is 5 although only
  // 1024 bytes were delivered.
  EXPECT_EQ(out[0], 1502 >> 8);

  // A single byte cannot hold the two-byte length, so the answer is treated as a device failure.
  usb_.printer.deviceId = {0x00};
  EXPECT_EQ(Ask(req::kUsbGet1284Id, {}, &out, 1024), Err::GenFailure);
}

TEST_F(UsbDeviceTest, BulkTransfersGiveOverlappedSemantics) {
  Open();
  // Write: pending until the printer took it.
  usb_.SetAccept(0);
  const Bytes data = B("print me");
  AsyncIo w;
  uint32_t n = 0;
  ASSERT_EQ(dev_->WriteAsync(data.data(), 8, w, &n), Err::Pending);
  EXPECT_EQ(w.Check(&n), Err::Incomplete);
  ASSERT_EQ(dev_->CancelIo(), Err::Ok);
  // Checked without waiting, so `CancelIo` must not return until the cancelled transfer has
  // reported its end.
  EXPECT_EQ(w.Check(&n), Err::Cancelled);
  usb_.SetAccept(-1);
  ASSERT_EQ(dev_->WriteAsync(data.data(), 8, w, &n), Err::Pending);
  ASSERT_EQ(w.Wait(kEventuallyMs, &n), Err::Ok);
  EXPECT_EQ(n, 8u);
  {
    std::lock_guard<std::mutex> g(usb_.logMu);
    // An exact match also shows that the cancelled write left no bytes behind.
    EXPECT_EQ(usb_.received, data);
  }

  // Read: an empty packet is no answer; the read goes on until a byte comes.
  uint8_t buf[10];
  AsyncIo r;
  ASSERT_EQ(dev_->ReadAsync(buf, 10, r, &n), Err::Pending);
  usb_.PrinterSends({});
  // This call blocks until the device, having received the empty packet, submits another IN
  // transfer; the one pending read thus spans two transfers.
  usb_.PrinterSends(B("echo"));
  ASSERT_EQ(r.Wait(kEventuallyMs, &n), Err::Ok);
  EXPECT_EQ(Bytes(buf, buf + n), B("echo"));
}

TEST_F(UsbDeviceTest, ReadsTakeWholePacketsAndKeepTheRest) {
  Open();
  uint8_t buf[3];
  AsyncIo r;
  uint32_t n = 0;
  ASSERT_EQ(dev_->ReadAsync(buf, 3, r, &n), Err::Pending);
  // The fake cuts data to the transfer's length, so all eight bytes survive only if the device
  // asks for more than the 3 the caller wanted.
  usb_.PrinterSends(B("abcdefgh"));  // one packet longer than the read
  ASSERT_EQ(r.Wait(kEventuallyMs, &n), Err::Ok);
  EXPECT_EQ(Bytes(buf, buf + n), B("abc"));
  // The rest comes with the next reads, without another transfer.
  ASSERT_EQ(dev_->ReadAsync(buf, 3, r, &n), Err::Ok);
  EXPECT_EQ(Bytes(buf, buf + n), B("def"));
  // A time-out of 0 is enough because "gh" is already buffered; a short remainder is returned
  // without waiting to fill the third byte.
  ASSERT_EQ(dev_->Read(buf, 3, &n, 0), Err::Ok);
  EXPECT_EQ(Bytes(buf, buf + n), B("gh"));
  EXPECT_EQ(usb_.WaitingIns(), 0u);
}

TEST_F(UsbDeviceTest, BlockingTransfersAndTheirTimeouts) {
  Open();
  uint8_t buf[8];
  // Starts as 9 so that the check for 0 below proves the failed read wrote the count.
  uint32_t n = 9;
  // `Read` blocks this thread and the fake has no clock, so a second thread has to end the
  // transfer once it is waiting.
  std::thread printer([&] {
    usb_.AwaitWaitingIns(1);
    usb_.TimeOutWaiting();
  });
  EXPECT_EQ(dev_->Read(buf, 8, &n, 50), Err::Timeout);
  printer.join();
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(usb_.InTimeouts().back(), 50u);  // the caller's limit is libusb's time-out

  usb_.SetAccept(3);  // the printer takes 3 bytes and then stays busy
  const Bytes data = B("123456");
  EXPECT_EQ(dev_->Write(data.data(), 6, &n, 40), Err::Timeout);
  // The partial count is reported along with the time-out, so a caller knows where to resume.
  EXPECT_EQ(n, 3u);
}

TEST_F(UsbDeviceTest, StallAndAPrinterThatGoesAway) {
  Open();
  const Bytes data = B("x");
  uint32_t n = 0;
  usb_.StallNextOut();
  EXPECT_EQ(dev_->Write(data.data(), 1, &n, kEventuallyMs), Err::GenFailure);
  // The halted pipe is cleared before it is used again.
  EXPECT_EQ(dev_->Write(data.data(), 1, &n, kEventuallyMs), Err::Ok);
  {
    std::lock_guard<std::mutex> g(usb_.logMu);
    // Exactly one clear, on the OUT endpoint of setting 1: the successful write did not cause
    // another.
    EXPECT_EQ(usb_.clearedHalts, Bytes{0x02});
  }

  uint8_t buf[4];
  AsyncIo r;
  ASSERT_EQ(dev_->ReadAsync(buf, 4, r, &n), Err::Pending);
  // Makes sure the read is waiting in the fake, so that `Unplug` ends it instead of a later submit
  // being refused.
  usb_.AwaitWaitingIns(1);
  usb_.Unplug();
  EXPECT_EQ(r.Wait(kEventuallyMs, &n), Err::GenFailure);
  EXPECT_EQ(dev_->Write(data.data(), 1, &n, kEventuallyMs), Err::GenFailure);
  Bytes out(1);
  EXPECT_EQ(dev_->Request(req::kUsbGetLptStatus, nullptr, 0, out.data(), 1, &n), Err::GenFailure);
  std::unique_ptr<Device> again;
  // `Unplug` also empties the device list, so the path is no longer found and the open does not
  // reach the handle stage.
  EXPECT_EQ(OpenUsbDevice(usb_, path_, {}, &again), Err::FileNotFound);
}

TEST_F(UsbDeviceTest, ClosingEndsPendingTransfers) {
  Open();
  uint8_t buf[4];
  AsyncIo r;
  uint32_t n = 0;
  ASSERT_EQ(dev_->ReadAsync(buf, 4, r, &n), Err::Pending);
  // The device is destroyed while `buf` and `r` are still alive. The check right after needs no
  // wait, so closing must finish the pending read first.
  dev_.reset();
  EXPECT_EQ(r.Check(&n), Err::Cancelled);
}

TEST_F(UsbDeviceTest, UnidirectionalPrintersCannotBeRead) {
  // Changed before `Open`, which looks at the settings; the path found in `SetUp` does not depend
  // on them and stays valid.
  usb_.devices[0].printers[0].alts = {{0, 1, 0x01, 0, 64}};
  Open();
  uint8_t buf[4];
  uint32_t n = 0;
  EXPECT_EQ(dev_->Read(buf, 4, &n, 10), Err::NotSupported);
  dev_.reset();
  std::lock_guard<std::mutex> g(usb_.logMu);
  // One setting only: nothing to select (some printers stall SET_INTERFACE then).
  EXPECT_EQ(usb_.calls, (std::vector<std::string>{"autodetach on", "claim 0", "release 0", "close"}));
}

}  // namespace
}  // namespace plat::linux_world
