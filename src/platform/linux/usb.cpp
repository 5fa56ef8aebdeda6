/*
 * Finds the printers on the USB bus, gives them stable names and opens one as a Device. Opening
 * lists the bus afresh, matches the path, takes a NodeClaim and then the interface, and hands both
 * to the device object. Reads and writes become bulk transfers: Submit enters them in live_,
 * OnDone takes the result on the event thread, and Finish publishes it and removes the entry,
 * which is what Flush and CancelAndWait wait for. mu_ guards this shared state and is not held
 * across calls into the USB handle.
 */
#include "platform/linux/usb.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/clock.h"
#include "platform/linux/node_claims.h"
#include "platform/mutex.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace plat::linux_world {

namespace {

// Printer class requests.
constexpr uint8_t kGetDeviceId = 0;
constexpr uint8_t kGetPortStatus = 1;
constexpr uint8_t kSoftReset = 2;
constexpr uint8_t kClassInToInterface = 0xA1;   // device to host, class, interface
constexpr uint8_t kClassOutToOther = 0x23;      // host to device, class, "other"
constexpr uint8_t kClassOutToInterface = 0x21;  // host to device, class, interface
constexpr uint8_t kVendorOutToInterface = 0x41;  // host to device, vendor, interface
constexpr uint16_t kIdFirstRead = 1024;

// For a device that is already open. Codes without a case here, such as kOverflow or kNotFound,
// become Err::Io.
Err ErrFromUsb(int rc) {
  switch (rc) {
    case usbrc::kSuccess: return Err::Ok;
    case usbrc::kTimeout: return Err::Timeout;
    case usbrc::kPipe:       // stalled
    case usbrc::kNoDevice:   // gone
    case usbrc::kIo: return Err::GenFailure;
    case usbrc::kAccess: return Err::AccessDenied;
    case usbrc::kBusy: return Err::Busy;
    case usbrc::kInvalidParam: return Err::InvalidParameter;
    case usbrc::kNotSupported: return Err::NotSupported;
    default: return Err::Io;
  }
}

// While opening, a vanished device means the path leads nowhere, hence FileNotFound instead of
// GenFailure. Success has no case: OpenUsbDevice also comes here with rc 0 when no handle was
// delivered, and that must not read as Ok.
Err ErrFromUsbOpen(int rc) {
  switch (rc) {
    case usbrc::kNoDevice: case usbrc::kNotFound: return Err::FileNotFound;
    case usbrc::kAccess: return Err::AccessDenied;
    case usbrc::kBusy: return Err::Busy;
    default: return Err::Io;
  }
}

// Pads with zeros to a minimum width: Hex(0x4B, 4) gives "004B". The fixed width keeps the IDs and
// the duplicate keys built from it unambiguous.
std::string Hex(unsigned v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", digits, v);
  return b;
}

// A serial that fails here is not an error: FindUsbPrinters then names the device by its bus and
// port path.
bool UsableSerial(const std::string& s) {
  if (s.empty() || s.size() > 126) return false;
  // Characters that would break a device path or a registry key name.
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == ',' || c == '#' || c == '\\' || c == '/') return false;
  }
  return true;
}

// The result points into itf.alts, so it is good only while that vector lives unchanged;
// FindUsbPrinters copies the setting at once.
const UsbAltSetting* ChooseAlt(const UsbPrinterIface& itf) {
  // Bidirectional (2) is tried before unidirectional (1), each over all the settings, so the order
  // in the descriptor does not matter between protocols. Any other protocol is taken only when
  // neither has an OUT endpoint.
  for (uint8_t proto : {2, 1}) {
    for (const UsbAltSetting& a : itf.alts) {
      if (a.protocol == proto && a.epOut) return &a;
    }
  }
  for (const UsbAltSetting& a : itf.alts) {
    if (a.epOut) return &a;
  }
  return nullptr;  // nothing to print through
}

