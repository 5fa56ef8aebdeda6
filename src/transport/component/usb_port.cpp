// CUSBPort: a printer on the USB printer class, found through the usbprint service's list
// and the printer interface class keys.
#include <cctype>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/world.h"
#include "transport/component/ports.h"

namespace kp {

namespace {

// Size of the buffer each registry value is read into (bytes, as UTF-16 with its null).
constexpr uint32_t kValueBufferBytes = 520;
// Room the caller gives a looked-up value (261 UTF-16 characters).
constexpr uint32_t kOutBufferBytes = 522;
// Longest interface key name (the name buffer holds 256 characters with its null).
constexpr size_t kMaxSubkeyName = 255;
// A name this long leaves no room for the sub-key chain after it.
constexpr size_t kMaxChainedName = 244;

constexpr uint8_t kVendorSelectChannel = 1;
constexpr uint8_t kVendorResetPrinter = 2;

// The device path of the last USB port opened in this process.
struct LastPathRecord {
  plat::Mutex mu;
  std::u16string path KP_GUARDED_BY(mu);
};
LastPathRecord& LastPath() {
  static LastPathRecord record;
  return record;
}

struct InterfaceValue {
  const char* chain[2];
  const char* name;
};
// For each `which`: the sub-keys below the interface key, and the value name.
constexpr InterfaceValue kInterfaceValues[] = {
    {{nullptr, nullptr}, "DeviceInstance"},
    {{"#", nullptr}, "SymbolicLink"},
    {{"#", "Control"}, "Linked"},
    {{"#", "Device Parameters"}, "Port Description"},
    {{"#", "Device Parameters"}, "Port Number"},
};

// Reads up to four hexadecimal digits after `tag` in the upper-cased name. False when
// the tag is missing, starts the name, or no digit follows.
bool ReadIdAfter(const std::string& upper, const char* tag, uint16_t* value) {
  size_t pos = upper.find(tag);
  if (pos == std::string::npos || pos == 0) return false;
  pos += 4;
  uint32_t v = 0;
  int digits = 0;
  while (digits < 4 && pos < upper.size() && std::isxdigit(static_cast<unsigned char>(upper[pos]))) {
    char c = upper[pos++];
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
    ++digits;
  }
  if (digits == 0) return false;
  *value = static_cast<uint16_t>(v);
  return true;
}

// A registry value as the component sees it: DWORDs as decimal text, strings as they are.
bool ValueText(const plat::RegValue& v, std::u16string* out) {
  if (v.WideSize() > kValueBufferBytes || v.WideSize() > kOutBufferBytes) return false;
  switch (v.type) {
    case plat::RegType::Dword: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(v.dword));
      *out = plat::Utf8ToUtf16(buf);
      return true;
    }
    case plat::RegType::Sz:
    case plat::RegType::ExpandSz:
    case plat::RegType::MultiSz:
      *out = plat::Utf8ToUtf16(v.str);
      return true;
    case plat::RegType::Binary: {
      out->clear();
      for (size_t i = 0; i + 1 < v.bytes.size(); i += 2)
        out->push_back(static_cast<char16_t>(v.bytes[i] | (v.bytes[i + 1] << 8)));
      return true;
    }
  }
  return false;
}

}  // namespace

CUSBPort::CUSBPort() : CBPort(kPortUsb) {}
CUSBPort::~CUSBPort() = default;

std::u16string CUSBPort::LastUsbPath() {
  LastPathRecord& r = LastPath();
  plat::MutexLock g(r.mu);
  return r.path;
}

void CUSBPort::SetLastUsbPath(const std::u16string& path) {
  LastPathRecord& r = LastPath();
  plat::MutexLock g(r.mu);
  r.path = path;
}

bool CUSBPort::Open(const PortSettings* settings, unsigned options) {
  if (IsOpen() && !Close()) return false;
  // Whatever fails below, the port no longer stands for its old path.
  devicePath_.clear();
  ApplySettings(settings);

  const unsigned index = portNumber_ ? portNumber_ - 1u : 0u;
  plat::Registry& reg = plat::world().registry();
  plat::RegValue count, instance;
  // The list's count must be there, although the index is not checked against it.
  if (reg.GetValue(plat::Hive::LocalMachine, plat::kUsbPrintEnumKey, "Count", &count) != plat::Err::Ok)
    return false;
  if (reg.GetValue(plat::Hive::LocalMachine, plat::kUsbPrintEnumKey, std::to_string(index),
                   &instance) != plat::Err::Ok)
    return false;
  if ((instance.type != plat::RegType::Sz && instance.type != plat::RegType::ExpandSz) ||
      instance.WideSize() > kValueBufferBytes)
    return false;

  std::u16string path = plat::Utf8ToUtf16(
      plat::UsbDevicePathFromInstanceId(instance.str, plat::kUsbPrintInterfaceGuid));
  if (path.size() > kMaxPathChars || !OpenDevice(path, options)) return false;
  SetKind(kPortUsb);
  devicePath_ = path;
  SetLastUsbPath(path);
  return true;
}

