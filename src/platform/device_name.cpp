#include <cctype>

#include "platform/device.h"
#include "platform/text.h"

namespace plat {

namespace {

// Reads a decimal port number 1..255 that makes up the whole of `s`.
bool PortNumber(std::string_view s, int* n) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 255) return false;
  *n = v;
  return true;
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

Err ParseDeviceName(std::string_view name, DeviceName* out) {
  DeviceName d;
  std::string_view s = name;
  bool prefixed = false;
  if (StartsNoCase(s, "\\\\?\\") || StartsNoCase(s, "\\\\.\\")) {
    s.remove_prefix(4);
    prefixed = true;
  }
  if (StartsNoCase(s, "USB#")) {
    if (!prefixed) return Err::InvalidParameter;
    // \\?\USB#VID_xxxx&PID_xxxx#serial#{guid}: at least the three separators.
    size_t hashes = 0;
    for (char c : s) hashes += (c == '#');
    if (hashes < 3) return Err::InvalidParameter;
    d.kind = DeviceKind::Usb;
    d.usbPath = std::string(name);
    *out = d;
    return Err::Ok;
  }
  bool colon = !s.empty() && s.back() == ':';
  if (colon) s.remove_suffix(1);
  if (StartsNoCase(s, "COM")) {
    if (!PortNumber(s.substr(3), &d.number)) return Err::InvalidParameter;
    d.kind = DeviceKind::Serial;
  } else if (StartsNoCase(s, "LPT")) {
    if (!PortNumber(s.substr(3), &d.number)) return Err::InvalidParameter;
    // "LPTn:" and "\\.\LPTn" reach the parallel class driver; a bare "lptn" is the
    // line-printer device opened as a plain file.
    d.kind = (colon || prefixed) ? DeviceKind::Parallel : DeviceKind::LptFile;
  } else {
    return Err::InvalidParameter;
  }
  *out = d;
  return Err::Ok;
}

}  // namespace plat
