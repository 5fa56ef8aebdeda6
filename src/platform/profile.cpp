/*
 * Decodes the bytes of an INI file into one UTF-8 text, records its sections and lines as offsets
 * into that text, and answers lookups from those records. Load checks and reads the file, then
 * LoadBytes decodes it, splits it and builds the sorted indexes that ReadSection and ReadString
 * search. The text, the line records and the indexes refer to each other by position, so they are
 * valid only as a set and are cleared and rebuilt together. Callers count in UTF-16 units while
 * the text is UTF-8, so each result is measured and cut through Utf16Length and CutUtf16.
 */
#include "platform/profile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/text.h"

namespace plat {

namespace {

// Tests lead and continuation bytes to tell UTF-8 from code page 936. For example, the bytes D6 D0
// fail: D6 announces two bytes, but D0 is not a continuation byte (80 to BF). Empty text passes.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // The length test must come before the loop below, which reads up to s[i + len - 1]. Lead
    // bytes C0 and C1 are refused because they could only encode ASCII in two bytes.
    if (len == 0 || (len == 2 && b < 0xC2) || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Bytes of multi-byte UTF-8 characters are 0x80 or above and pass unchanged, so text can be
// compared byte by byte, whatever the locale.
char AsciiLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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
  // A high surrogate at the end has lost its low half, so the result can be one unit shorter than
  // asked. "a" followed by U+1F600 has 3 units; cut to 2 it becomes just "a".
  if (!w.empty() && w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
  return Utf16ToUtf8(w);
}

std::string DecodeProfileText(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    std::u16string w;
    w.reserve(bytes.size() / 2);
    // Starts after the mark and takes whole pairs, low byte first; an odd last byte is ignored.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      w += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    return Utf16ToUtf8(w);
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // UTF-8 is tried first because its byte patterns are strict. One invalid sequence sends the
  // whole text through code page 936.
  if (ValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  Cp936ToUtf8(bytes, &out);  // what cannot be converted is left out
  return out;
}

Err ProfileFile::Load(const std::string& path) {
  sections_.clear();
  sectionOrder_.clear();
  lines_.clear();
  text_.clear();
  // Only a regular file is read: a folder or a device would make the stream throw or
  // never end. Every failure leaves the empty profile; nothing here throws.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return ec == std::errc::permission_denied ? Err::AccessDenied : Err::FileNotFound;
  if (!std::filesystem::is_regular_file(status)) return Err::AccessDenied;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Err::AccessDenied;
  if (size > kMaxBytes) return Err::InvalidParameter;
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == EACCES ? Err::AccessDenied : Err::FileNotFound;
  std::string bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(size));  // a failed read sets badbit; it does not throw
    // The file may have shrunk since its size was taken, so only the bytes received are kept. A
    // short read at end of file does not set badbit and still counts as success.
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) return Err::Io;
    LoadBytes(bytes);
  } catch (const std::exception&) {
    // An exception inside LoadBytes can leave sections without their indexes, so the partial parse
    // is dropped.
    sections_.clear();
    sectionOrder_.clear();
    lines_.clear();
    text_.clear();
    return Err::Io;
  }
  return Err::Ok;
}

void ProfileFile::LoadBytes(std::string_view bytes) {
  sections_.clear();
  sectionOrder_.clear();
  lines_.clear();
  text_ = DecodeProfileText(bytes.substr(0, std::min<size_t>(bytes.size(), kMaxBytes)));
  // Offsets are 32-bit: a decoded text beyond that (never from a file within kMaxBytes) is cut.
  if (text_.size() > UINT32_MAX) text_.resize(UINT32_MAX);
  const std::string_view text = text_;
  // Each piece must be a view into text_. Offsets, unlike pointers, stay right when the profile
  // object is copied or moved.
  auto span = [&](std::string_view piece) {
    return Span{static_cast<uint32_t>(piece.data() - text.data()), static_cast<uint32_t>(piece.size())};
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (end < text.size() && text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // Without a "]" the rest of the line is the name; anything after the first "]" is ignored.
      // "[ Main ] x" gives "Main".
      std::string_view name = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      Section s;
      s.name = span(Trim(name));
      // Lines are only ever added to the newest section, so firstLine and lineCount describe one
      // unbroken run in lines_.
      s.firstLine = static_cast<uint32_t>(lines_.size());
      sections_.push_back(std::move(s));
      continue;
    }
    if (sections_.empty()) continue;  // lines before the first section belong to none
    Line l;
    // Only the first "=" separates: "a = b=c" gives key "a" and value "b=c". A line without one is
    // kept for ReadSection but left out of keyOrder, so ReadString does not find it.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      l.key = span(line);
    } else {
      l.key = span(Trim(line.substr(0, eq)));
      l.value = span(Trim(line.substr(eq + 1)));
      l.hasValue = true;
    }
    lines_.push_back(l);
    ++sections_.back().lineCount;
  }
  // Lookups by name and key go through sorted indexes; equal names and keys keep their
  // file order, so the first one in the file is found first.
  auto less = [](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return AsciiLowerChar(x) < AsciiLowerChar(y);
    });
  };
  sectionOrder_.resize(sections_.size());
  for (uint32_t i = 0; i < sections_.size(); ++i) sectionOrder_[i] = i;
  std::stable_sort(sectionOrder_.begin(), sectionOrder_.end(),
                   [&](uint32_t a, uint32_t b) { return less(Text(sections_[a].name), Text(sections_[b].name)); });
  for (Section& s : sections_) {
    for (uint32_t i = s.firstLine; i < s.firstLine + s.lineCount; ++i)
      if (lines_[i].hasValue) s.keyOrder.push_back(i);
    std::stable_sort(s.keyOrder.begin(), s.keyOrder.end(),
                     [&](uint32_t a, uint32_t b) { return less(Text(lines_[a].key), Text(lines_[b].key)); });
  }
}

