/*
 * Holds a registry as a tree of nodes in memory and converts it to and from a line-based text
 * file. Operations on the tree take mu_ and walk from one of three hive roots: Find stops at a
 * missing key, Make creates what is missing. Subkeys are mapped by upper-case name, which gives
 * both case-blind lookup and a sorted enumeration, while each node keeps the spelling it was
 * created with. Save and Load are a pair, as are Escape and Unquote, so a change to the format
 * must be made on both sides.
 */
#include "platform/registry.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace plat {

uint32_t RegValue::WideSize() const {
  switch (type) {
    case RegType::Dword: return 4;
    case RegType::Binary: return static_cast<uint32_t>(bytes.size());
    // One null ends the last entry and one more ends the list: "a" and "b" joined by a null are 3
    // units, so (3 + 2) * 2 = 10 bytes.
    case RegType::MultiSz: return static_cast<uint32_t>((Utf8ToUtf16(str).size() + 2) * 2);
    default: return static_cast<uint32_t>((Utf8ToUtf16(str).size() + 1) * 2);
  }
}

std::string InterfaceClassKey(std::string_view guid) {
  return "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" + std::string(guid);
}

// A node owns everything below it, so erasing it from its parent frees the whole subtree. Its
// address stays the same while siblings are added, which Load relies on when it keeps a pointer to
// the current key.
struct MemRegistry::Node {
  std::string name;  // as created
  std::map<std::string, std::unique_ptr<Node>> children;  // by upper-case name
  std::vector<std::pair<std::string, RegValue>> values;   // in creation order
};

namespace {

// Empty parts are skipped, so leading, trailing and doubled backslashes do not matter, and an
// empty key gives no parts and means the hive root. The parts are views into key and must not
// outlive it.
std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) parts.push_back(key.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The order must match enum Hive, because the index is cast to and from it. Save writes these
// names as the first part of each section path.
const char* HiveName(int h) {
  static const char* names[] = {"HKLM", "HKCR", "HKCU"};
  return names[h];
}

// Line breaks must not reach the file raw, since Load reads one value a line. The nulls between
// MultiSz entries become a backslash and a zero digit.
std::string Escape(const std::string& s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '\\': r += "\\\\"; break;
      case '"': r += "\\\""; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\0': r += "\\0"; break;
      default: r += c;
    }
  }
  return r;
}

// Reads a quoted, escaped string starting at s[*i] == '"'; advances past the closing quote.
bool Unquote(const std::string& s, size_t* i, std::string* out) {
  if (*i >= s.size() || s[*i] != '"') return false;
  out->clear();
  for (size_t k = *i + 1; k < s.size(); ++k) {
    char c = s[k];
    if (c == '"') {
      *i = k + 1;
      return true;
    }
    if (c == '\\' && k + 1 < s.size()) {
      char n = s[++k];
      switch (n) {
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case '0': *out += '\0'; break;
        // Covers the escaped backslash and quote, which stand for themselves.
        default: *out += n;
      }
    } else {
      *out += c;
    }
  }
  // There was no closing quote: *i is unchanged, but *out may hold part of the text.
  return false;
}

}  // namespace

MemRegistry::MemRegistry() {
  for (auto& r : roots_) r = std::make_unique<Node>();
}
// Defined here because destroying the roots needs the complete Node type, which the header only
// declares.
MemRegistry::~MemRegistry() = default;

// Returns null at the first missing part. The pointer is good only while mu_ is held, since
// another thread could then delete the node.
MemRegistry::Node* MemRegistry::Find(Hive hive, std::string_view key) {
  Node* n = roots_[static_cast<int>(hive)].get();
  for (auto part : SplitKey(key)) {
    auto it = n->children.find(AsciiUpper(part));
    if (it == n->children.end()) return nullptr;
    n = it->second.get();
  }
  return n;
}

MemRegistry::Node* MemRegistry::Make(Hive hive, std::string_view key) {
  Node* n = roots_[static_cast<int>(hive)].get();
  for (auto part : SplitKey(key)) {
    // The lookup inserts an empty slot for a missing name, which is filled at once. An existing
    // key keeps its first spelling, even if this path uses other letter case.
    auto& slot = n->children[AsciiUpper(part)];
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->name = std::string(part);
    }
    n = slot.get();
  }
  return n;
}