// One claimed printer interface. Callers' threads start and cancel transfers while the event
// thread completes them, so a completion can arrive before the call that started it has returned.
class UsbDevice final : public Device {
 public:
  UsbDevice(std::string name, std::unique_ptr<UsbHandle> h, const UsbPrinterFound& f, const OpenOptions& options,
            std::unique_ptr<NodeClaim> claim)
      : name_(std::move(name)), h_(std::move(h)), iface_(f.interfaceNumber), alt_(f.alt),
        configIndex_(f.device.configIndex), options_(options), claim_(std::move(claim)) {}

  // The order matters: completions use this object and its handle, so they must all have been
  // reported before the interface is released and the handle closed. claim_ goes last, as members
  // are destroyed after this body.
  ~UsbDevice() override {
    CancelAndWait();
    h_->ReleaseInterface(iface_);  // the kernel driver comes back with the release
    h_.reset();
  }

  DeviceKind Kind() const override { return DeviceKind::Usb; }
  const std::string& Name() const override { return name_; }

  // Has no time limit: the read ends with data, an error or a cancel. Once Pending is returned the
  // result comes through io alone, and buf must stay valid until then.
  Err ReadAsync(void* buf, uint32_t len, AsyncIo& io, uint32_t* n) override {
    if (n) *n = 0;
    if (!options_.overlapped || (!buf && len)) return Err::InvalidParameter;
    io.Begin();
    uint32_t got = 0;
    // Bytes left over from an earlier read are served first, which keeps the stream in order; they
    // complete the call at once, even when fewer than len.
    if (len == 0 || TakeStash(static_cast<uint8_t*>(buf), len, &got)) {
      io.Complete(Err::Ok, got);
      if (n) *n = got;
      return Err::Ok;
    }
    auto x = NewIn(static_cast<uint8_t*>(buf), len, &io);
    Err e = Submit(x, 0);
    if (e != Err::Ok) {
      // After a failed submit OnDone never runs, so io has to be completed here or its waiter
      // would hang.
      io.Complete(e, 0);
      return e;
    }
    return Err::Pending;
  }

  Err WriteAsync(const void* buf, uint32_t len, AsyncIo& io, uint32_t* n) override {
    if (n) *n = 0;
    if (!options_.overlapped || (!buf && len)) return Err::InvalidParameter;
    io.Begin();
    if (len == 0) {
      io.Complete(Err::Ok, 0);
      return Err::Ok;
    }
    // The data is not copied: buf must stay unchanged until io completes.
    auto x = NewOut(static_cast<const uint8_t*>(buf), len, &io);
    Err e = Submit(x, 0);
    if (e != Err::Ok) {
      io.Complete(e, 0);
      return e;
    }
    return Err::Pending;
  }

  Err CancelIo() override {
    CancelAndWait();
    return Err::Ok;
  }

  Err Read(void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs) override {
    if (n) *n = 0;
    if (!buf && len) return Err::InvalidParameter;
    if (len == 0) return Err::Ok;
    uint32_t got = 0;
    if (TakeStash(static_cast<uint8_t*>(buf), len, &got)) {
      if (n) *n = got;
      return Err::Ok;
    }
    auto x = NewIn(static_cast<uint8_t*>(buf), len, nullptr);
    // The deadline is needed besides the transfer's own time-out, because OnDone may renew the
    // read after an empty packet and must then pass on only the time that is left.
    if (timeoutMs != kInfinite) x->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Err e = RunSync(x, timeoutMs);
    if (n) *n = x->n;
    // Success always comes with at least one byte; a read that ended well but empty is reported as
    // a time-out.
    return e == Err::Ok && x->n == 0 ? Err::Timeout : e;
  }

  Err Write(const void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs) override {
    if (n) *n = 0;
    if (!buf && len) return Err::InvalidParameter;
    if (len == 0) return Err::Ok;
    auto x = NewOut(static_cast<const uint8_t*>(buf), len, nullptr);
    Err e = RunSync(x, timeoutMs);
    // Set on failure too: a write that timed out half way tells how many bytes had gone, so the
    // caller can go on from there.
    if (n) *n = x->n;
    return e;
  }

