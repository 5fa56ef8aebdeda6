/*
 * Lets PAPPL list, open, read, write and query printers through the platform layer. Opening parses
 * the URI and attaches a heap record to the PAPPL device; the other callbacks fetch that record,
 * and closing frees it. The three schemes share these callbacks and differ only in how they list.
 * Listing opens each candidate for a moment, reads its device ID where the port can give one, and
 * closes it again. The status functions turn raw port bits into PAPPL's printer reasons and touch
 * no device.
 */
#include "apps/printer-app/devices.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "apps/printer-app/device_uri.h"
#include "apps/printer-app/models.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/world.h"

namespace printerapp {

namespace {

// What a PAPPL device carries between DevOpen and DevClose. PAPPL keeps just the raw pointer, so
// DevClose has to delete it.
struct Open {
  DeviceUri uri;
  std::unique_ptr<plat::Device> dev;
};

Open* Of(pappl_device_t* device) { return static_cast<Open*>(papplDeviceGetData(device)); }

// Returns the ID text without its length bytes, or an empty string when the device gives none;
// callers treat empty as "unknown", not as an error.
std::string ReadDeviceId(plat::Device& dev) {
  uint8_t buf[1024];
  uint32_t n = 0;
  const uint32_t code = dev.Kind() == plat::DeviceKind::Usb ? plat::req::kUsbGet1284Id : plat::req::kParQueryDeviceId;
  // MoreData is accepted too: an ID longer than the buffer is used as far as it fits. At least two
  // bytes are needed, since the length is read from them.
  const plat::Err e = dev.Request(code, nullptr, 0, buf, sizeof buf, &n);
  if ((e != plat::Err::Ok && e != plat::Err::MoreData) || n < 2) return {};
  // A 1284 device ID starts with its length (two bytes, big-endian, counting themselves).
  size_t len = static_cast<size_t>(buf[0]) << 8 | buf[1];
  // A length that can't be true gives way to the count received. With 0x00 0x20 the length is 32
  // and the text 30 bytes; if only 20 bytes came, 18 are used.
  if (len < 2 || len > n) len = n;
  std::string id(reinterpret_cast<const char*>(buf + 2), len - 2);
  while (!id.empty() && (id.back() == '\0' || id.back() == '\n')) id.pop_back();
  return id;
}

std::string Friendly(const std::string& id) {
  const std::string mfg = DeviceIdMaker(id), mdl = DeviceIdModel(id);
  if (mfg.empty() && mdl.empty()) return "Unknown printer";
  return mfg.empty() ? mdl : mfg + " " + mdl;
}

// The words that follow "Unable to ..." in PAPPL's device errors; codes without a text of their
// own show the platform's name for them.
const char* ErrText(plat::Err e) {
  switch (e) {
    case plat::Err::AccessDenied:
    case plat::Err::Busy: return "the port is in use by another program or not open to this user";
    case plat::Err::FileNotFound: return "no such port on this computer (devices.conf names other device nodes)";
    case plat::Err::NotConnected: return "the printer is not connected";
    case plat::Err::GenFailure: return "the printer went away (cable pulled or printer off)";
    default: return plat::ErrName(e);
  }
}

// Tries the present interfaces with the URI's serial number until one opens and fits the model.
// `last` starts as NotConnected, which is the answer when no serial number matches; otherwise the
// last failure is reported.
plat::Err OpenUsb(const DeviceUri& uri, std::unique_ptr<plat::Device>* out) {
  plat::Err last = plat::Err::NotConnected;
  for (const plat::UsbPrinterInterface& itf : plat::world().usb().PresentPrinterInterfaces()) {
    if (itf.serial != uri.serial) continue;
    std::unique_ptr<plat::Device> dev;
    last = plat::world().OpenDevice(itf.devicePath, {}, &dev);
    if (last != plat::Err::Ok) continue;
    // The same serial number on another model is another printer.
    const std::string id = ReadDeviceId(*dev);
    // An empty ID doesn't count against the printer: it is then taken by its serial number alone.
    if (!id.empty() && DeviceIdModel(id) != uri.model) {
      last = plat::Err::NotConnected;
      continue;
    }
    *out = std::move(dev);
    return plat::Err::Ok;
  }
  return last;
}

bool DevOpen(pappl_device_t* device, const char* device_uri, const char* name) {
  (void)name;
  // Held by a unique_ptr until the end, so each early return below also closes a device that was
  // already opened.
  auto open = std::make_unique<Open>();
  if (!ParseDeviceUri(device_uri ? device_uri : "", &open->uri)) {
    papplDeviceError(device, "Not a device URI of this application: '%s'.", device_uri ? device_uri : "");
    return false;
  }
  plat::Err e;
  if (open->uri.kind == DeviceUri::Kind::Usb) {
    e = OpenUsb(open->uri, &open->dev);
  } else {
    e = plat::world().OpenDevice(PortDeviceName(open->uri), {}, &open->dev);
  }
  if (e != plat::Err::Ok) {
    papplDeviceError(device, "Unable to open %s: %s.", device_uri, ErrText(e));
    return false;
  }
  if (open->uri.kind == DeviceUri::Kind::Com) {
    plat::CommConfig cfg;
    // The current configuration is read first and only the line settings are changed in it. If it
    // can't be read, the port is used as it stands; if the new one can't be set, the open fails,
    // since a wrong speed would garble the print.
    if (open->dev->GetCommConfig(&cfg) == plat::Err::Ok) {
      plat::PrinterLine line;
      line.baud = open->uri.baud;
      plat::SetPrinterLine(&cfg.dcb, line);
      e = open->dev->SetCommConfig(cfg);
      if (e != plat::Err::Ok) {
        papplDeviceError(device, "Unable to set %s to %u baud: %s.", device_uri, open->uri.baud, ErrText(e));
        return false;
      }
    }
  }
  // From here the record belongs to the PAPPL device, so nothing after this may fail.
  papplDeviceSetData(device, open.release());
  return true;
}

void DevClose(pappl_device_t* device) {
  Open* open = Of(device);
  if (!open) return;
  // What was written leaves the host before the port closes (a close may drop it).
  if (open->dev) open->dev->Flush(30000);
  delete open;
  // Cleared so that Of() gives null afterwards and not a pointer to freed memory.
  papplDeviceSetData(device, nullptr);
}

ssize_t DevRead(pappl_device_t* device, void* buffer, size_t bytes) {
  Open* open = Of(device);
  if (!open || !open->dev) return -1;
  uint32_t n = 0;
  // The cap of 1 MiB also keeps the size within 32 bits. A timeout is no error here: it returns 0
  // bytes, other failures -1.
  const plat::Err e = open->dev->Read(buffer, static_cast<uint32_t>(std::min<size_t>(bytes, 1u << 20)), &n, 1000);
  if (e == plat::Err::Ok) return static_cast<ssize_t>(n);
  if (e == plat::Err::Timeout) return 0;
  return -1;
}

// Returns the full count or -1, never a part: the loop goes on until `left` is 0.
ssize_t DevWrite(pappl_device_t* device, const void* buffer, size_t bytes) {
  Open* open = Of(device);
  if (!open || !open->dev) return -1;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  size_t left = bytes;
  while (left) {
    uint32_t n = 0;
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(left, 1u << 20));
    // A printer that is offline or out of paper holds the bytes: wait for it, but a
    // printer that went away ends the write.
    const plat::Err e = open->dev->Write(p, chunk, &n, 5000);
    // Counted before the error is looked at, because a write that timed out may have sent part of
    // its chunk. If 300 of 1000 bytes went out, the next round starts at byte 300 with 700 left;
    // without this they would print twice.
    p += n;
    left -= n;
    if (e == plat::Err::Ok || e == plat::Err::Timeout) continue;
    papplDeviceError(device, "Unable to write to the printer: %s.", ErrText(e));
    return -1;
  }
  return static_cast<ssize_t>(bytes);
}

pappl_preason_t DevStatus(pappl_device_t* device) {
  Open* open = Of(device);
  if (!open || !open->dev) return PAPPL_PREASON_OFFLINE;
  uint8_t b = 0;
  uint32_t n = 0;
  // Chosen by the kind of the opened device, not by the URI's scheme, so an LPT port that is
  // backed by a file is asked in the same way as a parallel port.
  switch (open->dev->Kind()) {
    case plat::DeviceKind::Usb:
      if (open->dev->Request(plat::req::kUsbGetLptStatus, nullptr, 0, &b, 1, &n) != plat::Err::Ok || n < 1)
        return PAPPL_PREASON_OFFLINE;
      return UsbStatusReasons(b);
    case plat::DeviceKind::Parallel:
    case plat::DeviceKind::LptFile: {
      const plat::Err e = open->dev->Request(plat::req::kParQueryInformation, nullptr, 0, &b, 1, &n);
      // NotConnected passes along with its status byte, which ParallelStatusReasons then judges;
      // other errors mean offline.
      if (!plat::OkOrNotConnected(e) || n < 1) return PAPPL_PREASON_OFFLINE;
      return ParallelStatusReasons(b);
    }
    case plat::DeviceKind::Serial: {
      uint32_t bits = 0;
      if (open->dev->GetModemStatus(&bits) != plat::Err::Ok) return PAPPL_PREASON_OFFLINE;
      return SerialStatusReasons(bits);
    }
  }
  return PAPPL_PREASON_NONE;
}

char* DevId(pappl_device_t* device, char* buffer, size_t bufsize) {
  Open* open = Of(device);
  if (!open || !open->dev || !bufsize) return nullptr;
  const std::string id = ReadDeviceId(*open->dev);
  if (id.empty()) return nullptr;
  // A longer ID is cut to the buffer and still ends in a zero byte.
  std::snprintf(buffer, bufsize, "%s", id.c_str());
  return buffer;
}

// Declared ahead because the list callbacks need them, while their definitions further down build
// on NewUsbPrinters.
std::vector<FoundDevice> ListPorts(DeviceUri::Kind kind);
std::vector<FoundDevice> ListOf(DeviceUri::Kind kind);

// The callback ends the search by returning true, and that is passed on; false means the list ran
// out.
bool ListScheme(DeviceUri::Kind kind, pappl_device_cb_t cb, void* data) {
  for (const FoundDevice& f : ListOf(kind))
    if (cb(f.info.c_str(), f.uri.c_str(), f.deviceId.c_str(), data)) return true;
  return false;
}

// PAPPL's list callback has no room for the kind, hence one small function per scheme. The error
// callback goes unused: a port that can't be opened is just not listed.
bool ListUsb(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t, void*) { return ListScheme(DeviceUri::Kind::Usb, cb, data); }
bool ListLpt(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t, void*) { return ListScheme(DeviceUri::Kind::Lpt, cb, data); }
bool ListCom(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t, void*) { return ListScheme(DeviceUri::Kind::Com, cb, data); }

}  // namespace