Err MemRegistry::GetValue(Hive hive, std::string_view key, std::string_view name, RegValue* out) {
  plat::MutexLock g(mu_);
  Node* n = Find(hive, key);
  if (!n) return Err::FileNotFound;
  for (auto& [vn, v] : n->values) {
    if (EqualsNoCase(vn, name)) {
      // The value is copied out under the lock. A null out makes this a test for existence.
      if (out) *out = v;
      return Err::Ok;
    }
  }
  return Err::FileNotFound;
}

Err MemRegistry::EnumSubkey(Hive hive, std::string_view key, uint32_t index, std::string* name) {
  plat::MutexLock g(mu_);
  Node* n = Find(hive, key);
  if (!n) return Err::FileNotFound;
  if (index >= n->children.size()) return Err::NoMoreItems;
  auto it = n->children.begin();
  // The index counts places in the map at the time of the call. If subkey 0 is deleted between two
  // calls, the former subkey 1 becomes 0, so a loop that deletes must not advance its index.
  std::advance(it, index);
  if (name) *name = it->second->name;
  return Err::Ok;
}

Err MemRegistry::EnumValue(Hive hive, std::string_view key, uint32_t index, std::string* name, RegValue* value) {
  plat::MutexLock g(mu_);
  Node* n = Find(hive, key);
  if (!n) return Err::FileNotFound;
  // Values are numbered in the order they were created, not by name.
  if (index >= n->values.size()) return Err::NoMoreItems;
  if (name) *name = n->values[index].first;
  if (value) *value = n->values[index].second;
  return Err::Ok;
}

bool MemRegistry::KeyExists(Hive hive, std::string_view key) {
  plat::MutexLock g(mu_);
  return Find(hive, key) != nullptr;
}

Err MemRegistry::CreateKey(Hive hive, std::string_view key) {
  plat::MutexLock g(mu_);
  Make(hive, key);
  return Err::Ok;
}

Err MemRegistry::SetValue(Hive hive, std::string_view key, std::string_view name, const RegValue& v) {
  plat::MutexLock g(mu_);
  Node* n = Make(hive, key);
  for (auto& [vn, old] : n->values) {
    if (EqualsNoCase(vn, name)) {
      // Type and data are replaced, while the value keeps its place in the enumeration and the
      // spelling of its name.
      old = v;
      return Err::Ok;
    }
  }
  n->values.emplace_back(std::string(name), v);
  return Err::Ok;
}

Err MemRegistry::DeleteValue(Hive hive, std::string_view key, std::string_view name) {
  plat::MutexLock g(mu_);
  Node* n = Find(hive, key);
  if (!n) return Err::FileNotFound;
  for (auto it = n->values.begin(); it != n->values.end(); ++it) {
    if (EqualsNoCase(it->first, name)) {
      n->values.erase(it);
      return Err::Ok;
    }
  }
  return Err::FileNotFound;
}

Err MemRegistry::DeleteTree(Hive hive, std::string_view key) {
  plat::MutexLock g(mu_);
  auto parts = SplitKey(key);
  if (parts.empty()) return Err::InvalidParameter;  // a hive root is never deleted
  Node* n = roots_[static_cast<int>(hive)].get();
  // The walk stops at the parent, because the entry to erase is in the parent's map.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = n->children.find(AsciiUpper(parts[i]));
    if (it == n->children.end()) return Err::FileNotFound;
    n = it->second.get();
  }
  return n->children.erase(AsciiUpper(parts.back())) ? Err::Ok : Err::FileNotFound;
}

void MemRegistry::Clear() {
  plat::MutexLock g(mu_);
  for (auto& r : roots_) r = std::make_unique<Node>();
}