  // A bulk write is finished when its transfer completed: nothing waits in the host.
  Err Flush(uint32_t timeoutMs) override {
    plat::MutexLock lk(mu_);
    auto drained = [&] {
      mu_.AssertHeld();  // condition checks run with the lock held
      // Only writes count. A pending read may wait for ever and must not hold up a flush.
      return std::none_of(live_.begin(), live_.end(), [](const XferPtr& x) { return !x->in; });
    };
    if (timeoutMs == kInfinite) {
      cv_.wait(lk.native(), drained);
    } else if (!cv_.wait_for(lk.native(), std::chrono::milliseconds(timeoutMs), drained)) {
      return Err::Timeout;
    }
    return gone_ ? Err::GenFailure : Err::Ok;
  }

  Err Request(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
              uint32_t* returned) override {
    if (returned) *returned = 0;
    if ((!in && inLen) || (!out && outLen)) return Err::InvalidParameter;
    {
      // The lock covers just this check. The device can still vanish during the request, and
      // Control then records it.
      plat::MutexLock g(mu_);
      if (gone_) return Err::GenFailure;
    }
    const auto* input = static_cast<const uint8_t*>(in);
    switch (code) {
      case req::kUsbGet1284Id: return DeviceId(out, outLen, returned);
      case req::kUsbGetLptStatus: {
        uint8_t status = 0;
        int rc = Control(kClassInToInterface, kGetPortStatus, 0, iface_, &status, 1);
        if (rc < 0) return ErrFromUsb(rc);
        if (rc == 0) return Err::GenFailure;  // an empty answer is no status
        return CopyAnswer(&status, 1, out, outLen, returned);
      }
      case req::kUsbSoftReset: {
        // The class document gives the reset to "other"; some printers only take it at
        // the interface, so a stall there is tried once more that way.
        int rc = Control(kClassOutToOther, kSoftReset, 0, iface_, nullptr, 0);
        if (rc == usbrc::kPipe) rc = Control(kClassOutToInterface, kSoftReset, 0, iface_, nullptr, 0);
        return rc < 0 ? ErrFromUsb(rc) : Err::Ok;
      }
      case req::kUsbVendorSetCommand: {
        if (inLen != 3) return Err::InvalidParameter;
        // Three bytes: the request, then the value with its high byte first. Input 05 01 02 sends
        // request 0x05 with value 0x0102.
        uint16_t value = static_cast<uint16_t>((input[1] << 8) | input[2]);
        int rc = Control(kVendorOutToInterface, input[0], value, iface_, nullptr, 0);
        return rc < 0 ? ErrFromUsb(rc) : Err::Ok;
      }
      default:
        return Err::InvalidFunction;
    }
  }

 private:
  // State of one bulk transfer. It is shared by live_, the completion callback and a synchronous
  // caller, so it outlives whichever lets go first.
  struct Xfer {
    bool in = false;
    // Where a read delivers its bytes, at most userLen of them; for a write userLen is the length
    // of out.
    uint8_t* user = nullptr;
    uint32_t userLen = 0;
    const uint8_t* out = nullptr;
    std::vector<uint8_t> inBuf;  // whole packets, so that a long packet cannot overflow
    AsyncIo* io = nullptr;
    uint64_t id = 0;
    // Set under mu_ before the transfer is told to stop, so OnDone does not renew a read that is
    // being cancelled.
    bool cancel = false;
    bool done = false;
    Err err = Err::Ok;
    uint32_t n = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  };
  using XferPtr = std::shared_ptr<Xfer>;

  XferPtr NewIn(uint8_t* buf, uint32_t len, AsyncIo* io) {
    auto x = std::make_shared<Xfer>();
    x->in = true;
    x->user = buf;
    x->userLen = len;
    x->io = io;
    size_t mps = alt_.inMaxPacket ? alt_.inMaxPacket : 64;
    // Rounds up to whole packets: 100 bytes with 64-byte packets gives (100 + 63) / 64 * 64 = 128.
    // What arrives beyond userLen goes to stash_.
    x->inBuf.resize((len + mps - 1) / mps * mps);
    return x;
  }
  XferPtr NewOut(const uint8_t* buf, uint32_t len, AsyncIo* io) {
    auto x = std::make_shared<Xfer>();
    x->out = buf;
    x->userLen = len;
    x->io = io;
    return x;
  }