// The select and not-error bits are good news when set, the paper bit is bad news. Selected with
// paper but without not-error gives OTHER; with the paper out as well it gives MEDIA_EMPTY alone,
// as that already names the cause. An unselected printer is OFFLINE, with MEDIA_EMPTY added if its
// paper bit is set.
pappl_preason_t UsbStatusReasons(uint8_t s) {
  pappl_preason_t r = PAPPL_PREASON_NONE;
  if (s & plat::kUsbStatusPaperEmpty) r |= PAPPL_PREASON_MEDIA_EMPTY;
  if (!(s & plat::kUsbStatusSelect)) r |= PAPPL_PREASON_OFFLINE;
  else if (!(s & plat::kUsbStatusNotError) && !(s & plat::kUsbStatusPaperEmpty)) r |= PAPPL_PREASON_OTHER;
  return r;
}

pappl_preason_t ParallelStatusReasons(uint8_t s) {
  pappl_preason_t r = PAPPL_PREASON_NONE;
  // With the printer off or unplugged the paper bit is not looked at, so no false "out of paper"
  // is added.
  if (s & (plat::kParStatusPowerOff | plat::kParStatusNotConnected)) return PAPPL_PREASON_OFFLINE;
  if (s & plat::kParStatusPaperEmpty) r |= PAPPL_PREASON_MEDIA_EMPTY;
  if ((s & plat::kParStatusOffline) || !(s & plat::kParStatusSelected)) r |= PAPPL_PREASON_OFFLINE;
  return r;
}

