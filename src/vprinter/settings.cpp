/*
 * Keeps a printer's settings as text values checked against a table of definitions, and moves them
 * to and from a configuration text, numbered slots and the serial line's binary codes. The
 * constructor builds the definitions and gives each setting its default. Later changes to values
 * go through Apply, which checks the whole set with Validate before it stores anything; resetting
 * to defaults and loading a slot use the same path. Text from a file takes two calls:
 * ParseConfText collects the changes, then the caller hands them to Apply. The password is held
 * apart from the settings, as a salted SHA-256 hash.
 */
#include "vprinter/settings.h"

#include <array>
#include <cstdio>
#include <random>
#include <sstream>

#include "platform/device.h"

namespace vprinter {

namespace {

// Builds a setting whose value must equal one of the choices exactly, including case. The default
// is not checked against the choices here. With restart set, a change of the value makes Apply
// report that a restart is needed.
SettingDef Choice(std::string name, std::string label, std::string page, std::vector<std::string> choices,
                  std::string def, bool restart = false) {
  SettingDef d;
  d.name = std::move(name);
  d.label = std::move(label);
  d.page = std::move(page);
  d.kind = SettingKind::Choice;
  d.choices = std::move(choices);
  d.def = std::move(def);
  d.restart = restart;
  return d;
}

// Both limits are inclusive. The default is turned into text because every value is stored as a
// string, whatever its kind.
SettingDef Number(std::string name, std::string label, std::string page, int min, int max, int def) {
  SettingDef d;
  d.name = std::move(name);
  d.label = std::move(label);
  d.page = std::move(page);
  d.kind = SettingKind::Number;
  d.min = min;
  d.max = max;
  d.def = std::to_string(def);
  return d;
}

// maxLen counts bytes, so a character stored in several bytes uses up several of them.
SettingDef Text(std::string name, std::string label, std::string page, size_t maxLen, std::string def) {
  SettingDef d;
  d.name = std::move(name);
  d.label = std::move(label);
  d.page = std::move(page);
  d.kind = SettingKind::Text;
  d.maxLen = maxLen;
  d.def = std::move(def);
  return d;
}

SettingDef Address(std::string name, std::string label, std::string page, std::string def, bool restart) {
  SettingDef d;
  d.name = std::move(name);
  d.label = std::move(label);
  d.page = std::move(page);
  d.kind = SettingKind::Address;
  d.def = std::move(def);
  d.restart = restart;
  return d;
}

// Accepts four decimal parts of one to three digits, each at most 255. Leading zeros pass, so 010
// counts as 10. Empty text fails, because its only part has no digits.
bool ValidAddress(const std::string& s) {
  int parts = 0, digits = 0, value = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (digits == 0 || value > 255) return false;
      ++parts;
      digits = value = 0;
      continue;
    }
    // The digit count rises only for a real digit, and the fourth one in a part is refused, so
    // value never exceeds 999 and cannot overflow.
    if (s[i] < '0' || s[i] > '9' || ++digits > 3) return false;
    value = value * 10 + (s[i] - '0');
  }
  return parts == 4;
}

// Carriage return is among the stripped characters because getline removes only the line feed of a
// CR LF ending.
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

const std::vector<std::string> kEmulations = {"ESC/P", "IBM Proprinter", "OKI Microline"};
const std::vector<std::string> kPitches = {"10", "12", "15", "17"};
const std::vector<std::string> kOnOff = {"on", "off"};

}  // namespace

// Turns text such as 8E1 into data bits 8, even parity and one stop bit. The outputs are written
// only after all three characters have passed, so on false they keep their old contents.
bool ParseFrame(const std::string& f, uint8_t* byteSize, uint8_t* parity, uint8_t* stopBits) {
  if (f.size() != 3 || (f[0] != '7' && f[0] != '8') || (f[2] != '1' && f[2] != '2')) return false;
  uint8_t p;
  switch (f[1]) {
    case 'N': p = plat::kParityNone; break;
    case 'O': p = plat::kParityOdd; break;
    case 'E': p = plat::kParityEven; break;
    case 'M': p = plat::kParityMark; break;
    case 'S': p = plat::kParitySpace; break;
    default: return false;
  }
  *byteSize = static_cast<uint8_t>(f[0] - '0');
  *parity = p;
  *stopBits = f[2] == '2' ? plat::kStopBits2 : plat::kStopBits1;
  return true;
}