  // Returns false only when nothing is stored. Otherwise it takes up to len bytes from the front
  // and leaves the rest for the next read.
  bool TakeStash(uint8_t* buf, uint32_t len, uint32_t* n) {
    plat::MutexLock g(mu_);
    if (stash_.empty()) return false;
    uint32_t k = static_cast<uint32_t>(std::min<size_t>(len, stash_.size()));
    std::memcpy(buf, stash_.data(), k);
    stash_.erase(stash_.begin(), stash_.begin() + k);
    *n = k;
    return true;
  }

  // kInfinite: no limit; 0 would mean "no limit" to libusb, so the shortest one is used.
  static uint32_t UsbTimeout(uint32_t ms) { return ms == kInfinite ? 0 : std::max<uint32_t>(ms, 1); }

  // Starts x. On an error x is no longer in live_ and its callback will not run, so the caller
  // must report the failure itself.
  Err Submit(const XferPtr& x, uint32_t timeoutMs) {
    uint8_t ep = x->in ? alt_.epIn : alt_.epOut;
    if (!ep) return Err::NotSupported;  // a unidirectional printer has nothing to read
    bool clear = false;
    {
      plat::MutexLock g(mu_);
      if (gone_) return Err::GenFailure;
      // Entered before the submit, since the completion may run before SubmitBulk returns and
      // Finish has to find the entry to remove.
      live_.insert(x);
      // erase returns 1 if the endpoint was marked as stalled. Taking the mark off under the lock
      // lets a single submitter clear the halt.
      clear = halted_.erase(ep) > 0;
    }
    if (clear) h_->ClearHalt(ep);  // a stall ended the last transfer on this pipe
    uint64_t id = 0;
    uint8_t* data = x->in ? x->inBuf.data() : const_cast<uint8_t*>(x->out);
    int len = static_cast<int>(x->in ? x->inBuf.size() : x->userLen);
    int rc = h_->SubmitBulk(ep, data, len, timeoutMs, [this, x](UsbXfer s, int actual) { OnDone(x, s, actual); },
                            &id);
    plat::MutexLock g(mu_);
    if (rc != 0) {
      live_.erase(x);
      if (rc == usbrc::kNoDevice) gone_ = true;
      cv_.notify_all();
      return ErrFromUsb(rc);
    }
    x->id = id;
    return Err::Ok;
  }

  // The wait itself has no limit; it relies on the transfer's own time-out to bring the completion
  // that sets done.
  Err RunSync(const XferPtr& x, uint32_t timeoutMs) {
    if (Err e = Submit(x, UsbTimeout(timeoutMs)); e != Err::Ok) return e;
    plat::MutexLock lk(mu_);
    cv_.wait(lk.native(), [&] { return x->done; });
    return x->err;
  }

