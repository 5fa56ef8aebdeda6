#include "platform/profile.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/text.h"

namespace plat {

namespace {

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || (len == 2 && b < 0xC2) || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

uint32_t Utf16Length(std::string_view utf8) { return static_cast<uint32_t>(Utf8ToUtf16(utf8).size()); }

std::string CutUtf16(std::string_view utf8, uint32_t units) {
  std::u16string w = Utf8ToUtf16(utf8);
  if (w.size() <= units) return std::string(utf8);
  w.resize(units);
  if (!w.empty() && w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
  return Utf16ToUtf8(w);
}

std::string DecodeProfileText(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    std::u16string w;
    w.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      w += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    return Utf16ToUtf8(w);
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (ValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  Cp936ToUtf8(bytes, &out);  // what cannot be converted is left out
  return out;
}

Err ProfileFile::Load(const std::string& path) {
  sections_.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == EACCES ? Err::AccessDenied : Err::FileNotFound;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LoadBytes(bytes);
  return Err::Ok;
}

void ProfileFile::LoadBytes(std::string_view bytes) {
  sections_.clear();
  const std::string text = DecodeProfileText(bytes);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = Trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (end < text.size() && text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      std::string_view name = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      sections_.push_back(Section{std::string(Trim(name)), {}});
      continue;
    }
    if (sections_.empty()) continue;  // lines before the first section belong to none
    Line l;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      l.key = std::string(line);
    } else {
      l.key = std::string(Trim(line.substr(0, eq)));
      l.value = std::string(Trim(line.substr(eq + 1)));
      l.hasValue = true;
    }
    sections_.back().lines.push_back(std::move(l));
  }
}

uint32_t ProfileFile::ReadSection(std::string_view section, uint32_t bufferChars,
                                  std::vector<std::string>* lines) const {
  for (const Section& s : sections_) {
    if (!EqualsNoCase(s.name, section)) continue;
    if (bufferChars < 2) return 0;
    // Room left in the buffer; one character stays for the last terminator.
    uint32_t room = bufferChars;
    bool cut = false;
    for (const Line& l : s.lines) {
      if (room <= 2) {
        cut = true;
        break;
      }
      std::string text = l.hasValue ? l.key + "=" + l.value : l.key;
      const uint32_t len = Utf16Length(text);
      const uint32_t take = std::min(len, room - 2);
      if (take < len) {
        text = CutUtf16(text, take);
        cut = true;
      }
      if (lines) lines->push_back(std::move(text));
      room -= take + 1;
      if (cut) break;
    }
    if (cut || room <= 1) return bufferChars - 2;
    return bufferChars - room;
  }
  return 0;
}

uint32_t ProfileFile::ReadString(std::string_view section, std::string_view key, uint32_t bufferChars,
                                 std::string* value) const {
  if (value) value->clear();
  if (bufferChars == 0) return 0;
  // Keys of sections that appear twice are looked up in both, in file order.
  for (const Section& s : sections_) {
    if (!EqualsNoCase(s.name, section)) continue;
    for (const Line& l : s.lines) {
      if (!l.hasValue || !EqualsNoCase(l.key, key)) continue;
      std::string_view v = l.value;
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      std::string cut = CutUtf16(v, bufferChars - 1);
      const uint32_t n = Utf16Length(cut);
      if (value) *value = std::move(cut);
      return n;
    }
  }
  return 0;
}

}  // namespace plat
