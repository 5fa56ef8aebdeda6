/*
 * Turns device URIs into DeviceUri values and back, and derives from them the names under which
 * ports are opened. Parsing picks the kind by the scheme, cuts off the query and then holds each
 * part to the strict form of that kind. The result is built in a local value and handed over at
 * the end, so a refused URI leaves the caller's struct as it was.
 */
#include "apps/printer-app/device_uri.h"

#include <cctype>

namespace printerapp {

namespace {

// The speeds a COM URI may name; a number outside this list makes the whole URI invalid.
constexpr uint32_t kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '+';
}

// Decodes %XX; only name characters may result.
bool Decode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      // Two digits must follow the '%'. In "%4" i is 0 and the size 2, so 0 + 2 >= 2 refuses it
      // before in[2] is read.
      if (i + 2 >= in.size()) return false;
      const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, so an escape can't bring in what is refused in plain form: "%2D"
    // gives 2 * 16 + 13 = 45, a '-', and passes, while "%2F" gives a slash and fails.
    if (!NameChar(c)) return false;
    out->push_back(c);
  }
  return !out->empty() && out->size() <= 64;
}

// Takes the prefix in either case, then one or two digits from 1 to `max`. `prefix` itself must be
// upper case, since only `s` is converted. With "LPT" and 9, "lpt1" gives 1, while "LPT0" and
// "LPT10" fail; `n` is written on success alone.
bool PortNumber(std::string_view s, std::string_view prefix, int max, int* n) {
  if (s.size() < prefix.size() + 1 || s.size() > prefix.size() + 2) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  int v = 0;
  for (size_t i = prefix.size(); i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  if (v < 1 || v > max) return false;
  *n = v;
  return true;
}

}  // namespace

bool ParseDeviceUri(std::string_view uri, DeviceUri* out) {
  DeviceUri d;
  std::string_view rest;
  if (uri.substr(0, 13) == "norvik-usb://") {
    d.kind = DeviceUri::Kind::Usb;
    rest = uri.substr(13);
  } else if (uri.substr(0, 13) == "norvik-lpt://") {
    d.kind = DeviceUri::Kind::Lpt;
    rest = uri.substr(13);
  } else if (uri.substr(0, 13) == "norvik-com://") {
    d.kind = DeviceUri::Kind::Com;
    rest = uri.substr(13);
  } else {
    return false;
  }
  std::string_view query;
  // A '?' with nothing after it leaves the query empty, the same as no '?' at all.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  switch (d.kind) {
    case DeviceUri::Kind::Usb: {
      const size_t slash = rest.find('/');
      if (slash == std::string_view::npos) return false;
      if (!Decode(rest.substr(0, slash), &d.make) || !Decode(rest.substr(slash + 1), &d.model)) return false;
      if (query.substr(0, 7) != "serial=" || !Decode(query.substr(7), &d.serial)) return false;
      break;
    }
    case DeviceUri::Kind::Lpt:
      if (!query.empty() || !PortNumber(rest, "LPT", 9, &d.port)) return false;
      break;
    case DeviceUri::Kind::Com: {
      if (!PortNumber(rest, "COM", 99, &d.port)) return false;
      if (!query.empty()) {
        // Eleven characters are "baud=" and six digits, just enough for "baud=115200", so the sum
        // below can't overflow 32 bits. "baud=" alone gives 0, which is not in the list. Without a
        // query the default of 9600 stays.
        if (query.substr(0, 5) != "baud=" || query.size() > 11) return false;
        uint32_t b = 0;
        for (char c : query.substr(5)) {
          if (!std::isdigit(static_cast<unsigned char>(c))) return false;
          b = b * 10 + static_cast<uint32_t>(c - '0');
        }
        bool known = false;
        for (uint32_t k : kBauds) known = known || k == b;
        if (!known) return false;
        d.baud = b;
      }
      break;
    }
  }
  *out = std::move(d);
  return true;
}

// Bytes outside the name characters become %XX, high half first: a space, 0x20, is written "%20".
// A COM URI gets its speed spelled out even when it is the default.
std::string FormatDeviceUri(const DeviceUri& d) {
  auto enc = [](const std::string& s) {
    std::string r;
    for (char c : s) {
      if (NameChar(c)) {
        r.push_back(c);
      } else {
        static const char* kHex = "0123456789ABCDEF";
        r.push_back('%');
        r.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 15]);
        r.push_back(kHex[static_cast<unsigned char>(c) & 15]);
      }
    }
    return r;
  };
  switch (d.kind) {
    case DeviceUri::Kind::Usb:
      return "norvik-usb://" + enc(d.make) + "/" + enc(d.model) + "?serial=" + enc(d.serial);
    case DeviceUri::Kind::Lpt:
      return "norvik-lpt://LPT" + std::to_string(d.port);
    case DeviceUri::Kind::Com:
      return "norvik-com://COM" + std::to_string(d.port) + "?baud=" + std::to_string(d.baud);
  }
  return {};
}

// LPT names end in a colon, COM names don't. A USB URI gives an empty string, because USB printers
// are found by serial number and opened by their interface's path.
std::string PortDeviceName(const DeviceUri& d) {
  if (d.kind == DeviceUri::Kind::Lpt) return "LPT" + std::to_string(d.port) + ":";
  if (d.kind == DeviceUri::Kind::Com) return "COM" + std::to_string(d.port);
  return {};
}

}  // namespace printerapp