  // Event thread.
  void OnDone(const XferPtr& x, UsbXfer s, int actual) {
    // A negative count is treated as no bytes.
    uint32_t got = actual > 0 ? static_cast<uint32_t>(actual) : 0;
    Err e = Err::Ok;
    {
      plat::MutexLock g(mu_);
      uint8_t ep = x->in ? alt_.epIn : alt_.epOut;
      if (x->in) {
        got = std::min<uint32_t>(got, static_cast<uint32_t>(x->inBuf.size()));
        if (s == UsbXfer::Cancelled || x->cancel) {
          // Bytes that came with a cancelled read are kept for the next one.
          stash_.insert(stash_.end(), x->inBuf.begin(), x->inBuf.begin() + got);
          got = 0;
        } else if (got > 0) {
          // For a read of 100 bytes that brought 128, 100 go to the caller and 28 to stash_.
          uint32_t k = std::min(got, x->userLen);
          std::memcpy(x->user, x->inBuf.data(), k);
          stash_.insert(stash_.end(), x->inBuf.begin() + k, x->inBuf.begin() + got);
          got = k;
        }
      }
      switch (s) {
        case UsbXfer::Completed: break;
        // A read that got some bytes before its time ran out has succeeded. A write has not, but
        // its count is still passed on.
        case UsbXfer::TimedOut: e = (x->in && got > 0) ? Err::Ok : Err::Timeout; break;
        case UsbXfer::Cancelled: e = Err::Cancelled; break;
        // The pipe stays halted until it is cleared, so the endpoint is marked and the next Submit
        // on it calls ClearHalt first.
        case UsbXfer::Stall: e = Err::GenFailure; halted_.insert(ep); break;
        case UsbXfer::NoDevice: e = Err::GenFailure; gone_ = true; break;
        case UsbXfer::Overflow: e = Err::Io; break;
        case UsbXfer::Error: e = Err::GenFailure; break;
      }
      // A read may complete normally just as it is cancelled; with its bytes moved to stash_ it
      // must report Cancelled. A write that moved its data keeps its Ok.
      if (x->cancel && e == Err::Ok && got == 0) e = Err::Cancelled;
    }
    // An empty packet is no answer: a read goes on until a byte comes or its time ends.
    if (x->in && s == UsbXfer::Completed && got == 0 && e == Err::Ok) {
      uint32_t timeout = 0;
      auto now = std::chrono::steady_clock::now();
      if (x->deadline != std::chrono::steady_clock::time_point::max()) {
        // Rounded up, because 0.4 ms cut down to 0 would ask libusb for no limit at all.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(x->deadline - now).count();
        if (left <= 0) {
          Finish(x, Err::Timeout, 0);
          return;
        }
        timeout = static_cast<uint32_t>(left);
      }
      uint64_t id = 0;
      // The same x and buffer are used again and x stays in live_, so to CancelAndWait and RunSync
      // this is still one read.
      int rc = h_->SubmitBulk(alt_.epIn, x->inBuf.data(), static_cast<int>(x->inBuf.size()), timeout,
                              [this, x](UsbXfer st, int a) { OnDone(x, st, a); }, &id);
      if (rc != 0) {
        if (rc == usbrc::kNoDevice) {
          plat::MutexLock g(mu_);
          gone_ = true;
        }
        Finish(x, ErrFromUsb(rc), 0);
        return;
      }
      bool cancelled;
      {
        plat::MutexLock g(mu_);
        x->id = id;
        cancelled = x->cancel;
      }
      if (cancelled) h_->Cancel(id);  // a cancel came while the read was being renewed
      return;
    }
    Finish(x, e, got);
  }

  // The last step of a submitted transfer. io is completed before x leaves live_, so once
  // CancelAndWait returns, the callers' AsyncIo objects and buffers are no longer in use by the
  // cancelled transfers.
  void Finish(const XferPtr& x, Err e, uint32_t n) {
    if (x->io) x->io->Complete(e, n);
    plat::MutexLock g(mu_);
    x->err = e;
    x->n = n;
    x->done = true;
    live_.erase(x);
    cv_.notify_all();
  }

  // Asks every running transfer to end and returns once all have been reported.
  void CancelAndWait() {
    std::vector<XferPtr> running;
    {
      plat::MutexLock g(mu_);
      running.assign(live_.begin(), live_.end());
      // All are flagged before any is stopped, so a read that is being renewed meanwhile sees the
      // flag and cancels itself.
      for (const XferPtr& x : running) x->cancel = true;
    }
    for (const XferPtr& x : running) {
      uint64_t id;
      {
        plat::MutexLock g(mu_);
        id = x->id;
      }
      if (id) h_->Cancel(id);
    }
    plat::MutexLock lk(mu_);
    // Waits only for the transfers in the snapshot; those started later by other threads do not
    // prolong the wait.
    cv_.wait(lk.native(), [&] {
      mu_.AssertHeld();
      return std::none_of(running.begin(), running.end(), [&](const XferPtr& x) {
        mu_.AssertHeld();
        return live_.count(x) > 0;
      });
    });
  }