pappl_preason_t SerialStatusReasons(uint32_t bits) {
  // DSR is the printer being there and ready; without it the printer is off, offline or
  // its cable is out.
  return (bits & plat::kModemDsrOn) ? PAPPL_PREASON_NONE : PAPPL_PREASON_OFFLINE;
}

std::vector<FoundDevice> NewUsbPrinters(const std::vector<std::string>& known) {
  std::vector<FoundDevice> found;
  for (const plat::UsbPrinterInterface& itf : plat::world().usb().PresentPrinterInterfaces()) {
    bool seen = false;
    for (const std::string& k : known) seen = seen || k == itf.serial;
    // Must come before OpenDevice: a known printer may be in the middle of a job and is not to be
    // opened.
    if (seen) continue;
    std::unique_ptr<plat::Device> dev;
    if (plat::world().OpenDevice(itf.devicePath, {}, &dev) != plat::Err::Ok) continue;
    const std::string id = ReadDeviceId(*dev);
    dev.reset();
    // Only the family: other printers have PAPPL's and CUPS's own drivers.
    if (!ModelByDeviceId(id)) continue;
    DeviceUri u;
    u.kind = DeviceUri::Kind::Usb;
    u.make = DeviceIdMaker(id);
    // Taken from the device ID, which is also what OpenUsb compares the URI's model with.
    u.model = DeviceIdModel(id);
    u.serial = itf.serial;
    found.push_back({Friendly(id) + " (USB " + itf.serial + ")", FormatDeviceUri(u), id});
  }
  return found;
}