bool CUSBPort::Reconnect(bool useLastPath) {
  if (!IsOpen()) return false;
  Close();
  ResetBuffers(0);

  // The printer needs time to come back (for example after switching to download mode).
  plat::Sleep(3000);
  if (!devicePath_.empty() && !useLastPath && OpenDevice(devicePath_, 0)) return true;

  std::u16string last = LastUsbPath();
  if (!last.empty() && OpenDevice(last, 0)) {
    SetKind(kPortUsb);
    devicePath_ = last;
    return true;
  }

  // In download mode the printer may enumerate without its serial number; the class
  // driver then names the instance "USB_Printer".
  size_t first = last.find(u'#');
  size_t second = first == std::u16string::npos ? first : last.find(u'#', first + 1);
  size_t third = second == std::u16string::npos ? second : last.find(u'#', second + 1);
  if (third != std::u16string::npos) {
    last = last.substr(0, second + 1) + u"USB_Printer" + last.substr(third);
    SetLastUsbPath(last);
    if (last.size() <= kMaxPathChars && OpenDevice(last, 0)) {
      SetKind(kPortUsb);
      devicePath_ = last;
      return true;
    }
  }
  devicePath_.clear();
  return false;
}

bool CUSBPort::SetChannel(uint8_t channel) {
  const uint8_t in[3] = {kVendorSelectChannel, 0, channel};
  if (!DeviceRequest(plat::req::kUsbVendorSetCommand, in, sizeof in, nullptr, nullptr)) return false;
  channel_ = channel;
  return true;
}

bool CUSBPort::GetDeviceId(void* buffer, unsigned* length) {
  if (!device() || !length) return false;
  uint32_t returned = 0;
  plat::Err e = device()->Request(plat::req::kUsbGet1284Id, nullptr, 0, buffer, *length, &returned);
  *length = returned;
  return e == plat::Err::Ok;
}

bool CUSBPort::GetPortStatus(uint8_t* status, unsigned* length) {
  if (!device() || !length) return false;
  uint32_t returned = 0;
  plat::Err e = device()->Request(plat::req::kUsbGetLptStatus, nullptr, 0, status, *length, &returned);
  *length = returned;
  return e == plat::Err::Ok;
}

bool CUSBPort::ResetPrinter() {
  const uint8_t in[3] = {kVendorResetPrinter, 0, 0};
  return DeviceRequest(plat::req::kUsbVendorSetCommand, in, sizeof in, nullptr, nullptr);
}

void CUSBPort::SetIdFilter(uint16_t pid, uint16_t vid) {
  if (pid == pidFilter_ && vid == vidFilter_) return;
  pidFilter_ = pid;
  vidFilter_ = vid;
  // The old path may belong to another model.
  devicePath_.clear();
}

void CUSBPort::GetIdFilter(uint16_t* pid, uint16_t* vid) const {
  if (pid) *pid = pidFilter_;
  if (vid) *vid = vidFilter_;
}

bool CUSBPort::PassesFilter(const std::string& name) const {
  if (pidFilter_ == 0 || vidFilter_ == 0) return true;
  const std::string upper = plat::AsciiUpper(name);
  uint16_t vid = 0, pid = 0;
  if (!ReadIdAfter(upper, "VID_", &vid) || !ReadIdAfter(upper, "PID_", &pid)) return false;
  return pid == pidFilter_ && vid == vidFilter_;
}

bool CUSBPort::QueryInterfaceValue(uint8_t which, uint16_t index, std::u16string* out,
                                   bool* noMore) {
  bool more = false;
  bool* nm = noMore ? noMore : &more;
  plat::Registry& reg = plat::world().registry();
  const std::string classKey = plat::InterfaceClassKey(plat::kUsbPrintInterfaceGuid);
  if (!reg.KeyExists(plat::Hive::LocalMachine, classKey)) {
    *nm = true;
    return false;
  }
  *nm = false;
  if (which >= std::size(kInterfaceValues)) return false;

  std::string name;
  plat::Err e = reg.EnumSubkey(plat::Hive::LocalMachine, classKey, index, &name);
  if (e == plat::Err::NoMoreItems) {
    *nm = true;
    return false;
  }
  if (e != plat::Err::Ok || name.size() > kMaxSubkeyName) return false;
  if (!PassesFilter(name)) return false;
  if (name.size() >= kMaxChainedName) return false;

  std::string key = classKey + "\\" + name;
  for (const char* link : kInterfaceValues[which].chain) {
    if (!link) break;
    key += "\\";
    key += link;
    if (!reg.KeyExists(plat::Hive::LocalMachine, key)) return false;
  }
  plat::RegValue v;
  if (reg.GetValue(plat::Hive::LocalMachine, key, kInterfaceValues[which].name, &v) != plat::Err::Ok)
    return false;
  std::u16string text;
  if (!ValueText(v, &text)) return false;
  if (out) *out = std::move(text);
  return true;
}

bool CUSBPort::IsConnected() {
  if (!IsOpen()) return false;
  // Some interface that passes the filter is linked (the value itself is not looked at).
  for (uint32_t index = 0; index <= 0xFFFF; ++index) {
    std::u16string scratch;
    bool noMore = false;
    if (QueryInterfaceValue(2, static_cast<uint16_t>(index), &scratch, &noMore)) return true;
    if (noMore) return false;
  }
  return false;
}

}  // namespace kp