  // Returns the bytes moved or a negative code. A vanished device is remembered in gone_, so later
  // requests and transfers fail at once.
  int Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length) {
    int rc = h_->Control(type, request, value, index, data, length, kUsbControlTimeoutMs);
    if (rc == usbrc::kNoDevice) {
      plat::MutexLock g(mu_);
      gone_ = true;
    }
    return rc;
  }

  // The device ID with its two length bytes first (big-endian, counting themselves).
  Err DeviceId(void* out, uint32_t outLen, uint32_t* returned) {
    // The interface goes in the high byte and the alternate setting in the low one: interface 1
    // with setting 2 gives 0x0102.
    const uint16_t index = static_cast<uint16_t>((iface_ << 8) | alt_.alt);
    std::vector<uint8_t> id(kIdFirstRead);
    int rc = Control(kClassInToInterface, kGetDeviceId, configIndex_, index, id.data(), kIdFirstRead);
    if (rc < 0) return ErrFromUsb(rc);
    size_t got = static_cast<size_t>(rc);
    if (got < 2) return Err::GenFailure;
    size_t len = (size_t{id[0]} << 8) | id[1];
    // Only a completely filled first read suggests that more is waiting; a shorter answer with a
    // larger stated length is settled below.
    if (len > got && got == kIdFirstRead) {
      // Longer than the first read: ask again for all of it.
      id.assign(len, 0);
      rc = Control(kClassInToInterface, kGetDeviceId, configIndex_, index, id.data(), static_cast<uint16_t>(len));
      if (rc < 0) return ErrFromUsb(rc);
      got = static_cast<size_t>(rc);
      if (got < 2) return Err::GenFailure;
    }
    // Example: 300 bytes arrive, starting 2C 01. Big-endian that is 11265, more than arrived;
    // little-endian it is 300, which fits and is used.
    if (len > got || len < 2) {
      // Some printers send the length little-endian; otherwise trust what arrived.
      size_t le = (size_t{id[1]} << 8) | id[0];
      len = (le >= 2 && le <= got) ? le : got;
    }
    id.resize(len);
    // The prefix is rewritten, so the caller gets a big-endian length that matches the bytes kept,
    // whatever the printer sent.
    id[0] = static_cast<uint8_t>(len >> 8);
    id[1] = static_cast<uint8_t>(len & 0xFF);
    return CopyAnswer(id.data(), id.size(), out, outLen, returned);
  }

  std::string name_;
  std::unique_ptr<UsbHandle> h_;
  uint8_t iface_;
  UsbAltSetting alt_;
  uint8_t configIndex_;
  OpenOptions options_;
  // Held only for its lifetime: it keeps the claim until the device object is gone.
  std::unique_ptr<NodeClaim> claim_;

  plat::Mutex mu_;
  std::condition_variable cv_;
  // Transfers submitted and not yet finished. Each removal is followed by a notify on cv_, which
  // the waiters depend on.
  std::set<XferPtr> live_ KP_GUARDED_BY(mu_);
  // Bytes received but not yet delivered, oldest first.
  std::vector<uint8_t> stash_ KP_GUARDED_BY(mu_);
  std::set<uint8_t> halted_ KP_GUARDED_BY(mu_);
  // Never reset: after the device has vanished, the path must be opened again.
  bool gone_ KP_GUARDED_BY(mu_) = false;
};

class Enumerator final : public UsbEnumerator {
 public:
  explicit Enumerator(UsbApi& api) : api_(api) {}
  std::vector<UsbPrinterInterface> PresentPrinterInterfaces() override {
    std::vector<UsbPrinterInterface> v;
    for (UsbPrinterFound& f : FindUsbPrinters(api_)) v.push_back(std::move(f.info));
    return v;
  }

 private:
  UsbApi& api_;
};

}  // namespace