// The reverse of ParseFrame. An unknown parity or 1.5 stop bits shows as a question mark, which
// ParseFrame refuses.
std::string FrameText(uint8_t byteSize, uint8_t parity, uint8_t stopBits) {
  // Indexed by the parity code itself, so the letters must stay in the numeric order of the
  // platform's parity constants.
  static const char kParity[] = {'N', 'O', 'E', 'M', 'S'};
  std::string s;
  s += static_cast<char>('0' + (byteSize % 10));
  s += parity < 5 ? kParity[parity] : '?';
  s += stopBits == plat::kStopBits2 ? '2' : stopBits == plat::kStopBits1_5 ? '?' : '1';
  return s;
}

// Values from boot become the defaults of their settings, so ResetDefaults returns to the boot
// configuration. The order of the definitions is also the order of the lines in ConfText.
Settings::Settings(const Boot& boot) {
  auto& d = defs_;
  d.push_back(Choice("emulation", "Emulation", "/printer.htm", kEmulations, "ESC/P"));
  // Any pin count other than 24 falls back to 9.
  d.push_back(Choice("pins", "Print head", "/printer.htm", {"9", "24"}, boot.pins == 24 ? "24" : "9", true));
  d.push_back(Number("density", "Print density", "/printer.htm", 1, 5, 3));
  d.push_back(Choice("print_speed", "Print speed", "/printer.htm", {"normal", "high", "quiet"}, "normal"));
  d.push_back(Choice("bidirectional", "Bidirectional printing", "/printer.htm", kOnOff, "on"));
  d.push_back(Choice("font", "Font", "/font.htm", {"draft", "roman", "sans serif", "courier"}, "draft"));
  d.push_back(Choice("pitch", "Pitch (cpi)", "/font.htm", kPitches, "10"));
  d.push_back(Choice("charset", "Character set", "/font.htm", {"PC437", "PC850", "PC936", "ISO8859-1"}, "PC437"));
  d.push_back(Choice("chinese", "Chinese characters", "/font.htm", kOnOff, "on"));
  d.push_back(Number("page_length", "Page length (lines)", "/form.htm", 1, 127, 66));
  d.push_back(Number("top_margin", "Top margin (lines)", "/form.htm", 0, 20, 1));
  d.push_back(Number("left_margin", "Left margin (columns)", "/form.htm", 0, 40, 0));
  d.push_back(Choice("line_spacing", "Line spacing", "/form.htm", {"6lpi", "8lpi"}, "6lpi"));
  d.push_back(Choice("tear_off", "Tear-off position", "/form.htm", kOnOff, "off"));
  d.push_back(Choice("country", "Country", "/codes.htm", {"USA", "UK", "Germany", "France", "China"}, "USA"));
  d.push_back(Choice("cr_mode", "Carriage return", "/codes.htm", {"CR", "CR+LF"}, "CR"));
  d.push_back(Choice("zero_style", "Zero", "/codes.htm", {"plain", "slashed"}, "plain"));
  d.push_back(Choice("baud", "Speed (baud)", "/ser.htm",
                     {"115200", "57600", "38400", "19200", "9600", "4800", "2400", "1200", "600"},
                     std::to_string(boot.baud), true));
  d.push_back(Choice("frame", "Frame", "/ser.htm", {"8N1", "8N2", "8E1", "8O1", "8M1", "8S1", "7E1", "7O1"},
                     boot.frame, true));
  d.push_back(Choice("handshake", "Handshake", "/ser.htm", {"none", "xon/xoff", "dtr/dsr"},
                     boot.xonXoff ? "xon/xoff" : "none", true));
  d.push_back(Text("printer_name", "Printer name", "/setgen.htm", 32, boot.model));
  d.push_back(Text("location", "Location", "/setgen.htm", 32, ""));
  d.push_back(Text("contact", "Contact", "/setgen.htm", 32, ""));
  d.push_back(Choice("dhcp", "DHCP", "/settcp.htm", kOnOff, "off", true));
  d.push_back(Address("ip", "IP address", "/settcp.htm", boot.ip, true));
  d.push_back(Address("netmask", "Subnet mask", "/settcp.htm", "255.255.255.0", true));
  d.push_back(Address("gateway", "Gateway", "/settcp.htm", "192.168.1.1", true));
  d.push_back(Choice("snmp", "SNMP agent", "/setsnmp.htm", kOnOff, "off"));
  d.push_back(Text("trap_host", "Trap receiver", "/setsnmp.htm", 64, ""));
  d.push_back(Choice("mail", "Mail alerts", "/embmail.htm", kOnOff, "off"));
  d.push_back(Text("smtp_server", "SMTP server", "/embmail.htm", 64, ""));
  d.push_back(Text("mail_to", "Send alerts to", "/embmail.htm", 64, ""));
  d.push_back(Choice("mail_events", "Alert on", "/embmail.htm", {"errors", "paper out", "all"}, "errors"));
  d.push_back(Choice("logical_printers", "Logical printers", "/setlogp.htm", kOnOff, "off"));
  // Each pass adds three settings on a page of their own: i = 1 gives lp1_name, lp1_emulation and
  // lp1_pitch on /lpcfg1.htm, with LP1 as the default name.
  for (int i = 1; i <= 8; ++i) {
    std::string n = std::to_string(i), page = "/lpcfg" + n + ".htm", p = "lp" + n + "_";
    d.push_back(Text(p + "name", "Name", page, 32, "LP" + n));
    d.push_back(Choice(p + "emulation", "Emulation", page, kEmulations, "ESC/P"));
    d.push_back(Choice(p + "pitch", "Pitch (cpi)", page, kPitches, "10"));
  }
  // Must follow the last definition, so that every defined name has a value from the start.
  for (const SettingDef& s : defs_) values_[s.name] = s.def;
}