// The returned range points into sectionOrder_ and is valid only until the next load. Both ends
// are equal when no section has the name.
std::pair<const uint32_t*, const uint32_t*> ProfileFile::SectionsNamed(std::string_view name) const {
  const uint32_t* first = sectionOrder_.data();
  const uint32_t* last = first + sectionOrder_.size();
  auto cmp = [](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return AsciiLowerChar(x) < AsciiLowerChar(y);
    });
  };
  const uint32_t* lo = std::lower_bound(first, last, name, [&](uint32_t s, std::string_view n) {
    return cmp(Text(sections_[s].name), n);
  });
  const uint32_t* hi = std::upper_bound(lo, last, name, [&](std::string_view n, uint32_t s) {
    return cmp(n, Text(sections_[s].name));
  });
  return {lo, hi};
}

uint32_t ProfileFile::ReadSection(std::string_view section, uint32_t bufferChars,
                                  std::vector<std::string>* lines) const {
  const auto [lo, hi] = SectionsNamed(section);
  if (lo == hi) return 0;
  const Section& s = sections_[*lo];  // the first of that name in the file
  // Keeps bufferChars - 2 below from wrapping around.
  if (bufferChars < 2) return 0;
  // Room left in the buffer; one character stays for the last terminator.
  uint32_t room = bufferChars;
  bool cut = false;
  for (uint32_t i = s.firstLine; i < s.firstLine + s.lineCount; ++i) {
    const Line& l = lines_[i];
    // A line needs at least one character, its own terminator and the final one, which makes
    // three. This also keeps room - 2 above zero.
    if (room <= 2) {
      cut = true;
      break;
    }
    std::string text(Text(l.key));
    if (l.hasValue) {
      text += '=';
      text += Text(l.value);
    }
    const uint32_t len = Utf16Length(text);
    const uint32_t take = std::min(len, room - 2);
    if (take < len) {
      text = CutUtf16(text, take);
      cut = true;
    }
    if (lines) lines->push_back(std::move(text));
    // With lines "a=1" and "bc=2", a buffer of 20 goes from 20 to 16 to 11 and returns 9. A buffer
    // of 8 leaves 4 after the first line, so the second is cut to "bc" and 6 is returned.
    room -= take + 1;
    if (cut) break;
  }
  // room ends at 1 when the last line fills the buffer exactly; this returns the same length as a
  // cut.
  if (cut || room <= 1) return bufferChars - 2;
  return bufferChars - room;
}

uint32_t ProfileFile::ReadString(std::string_view section, std::string_view key, uint32_t bufferChars,
                                 std::string* value) const {
  if (value) value->clear();
  if (bufferChars == 0) return 0;
  auto cmp = [](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return AsciiLowerChar(x) < AsciiLowerChar(y);
    });
  };
  // Keys of sections that appear twice are looked up in both, in file order.
  const auto [lo, hi] = SectionsNamed(section);
  for (const uint32_t* it = lo; it != hi; ++it) {
    const std::vector<uint32_t>& order = sections_[*it].keyOrder;
    auto found = std::lower_bound(order.begin(), order.end(), key,
                                  [&](uint32_t l, std::string_view k) { return cmp(Text(lines_[l].key), k); });
    // lower_bound gives the first key not less than the wanted one, which may be a different key,
    // so equality is checked before use.
    if (found == order.end() || !EqualsNoCase(Text(lines_[*found].key), key)) continue;
    std::string_view v = Text(lines_[*found].value);
    // Quotes go before the cut, so they take no room in the buffer. They must match, and a lone
    // quote character stays.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    std::string cut = CutUtf16(v, bufferChars - 1);
    // Measured after the cut, since CutUtf16 may drop half a pair. A key with an empty value also
    // ends the search here, so a later section of the same name is not consulted.
    const uint32_t n = Utf16Length(cut);
    if (value) *value = std::move(cut);
    return n;
  }
  return 0;
}

}  // namespace plat