Err MemRegistry::Save(const std::string& path) {
  std::ostringstream os;
  os << "; registry store, one key a section\n";
  {
    // The text is built under the lock and written to disk after it is released, so slow file
    // access does not hold up other threads.
    plat::MutexLock g(mu_);
    struct Walker {
      std::ostringstream& os;
      void Walk(const Node& n, const std::string& path) {
        // A key without values gets a section only if it has no subkeys. Otherwise the sections
        // below it are enough: loading [HKLM\A\B] creates A as well.
        if (!path.empty() && (!n.values.empty() || n.children.empty())) {
          os << "[" << path << "]\n";
          for (auto& [name, v] : n.values) {
            os << "\"" << Escape(name) << "\"=";
            switch (v.type) {
              case RegType::Sz: os << "sz:\"" << Escape(v.str) << "\""; break;
              case RegType::ExpandSz: os << "expand_sz:\"" << Escape(v.str) << "\""; break;
              case RegType::MultiSz: os << "multi_sz:\"" << Escape(v.str) << "\""; break;
              case RegType::Dword: {
                char b[16];
                // Eight digits with leading zeros, so 26 is written as 0000001a.
                std::snprintf(b, sizeof b, "%08x", v.dword);
                os << "dword:" << b;
                break;
              }
              case RegType::Binary: {
                os << "hex:";
                for (size_t i = 0; i < v.bytes.size(); ++i) {
                  char b[4];
                  std::snprintf(b, sizeof b, "%02x", v.bytes[i]);
                  os << (i ? "," : "") << b;
                }
                break;
              }
            }
            os << "\n";
          }
        }
        for (auto& [k, c] : n.children) Walk(*c, path + "\\" + c->name);
      }
    } w{os};
    for (int h = 0; h < 3; ++h) w.Walk(*roots_[h], HiveName(h));
  }
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return Err::AccessDenied;
    f << os.str();
    // Write errors must show before the rename, or an incomplete file would replace the good one.
    // On a failure here the file at path is still the old one.
    if (!f.flush()) return Err::Io;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Err::Io;
  return Err::Ok;
}

Err MemRegistry::Load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // Clear takes mu_ itself, so it runs before the lock below. It also comes before the test of the
  // stream, so a file that cannot be opened leaves the registry empty.
  Clear();
  if (!f) return Err::Ok;
  plat::MutexLock g(mu_);
  std::string line;
  Node* cur = nullptr;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Searches from the end because a key name may itself contain "]".
      size_t end = line.rfind(']');
      if (end == std::string::npos) { cur = nullptr; continue; }
      std::string full = line.substr(1, end - 1);
      size_t sep = full.find('\\');
      std::string hive = full.substr(0, sep);
      int h = -1;
      for (int k = 0; k < 3; ++k) if (hive == HiveName(k)) h = k;
      // Resetting cur keeps the values under an unusable header from being added to the key before
      // it.
      if (h < 0 || sep == std::string::npos) { cur = nullptr; continue; }
      // For "HKLM\A\B" the hive is "HKLM" and the key "A\B". Make runs even if no values follow,
      // which is how empty keys come back.
      cur = Make(static_cast<Hive>(h), std::string_view(full).substr(sep + 1));
      continue;
    }
    if (!cur) continue;
    size_t i = 0;
    std::string name;
    if (!Unquote(line, &i, &name) || i >= line.size() || line[i] != '=') continue;
    std::string rest = line.substr(i + 1);
    RegValue v;
    size_t j = 0;
    if (rest.rfind("sz:", 0) == 0 || rest.rfind("expand_sz:", 0) == 0 || rest.rfind("multi_sz:", 0) == 0) {
      v.type = rest[0] == 's' ? RegType::Sz : rest[0] == 'e' ? RegType::ExpandSz : RegType::MultiSz;
      // Moves j to the opening quote, where Unquote must start; for "sz:" that is position 3.
      j = rest.find(':') + 1;
      if (!Unquote(rest, &j, &v.str)) continue;
    } else if (rest.rfind("dword:", 0) == 0) {
      v.type = RegType::Dword;
      v.dword = static_cast<uint32_t>(std::strtoul(rest.c_str() + 6, nullptr, 16));
    } else if (rest.rfind("hex:", 0) == 0) {
      v.type = RegType::Binary;
      std::istringstream hs(rest.substr(4));
      std::string byte;
      // "0a,ff" gives the bytes 10 and 255; nothing after "hex:" gives an empty value.
      while (std::getline(hs, byte, ','))
        if (!byte.empty()) v.bytes.push_back(static_cast<uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
    } else {
      continue;
    }
    cur->values.emplace_back(name, std::move(v));
  }
  return Err::Ok;
}

}  // namespace plat