// The pointer refers into defs_, so it would dangle if definitions were added or removed while it
// is in use.
const SettingDef* Settings::Find(const std::string& name) const {
  for (const SettingDef& s : defs_)
    if (s.name == name) return &s;
  return nullptr;
}

// An unknown name and an empty value both give an empty string; Find tells them apart.
std::string Settings::Get(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

// Checks one value without storing it. The reason is written only on refusal.
bool Settings::Validate(const std::string& name, const std::string& value, std::string* why) const {
  const SettingDef* d = Find(name);
  if (!d) {
    *why = "unknown setting " + name;
    return false;
  }
  switch (d->kind) {
    case SettingKind::Choice:
      for (const std::string& c : d->choices)
        if (c == value) return true;
      *why = d->label + ": not one of the offered values";
      return false;
    case SettingKind::Number: {
      // The limit of six digits keeps stoi within the range of int. Signs and spaces are refused
      // too, so a negative number never gets as far as the range check.
      if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos) {
        *why = d->label + ": not a number";
        return false;
      }
      int v = std::stoi(value);
      if (v < d->min || v > d->max) {
        *why = d->label + ": out of range " + std::to_string(d->min) + " to " + std::to_string(d->max);
        return false;
      }
      return true;
    }
    case SettingKind::Text:
      if (value.size() > d->maxLen) {
        *why = d->label + ": longer than " + std::to_string(d->maxLen) + " characters";
        return false;
      }
      // Reading bytes as unsigned keeps those from 0x80 up from looking negative and failing the
      // test. Refusing line breaks keeps each value on one line of ConfText.
      for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F) {
          *why = d->label + ": control characters are not allowed";
          return false;
        }
      return true;
    case SettingKind::Address:
      if (!ValidAddress(value)) {
        *why = d->label + ": not an address of the form 192.168.1.10";
        return false;
      }
      return true;
  }
  // Reached only when kind matches none of the cases above; such a value is refused.
  return false;
}

// All or nothing: one bad value leaves every setting as it was. With ignoreUnknown, names without
// a definition are skipped; otherwise the first one fails the call.
bool Settings::Apply(const std::map<std::string, std::string>& changes, bool ignoreUnknown, bool* restart,
                     std::string* error) {
  *restart = false;
  for (const auto& [name, value] : changes) {
    if (!Find(name) && ignoreUnknown) continue;
    if (!Validate(name, value, error)) return false;
  }
  for (const auto& [name, value] : changes) {
    const SettingDef* d = Find(name);
    if (!d) continue;
    // The comparison has to come before the assignment that overwrites the old value. Sending the
    // current baud again therefore asks for no restart.
    if (values_[name] != value && d->restart) *restart = true;
    values_[name] = value;
  }
  return true;
}

// Goes through Apply so that restart is reported only if a setting that needs one really differs
// from its default. Slots and the password stay untouched.
void Settings::ResetDefaults(bool* restart) {
  std::map<std::string, std::string> defs;
  for (const SettingDef& s : defs_) defs[s.name] = s.def;
  std::string error;
  Apply(defs, false, restart, &error);
}

// Stores a copy, so later changes do not reach the slot. Saving to a used slot replaces its
// contents.
bool Settings::SaveSlot(int slot) {
  if (slot < 1 || slot > 4) return false;
  slots_[slot] = values_;
  return true;
}