namespace {

std::vector<FoundDevice> ListPorts(DeviceUri::Kind kind) {
  std::vector<FoundDevice> found;
  const bool lpt = kind == DeviceUri::Kind::Lpt;
  // Probes LPT1 to LPT3 or COM1 to COM4. Ports with higher numbers are not listed, but a URI typed
  // by hand can name them, up to LPT9 and COM99. A port that is missing or in use fails to open
  // and is skipped.
  for (int n = 1; n <= (lpt ? 3 : 4); ++n) {
    DeviceUri u;
    u.kind = kind;
    u.port = n;
    std::unique_ptr<plat::Device> dev;
    if (plat::world().OpenDevice(PortDeviceName(u), {}, &dev) != plat::Err::Ok) continue;
    if (lpt) {
      const std::string id = ReadDeviceId(*dev);
      found.push_back({(id.empty() ? std::string("Printer") : Friendly(id)) + " (LPT" + std::to_string(n) + ")",
                       FormatDeviceUri(u), id});
    } else {
      // A serial printer does not say who it is: listed without a device ID, added by hand.
      found.push_back({"Serial port COM" + std::to_string(n) + " at 9600 baud", FormatDeviceUri(u), ""});
    }
  }
  return found;
}

}  // namespace

namespace {
std::vector<FoundDevice> ListOf(DeviceUri::Kind kind) {
  return kind == DeviceUri::Kind::Usb ? NewUsbPrinters({}) : ListPorts(kind);
}
}  // namespace

// USB printers come first, then the parallel and the serial ports. With nothing marked as known,
// each USB printer present is opened to read its ID.
std::vector<FoundDevice> ListDevices() {
  std::vector<FoundDevice> found = NewUsbPrinters({});
  for (DeviceUri::Kind k : {DeviceUri::Kind::Lpt, DeviceUri::Kind::Com})
    for (FoundDevice& f : ListPorts(k)) found.push_back(std::move(f));
  return found;
}

void RegisterDeviceSchemes() {
  static std::once_flag once;
  // Later calls do nothing, so a scheme is not registered twice.
  std::call_once(once, [] {
    papplDeviceAddScheme("norvik-usb", PAPPL_DEVTYPE_CUSTOM_LOCAL, ListUsb, DevOpen, DevClose, DevRead, DevWrite,
                         DevStatus, DevId);
    papplDeviceAddScheme("norvik-lpt", PAPPL_DEVTYPE_CUSTOM_LOCAL, ListLpt, DevOpen, DevClose, DevRead, DevWrite,
                         DevStatus, DevId);
    papplDeviceAddScheme("norvik-com", PAPPL_DEVTYPE_CUSTOM_LOCAL, ListCom, DevOpen, DevClose, DevRead, DevWrite,
                         DevStatus, DevId);
  });
}

}  // namespace printerapp
