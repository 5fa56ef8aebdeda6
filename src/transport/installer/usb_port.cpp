#include "transport/installer/usb_port.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/device_id.h"
#include "platform/mutex.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/world.h"

namespace installer {

namespace {

// Member indexes the interface enumeration looks at.
constexpr unsigned kMaxInterfaces = 127;
// Room in the 256-character name buffer left for the subkey chain below an interface.
constexpr size_t kNameLimit = 234;
// The value buffer of one registry read.
constexpr unsigned kValueBufferBytes = 520;
constexpr unsigned kDeviceIdBytes = 1024;
constexpr unsigned kMakerModelBytes = 64;

struct ValueSpec {
  const char* chain;  // below the interface key, "\\"-separated; "" = the key itself
  const char* name;
};

ValueSpec Spec(uint8_t which) {
  switch (which) {
    case 0: return {"", "DeviceInstance"};
    case 1: return {"#", "SymbolicLink"};
    case 2: return {"#\\Device Parameters", "Port Description"};
    case 3: return {"#\\Device Parameters", "Port Description"};
    case 4: return {"#\\Device Parameters", "Port Number"};
    // A null name marks an unknown selector; QueryInterfaceValue tests it before it touches the
    // chain, which is null here too.
    default: return {nullptr, nullptr};
  }
}

// Text after the system code page: the device ID's bytes as UTF-8 (code page 936 when
// they are not UTF-8 already).
std::string FromAnsi(std::string_view bytes) {
  std::u16string probe = plat::Utf8ToUtf16(bytes);
  // Bytes that survive the trip to UTF-16 and back unchanged are taken as UTF-8, which includes
  // plain ASCII; other input is converted from code page 936.
  if (plat::Utf16ToUtf8(probe) == bytes) return std::string(bytes);
  std::string out;
  plat::Cp936ToUtf8(bytes, &out);
  return out;
}

// The value after `at` (which begins a field name) from its ":" to the next ";".
std::string UriEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // The unsigned copy keeps bytes above 127 from turning negative, which isalnum and the table
    // index could not take. Each byte of a multi-byte character is escaped on its own; a space
    // (0x20) gives "%20".
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Shared by the caller and the thread that waits on the printer; the caller may have given
// up (time-out) while the thread still fills it in.
struct CUSBPort::Request {
  plat::Mutex mu;
  std::condition_variable cv;
  // Set last, under the lock: err, answer and got hold a result only once this is true.
  bool done KP_GUARDED_BY(mu) = false;
  plat::Err err KP_GUARDED_BY(mu) = plat::Err::Ok;
  std::vector<uint8_t> answer KP_GUARDED_BY(mu);
  uint32_t got KP_GUARDED_BY(mu) = 0;
};

CUSBPort::~CUSBPort() { CloseDevice(); }

void CUSBPort::EndRequest() {
  // Blocks until the helper thread has finished. Assigning to or destroying a std::thread that is
  // still joinable would terminate the process, so this runs before a new request and before the
  // device is let go.
  if (requestThread_.joinable()) requestThread_.join();
  pending_.reset();
}

bool CUSBPort::ParseVidPid(std::string_view text, std::string* vid, std::string* pid) {
  // Upper-casing makes the search ignore case and lets FindPortName compare ids from two sources
  // directly: "vid_12ab&pid_0001" gives "12AB" and "0001". Only the first 259 characters are
  // searched, and the outputs stay untouched on failure.
  const std::string up = plat::AsciiUpper(text.substr(0, 259));
  size_t v = up.find("VID_");
  if (v == std::string::npos) return false;
  size_t p = up.find("PID_");
  if (p == std::string::npos) return false;
  *vid = up.substr(v + 4, 4);
  *pid = up.substr(p + 4, 4);
  return true;
}

bool CUSBPort::OpenFirstPrinter(std::string* vid, std::string* pid) {
  if (device_) CloseDevice();
  const std::vector<plat::UsbPrinterInterface> present = plat::world().usb().PresentPrinterInterfaces();
  for (unsigned i = 0; i < kMaxInterfaces && i < present.size(); ++i) {
    const std::string& path = present[i].devicePath;
    std::unique_ptr<plat::Device> dev;
    plat::OpenOptions opt;
    opt.exclusive = true;
    opt.overlapped = true;
    // A printer that cannot be opened is passed over, and the next interface gets its turn.
    if (plat::world().OpenDevice(path, opt, &dev) != plat::Err::Ok || !dev) continue;
    std::string v, p;
    if (!ParseVidPid(path, &v, &p)) continue;  // the handle closes here
    device_ = std::move(dev);
    devicePath_ = path;
    *vid = v;
    *pid = p;
    return true;
  }
  return false;
}

bool CUSBPort::GetDeviceId(uint8_t* buffer, unsigned size, unsigned* got) {
  if (!device_ || !buffer || !got) return false;
  if (pending_) {
    // An earlier request is still with the printer: it has not answered.
    plat::MutexLock g(pending_->mu);
    if (!pending_->done) return false;
  }
  // The guard above is released by now, as it must be, because this may drop the last reference to
  // the block that owns the mutex. The earlier request is done, so the join is short; its late
  // answer is discarded and the printer is asked afresh.
  EndRequest();
  auto req = std::make_shared<Request>();
  std::shared_ptr<plat::Device> dev = device_;
  // The thread owns references to the request and the device and fills its own vector. It must not
  // write to the caller's buffer, which may be gone after a time-out.
  requestThread_ = std::thread([req, dev, size] {
    std::vector<uint8_t> out(size);
    uint32_t n = 0;
    // Runs without the lock, so the caller can wait or look at done while the printer is silent.
    plat::Err e = dev->Request(plat::req::kUsbGet1284Id, nullptr, 0, out.data(), size, &n);
    plat::MutexLock g(req->mu);
    req->err = e;
    req->answer = std::move(out);
    req->got = n;
    req->done = true;
    req->cv.notify_all();
  });
  pending_ = req;
  plat::MutexLock lk(req->mu);
  // On a time-out pending_ stays set, so later calls fail at once until the thread reports done.
  if (!plat::clock().WaitUntil(req->cv, lk.native(), kDeviceIdWaitMs, [&] {
        req->mu.AssertHeld();  // condition checks run with the lock held
        return req->done;
      }))
    return false;
  if (req->err != plat::Err::Ok) return false;
  std::memcpy(buffer, req->answer.data(), std::min<size_t>(req->got, size));
  *got = req->got;
  return true;
}

bool DeviceIdMakerModel(std::string_view id, std::string* maker, std::string* model) {
  return plat::DeviceIdMakerModel(id, maker, model) == plat::DeviceIdFields::Ok;
}

std::string DeviceIdField(std::string_view id, std::string_view field) { return plat::DeviceIdField(id, field); }

bool CUSBPort::GetMakerModel(char* out, unsigned size, unsigned* length) {
  if (!out || size == 0) return false;
  std::vector<uint8_t> buf(kDeviceIdBytes, 0);
  unsigned got = 0;
  auto fail = [&] {
    if (length) *length = 0;
    return false;
  };
  if (!GetDeviceId(buf.data(), kDeviceIdBytes, &got)) return fail();
  // Skips the two length bytes that lead a 1284 ID. With got = 50 the view covers 48 bytes; with
  // 0, 1 or 2 it is empty.
  const std::string_view id(reinterpret_cast<const char*>(buf.data()) + std::min(got, 2u),
                            got > 2 ? got - 2 : 0);
  std::string maker, model;
  switch (plat::DeviceIdMakerModel(id, &maker, &model)) {
    case plat::DeviceIdFields::Ok: break;
    case plat::DeviceIdFields::Missing: return fail();
    case plat::DeviceIdFields::Unended: return false;  // the length is left as it was
  }
  const std::string both = maker + model;
  // Stop at an embedded null as the C string would.
  const std::string text = both.substr(0, std::strlen(both.c_str()));
  // The null must fit too: a 64-byte buffer takes at most 63 characters. The length is not written
  // on this path either.
  if (text.size() + 1 > size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  if (length) *length = static_cast<unsigned>(text.size());
  return true;
}

bool CUSBPort::IsOwnMaker(std::string* makerModel) {
  char buf[kMakerModelBytes];
  unsigned len = 0;
  if (!GetMakerModel(buf, sizeof buf, &len)) return false;
  const std::string text = FromAnsi(std::string_view(buf, len));
  for (const MakerPrefix& p : kOwnMakers) {
    // Maker and model are joined without a separator, so a match at the start of the text tests
    // the maker first.
    if (text.compare(0, p.length, p.text, p.length) == 0 && text.size() >= p.length) {
      *makerModel = text;
      return true;
    }
  }
  return false;
}

bool CUSBPort::QueryInterfaceValue(uint8_t which, unsigned index, std::string* out, unsigned outBytes,
                                   bool* noMore) {
  if (noMore) *noMore = false;
  const ValueSpec spec = Spec(which);
  if (!spec.name) return false;
  plat::Registry& reg = plat::world().registry();
  const std::string classKey = plat::InterfaceClassKey(plat::kUsbPrintInterfaceGuid);
  if (!reg.KeyExists(plat::Hive::LocalMachine, classKey)) return false;
  std::string name;
  plat::Err e = reg.EnumSubkey(plat::Hive::LocalMachine, classKey, index, &name);
  if (e == plat::Err::NoMoreItems) {
    if (noMore) *noMore = true;
    return false;
  }
  if (e != plat::Err::Ok) return false;
  // Counted in UTF-16 units, since the limit is for a wide-character name, not for its UTF-8
  // bytes.
  if (plat::Utf8ToUtf16(name).size() >= kNameLimit) return false;
  std::string key = classKey + "\\" + name;
  if (*spec.chain) key += std::string("\\") + spec.chain;
  plat::RegValue v;
  if (reg.GetValue(plat::Hive::LocalMachine, key, spec.name, &v) != plat::Err::Ok) return false;
  const unsigned bytes = v.WideSize();
  if (bytes > kValueBufferBytes || bytes > outBytes) return false;
  // DWORDs become signed decimal text: 3 gives "3" and 0xFFFFFFFF gives "-1".
  if (v.type == plat::RegType::Dword) {
    *out = std::to_string(static_cast<int32_t>(v.dword));
  } else if (v.type == plat::RegType::Binary) {
    *out = std::string(v.bytes.begin(), v.bytes.end());
  } else {
    *out = v.str;
  }
  return true;
}

bool CUSBPort::FindPortName(std::string* portName) {
  std::string vid, pid;
  if (!OpenFirstPrinter(&vid, &pid)) return false;
  for (unsigned i = 0;; ++i) {
    bool noMore = false;
    std::string v2, v0;
    bool ok2 = QueryInterfaceValue(2, i, &v2, kValueBufferBytes, &noMore);
    if (noMore) return false;
    if (!ok2) continue;
    if (!QueryInterfaceValue(0, i, &v0, kValueBufferBytes, &noMore)) continue;
    std::string iv, ip;
    // Index i names the same subkey in each query, so the ids tested here and the number read
    // below belong to one interface.
    if (!ParseVidPid(v0, &iv, &ip) || iv != vid || ip != pid) continue;
    std::string number;
    if (!QueryInterfaceValue(4, i, &number, kValueBufferBytes, &noMore)) return false;
    char name[16];
    // Pads to three digits at least: "7" becomes "USB007".
    std::snprintf(name, sizeof name, "USB%03d", std::atoi(number.c_str()));
    *portName = name;
    return true;
  }
}

bool CUSBPort::CloseDevice() {
  // A helper thread is started only while device_ is set, so without a device there is none to
  // join.
  if (!device_) return false;
  // An unanswered request ends by the backend's own time-out; the device stays until then.
  EndRequest();
  device_.reset();
  devicePath_.clear();
  return true;
}

bool CUSBPort::DeviceUriOfPort(std::string_view portName, std::string* uri) {
  if (portName.size() < 4 || !plat::EqualsNoCase(portName.substr(0, 3), "USB")) return false;
  int number = 0;
  for (char c : portName.substr(3)) {
    // The limit is tested before the multiplication, so number stays at or below 99999 and cannot
    // overflow. Leading zeros do not count: "USB007" and "USB7" both mean port 7.
    if (c < '0' || c > '9' || number > 9999) return false;
    number = number * 10 + (c - '0');
  }
  for (const plat::UsbPrinterInterface& p : plat::world().usb().PresentPrinterInterfaces()) {
    if (p.portNumber != number) continue;
    // This object may hold the printer already; otherwise it is opened for the one request.
    std::shared_ptr<plat::Device> dev;
    // OpenFirstPrinter holds its device exclusively, so that handle is shared here instead of
    // opening the path a second time.
    if (device_ && plat::EqualsNoCase(devicePath_, p.devicePath)) {
      if (pending_) {
        plat::MutexLock g(pending_->mu);
        if (!pending_->done) return false;  // it has not answered the last request
      }
      dev = device_;
    } else {
      std::unique_ptr<plat::Device> opened;
      plat::OpenOptions opt;
      if (plat::world().OpenDevice(p.devicePath, opt, &opened) != plat::Err::Ok || !opened) return false;
      dev = std::move(opened);
    }
    std::vector<uint8_t> buf(kDeviceIdBytes);
    uint32_t n = 0;
    // Unlike GetDeviceId, this asks on the calling thread and returns only when the request ends.
    plat::Err e = dev->Request(plat::req::kUsbGet1284Id, nullptr, 0, buf.data(), kDeviceIdBytes, &n);
    dev.reset();
    // Fewer than two bytes would make the unsigned n - 2 below wrap around.
    if (e != plat::Err::Ok || n < 2) return false;
    const std::string id = FromAnsi(std::string_view(reinterpret_cast<const char*>(buf.data()) + 2, n - 2));
    std::string maker, model;
    if (!DeviceIdMakerModel(id, &maker, &model)) return false;
    std::string serial = DeviceIdField(id, "SN:");
    // The serial number comes from the first source that has one: "SN:", then "SERN:", then the
    // interface list.
    if (serial.empty()) serial = DeviceIdField(id, "SERN:");
    if (serial.empty()) serial = p.serial;
    *uri = "usb://" + UriEscape(maker) + "/" + UriEscape(model);
    if (!serial.empty()) *uri += "?serial=" + UriEscape(serial);
    return true;
  }
  return false;
}

}  // namespace installer