// An empty slot or a number never saved returns false and changes nothing.
bool Settings::LoadSlot(int slot, bool* restart) {
  *restart = false;
  auto it = slots_.find(slot);
  if (it == slots_.end()) return false;
  std::string error;
  return Apply(it->second, true, restart, &error);
}

bool Settings::SlotUsed(int slot) const { return slots_.count(slot) != 0; }

// Writes one name=value line per setting, for example pitch=10. The title line starts with #, so
// ParseConfText skips it when the text is read back.
std::string Settings::ConfText() const {
  std::ostringstream os;
  os << "# " << Get("printer_name") << " configuration\r\n";
  for (const SettingDef& s : defs_) os << s.name << '=' << Get(s.name) << "\r\n";
  return os.str();
}

// Only collects changes; the settings themselves stay as they are. On false, changes may already
// hold the lines before the bad one, so the caller must not apply them. If a name appears twice,
// the last line wins.
bool Settings::ParseConfText(const std::string& text, std::map<std::string, std::string>* changes,
                             std::string* error) const {
  changes->clear();
  std::istringstream is(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(is, line)) {
    // Counted before blank and comment lines are skipped, so an error gives the line's real place
    // in the text.
    ++lineNo;
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = "line " + std::to_string(lineNo) + ": no '='";
      return false;
    }
    // Only the first equals sign splits the line, so a value may contain more of them.
    std::string name = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (!Find(name)) continue;  // a setting of another model or version
    std::string why;
    if (!Validate(name, value, &why)) {
      *error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    }
    (*changes)[name] = value;
  }
  return true;
}

uint32_t Settings::Baud() const {
  std::string b = Get("baud");
  return b.empty() ? 9600 : static_cast<uint32_t>(std::stoul(b));
}

// Check the result before using the outputs: they are not written when the stored text cannot be
// parsed.
bool Settings::Frame(uint8_t* byteSize, uint8_t* parity, uint8_t* stopBits) const {
  return ParseFrame(Get("frame"), byteSize, parity, stopBits);
}

// An empty hash means no password is set, and then only the empty password matches.
bool Settings::CheckPassword(const std::string& pw) const {
  if (passwordHash_.empty()) return pw.empty();
  return Sha256Hex(passwordSalt_ + pw) == passwordHash_;
}

// An empty password removes the protection by clearing both salt and hash. Otherwise each call
// draws a new salt, so setting the same password again gives a different hash.
void Settings::SetPassword(const std::string& pw) {
  if (pw.empty()) {
    passwordSalt_.clear();
    passwordHash_.clear();
    return;
  }
  std::random_device rd;
  // Two 32-bit numbers as eight hex digits each, plus the terminating zero.
  char salt[17];
  std::snprintf(salt, sizeof salt, "%08x%08x", rd(), rd());
  passwordSalt_ = salt;
  passwordHash_ = Sha256Hex(passwordSalt_ + pw);
}

// ---- SHA-256 -------------------------------------------------------------------------------

std::string Sha256Hex(const std::string& data) {
  // One constant for each of the 64 rounds; changing any of them would make stored password hashes
  // stop matching.
  static constexpr uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string m = data;
  // The length is taken from the input in bits, before padding makes m longer.
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  m += static_cast<char>(0x80);
  while (m.size() % 64 != 56) m += '\0';
  // The padding stopped at 56 bytes modulo 64, so these eight length bytes, high byte first,
  // complete a block. For a 3-byte input: 3 + 1 + 52 zeros + 8 = 64, one block. A 56-byte input
  // needs two.
  for (int i = 7; i >= 0; --i) m += static_cast<char>(bits >> (8 * i));
  // n must lie between 1 and 31, since a shift by 32 is undefined; the calls here use 2 to 25.
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(m.data() + off + 4 * i);
      // Assembled byte by byte, so the words are big-endian on any host. The unsigned pointer
      // prevents sign extension of bytes from 0x80 up.
      w[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      uint32_t ch = (e & f) ^ (~e & g);
      uint32_t t1 = hh + S1 + ch + k[i] + w[i];
      uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      uint32_t t2 = S0 + maj;
      // The order matters: each variable takes its neighbour's old value before that neighbour is
      // overwritten, and e needs d before d becomes c.
      hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    // Adds the block's result to the running state, which the next block starts from. The sums
    // wrap at 32 bits, as the algorithm requires.
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }
  char out[65];
  // Each call writes eight digits and a zero, and the next call overwrites that zero. The last
  // zero lands in out[64], which is why the buffer has 65 bytes.
  for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
  return std::string(out, 64);
}

}  // namespace vprinter
