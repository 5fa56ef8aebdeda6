/*
 * Turns a port kind and number into the device node to open, from computed defaults and the user's
 * overrides. CurrentDeviceTable starts with an empty table, LoadDeviceTable reads the file into
 * memory, and ParseDeviceTable stores an entry for each usable line. The maps hold overrides
 * alone; NodeFor works out the default when a number has no entry, so an empty table is already a
 * complete one.
 */
#include "platform/linux/device_table.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "platform/linux/linux_world.h"
#include "platform/text.h"

namespace plat::linux_world {

namespace {

// The result is a view into the caller's text, so that text must outlive it. A '\r' left by CRLF
// line ends goes with the other white space.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "com3" -> Serial 3; "lpt2" -> Parallel 2; "lpt1-file" -> LptFile 1. Port numbers 1..255,
// as the device names allow.
bool ParseKey(std::string_view key, DeviceKind* kind, int* n) {
  std::string k = AsciiLower(key);
  // Points into k, so it must not outlive this function.
  std::string_view rest;
  if (k.rfind("com", 0) == 0) {
    *kind = DeviceKind::Serial;
    rest = std::string_view(k).substr(3);
  } else if (k.rfind("lpt", 0) == 0) {
    rest = std::string_view(k).substr(3);
    constexpr std::string_view kFile = "-file";
    // The strict > demands something before the suffix: "lpt1-file" leaves "1", while "lpt-file"
    // keeps "-file" and fails the length check below.
    if (rest.size() > kFile.size() && rest.substr(rest.size() - kFile.size()) == kFile) {
      *kind = DeviceKind::LptFile;
      rest.remove_suffix(kFile.size());
    } else {
      *kind = DeviceKind::Parallel;
    }
  } else {
    return false;
  }
  // Three digits at most keep v within 999, so it cannot overflow. Leading zeros pass: "com007" is
  // port 7.
  if (rest.empty() || rest.size() > 3) return false;
  int v = 0;
  for (char c : rest) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 255) return false;
  *n = v;
  return true;
}

}  // namespace

std::string DeviceTable::NodeFor(DeviceKind kind, int n) const {
  if (n < 1) return {};
  const std::map<int, std::string>* m = nullptr;
  std::string def;
  switch (kind) {
    case DeviceKind::Serial: m = &serial; def = "/dev/ttyS" + std::to_string(n - 1); break;
    case DeviceKind::Parallel: m = &parallel; def = "/dev/parport" + std::to_string(n - 1); break;
    case DeviceKind::LptFile: m = &lptFile; def = "/dev/lp" + std::to_string(n - 1); break;
    // Leaves before m is used; it is still null for this kind.
    case DeviceKind::Usb: return {};
  }
  auto it = m->find(n);
  return it != m->end() ? it->second : def;
}

void ParseDeviceTable(std::string_view text, DeviceTable* table, std::vector<std::string>* problems) {
  auto problem = [&](int line, const std::string& what) {
    if (problems) problems->push_back("devices.conf line " + std::to_string(line) + ": " + what);
  };
  int lineNo = 0;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Without a final newline eol is npos, and eol + 1 would wrap to 0 and parse the same text for
    // ever.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    ++lineNo;
    // The cut comes before the split at '=', so a node path cannot contain '#'.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      problem(lineNo, "expected <port> = <device node>");
      continue;
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    DeviceKind kind;
    int n = 0;
    if (!ParseKey(key, &kind, &n)) {
      problem(lineNo, "unknown port name \"" + std::string(key) + "\"");
      continue;
    }
    // An absolute path with no control characters; relative paths would depend on the
    // working folder of whichever program opens the port.
    bool clean = !value.empty() && value.front() == '/';
    for (char c : value) clean = clean && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
    if (!clean) {
      problem(lineNo, "the device node must be an absolute path");
      continue;
    }
    std::map<int, std::string>& m = kind == DeviceKind::Serial     ? table->serial
                                     : kind == DeviceKind::Parallel ? table->parallel
                                                                    : table->lptFile;
    // A later line for the same port wins; "com1" and "com01" share entry 1.
    m[n] = std::string(value);
  }
}

Err LoadDeviceTable(const std::string& path, DeviceTable* table, std::vector<std::string>* problems) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errno == ENOENT ? Err::Ok : Err::AccessDenied;
  std::string text;
  char buf[4096];
  size_t k;
  // A settings file, not a dump: anything beyond 1 MiB is not ours.
  while ((k = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, k);
  std::fclose(f);
  ParseDeviceTable(text, table, problems);
  return Err::Ok;
}

std::string UserDeviceTablePath() { return UserConfigPath() + "/devices.conf"; }

DeviceTable CurrentDeviceTable() {
  DeviceTable t;
  // The result is dropped on purpose of the fallback: a file that cannot be opened leaves the
  // defaults in force.
  LoadDeviceTable(UserDeviceTablePath(), &t, nullptr);
  return t;
}

}  // namespace plat::linux_world