// A failed listing gives an empty result, just like a bus without printers.
std::vector<UsbPrinterFound> FindUsbPrinters(UsbApi& api) {
  std::vector<UsbDeviceDesc> devices;
  if (api.List(&devices) != 0) return {};
  std::sort(devices.begin(), devices.end(), [](const UsbDeviceDesc& a, const UsbDeviceDesc& b) {
    return std::tie(a.bus, a.ports) < std::tie(b.bus, b.ports);
  });
  // Serial numbers that two present printers of one model share do not tell them apart.
  std::map<std::string, int> seen;
  for (const UsbDeviceDesc& d : devices) {
    // The key joins vendor, product and serial: 1234, 00AB and S1 give "123400ABS1". A count of 2
    // or more marks twins, and then all of them are named by port path.
    if (UsableSerial(d.serial)) ++seen[Hex(d.vid, 4) + Hex(d.pid, 4) + d.serial];
  }
  std::vector<UsbPrinterFound> found;
  for (const UsbDeviceDesc& d : devices) {
    std::vector<UsbPrinterIface> ifaces = d.printers;
    std::sort(ifaces.begin(), ifaces.end(),
              [](const UsbPrinterIface& a, const UsbPrinterIface& b) { return a.number < b.number; });
    std::string idPart;
    if (UsableSerial(d.serial) && seen[Hex(d.vid, 4) + Hex(d.pid, 4) + d.serial] == 1) {
      idPart = d.serial;
    } else {
      idPart = std::to_string(d.bus) + "-";
      // Bus 1 with ports 2 and 3 gives "1-2.3".
      for (size_t i = 0; i < d.ports.size(); ++i) idPart += (i ? "." : "") + std::to_string(d.ports[i]);
    }
    for (const UsbPrinterIface& itf : ifaces) {
      const UsbAltSetting* alt = ChooseAlt(itf);
      // An interface with no way to print is left out and uses up no port number.
      if (!alt) continue;
      UsbPrinterFound f;
      f.device = d;
      f.interfaceNumber = itf.number;
      f.alt = *alt;
      std::string hw = "VID_" + Hex(d.vid, 4) + "&PID_" + Hex(d.pid, 4);
      // Example for interface 1 of a composite device: USB\VID_1234&PID_00AB&MI_01\1-2.3.
      if (d.numInterfaces > 1) hw += "&MI_" + Hex(itf.number, 2);
      f.info.instanceId = "USB\\" + hw + "\\" + idPart;
      f.info.devicePath = UsbDevicePathFromInstanceId(f.info.instanceId, kUsbPrintInterfaceGuid);
      f.info.vid = d.vid;
      f.info.pid = d.pid;
      f.info.serial = d.serial;
      // Counted over the printers present now, so unplugging an earlier one moves the later
      // numbers down.
      f.info.portNumber = static_cast<int>(found.size()) + 1;
      found.push_back(std::move(f));
    }
  }
  return found;
}

std::unique_ptr<UsbEnumerator> MakeUsbEnumerator(UsbApi& api) { return std::make_unique<Enumerator>(api); }

// On failure *out stays empty, and the early returns undo what was taken: h is destroyed before
// claim, so the handle closes first.
Err OpenUsbDevice(UsbApi& api, const std::string& path, const OpenOptions& options, std::unique_ptr<Device>* out) {
  if (!out) return Err::InvalidParameter;
  out->reset();
  std::vector<UsbPrinterFound> all = FindUsbPrinters(api);
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const UsbPrinterFound& f) { return EqualsNoCase(f.info.devicePath, path); });
  if (it == all.end()) return Err::FileNotFound;
  auto claim = std::make_unique<NodeClaim>();
  if (!claim->Acquire("usb:" + AsciiUpper(it->info.devicePath), options.exclusive)) return Err::AccessDenied;
  std::unique_ptr<UsbHandle> h;
  if (int rc = api.Open(it->device, &h); rc != 0 || !h) return ErrFromUsbOpen(rc);
  h->SetAutoDetach(true);  // not every platform can; the claim then tells
  if (int rc = h->ClaimInterface(it->interfaceNumber); rc != 0) return ErrFromUsbOpen(rc);
  // Only a choice needs selecting: some printers stall SET_INTERFACE when there is none.
  const UsbPrinterIface* itf = nullptr;
  for (const UsbPrinterIface& i : it->device.printers) {
    if (i.number == it->interfaceNumber) itf = &i;
  }
  // With several settings even setting 0 is selected explicitly, as the interface may not be on
  // it.
  if ((itf && itf->alts.size() > 1) || it->alt.alt != 0) {
    if (int rc = h->SetAltSetting(it->interfaceNumber, it->alt.alt); rc != 0) {
      // Released explicitly, because it is the release, not the close, that gives the interface
      // back to a driver libusb detached.
      h->ReleaseInterface(it->interfaceNumber);
      return ErrFromUsbOpen(rc);
    }
  }
  *out = std::make_unique<UsbDevice>(path, std::move(h), *it, options, std::move(claim));
  return Err::Ok;
}

}  // namespace plat::linux_world
