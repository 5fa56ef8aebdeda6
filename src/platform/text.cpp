/*
 * Converts text between UTF-16, UTF-8 and code page 936, and compares or changes letter case for
 * ASCII only. The two UTF-8/UTF-16 converters are written out by hand and cannot fail: malformed
 * input turns into U+FFFD and decoding goes on. The code page functions share one iconv loop that
 * stops at the first bad sequence and reports it. No state is kept between calls.
 */
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace plat {

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  // A lower bound: every UTF-16 unit yields at least one byte, and the string grows for non-ASCII
  // text.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // A high surrogate counts only with a low one right after it: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600. An unpaired half falls to the next branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for any input: no sequence yields more units than it has bytes (four bytes give two).
  out.reserve(s.size());
  size_t i = 0;
  // The bounds check lets a sequence cut off at the end of the input fail like a malformed one.
  auto cont = [&](size_t k) {
    return k < s.size() && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80;
  };
  while (i < s.size()) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    // Defaults for a byte that starts no complete sequence: one U+FFFD, one byte consumed. E4 B8
    // at the end of the input therefore gives two replacements.
    uint32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0 && cont(i + 1)) {
      c = ((b & 0x1Fu) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3Fu);
      len = 2;
      // Overlong form: C0 80 would decode to 0, so both bytes together become a single U+FFFD.
      if (c < 0x80) c = 0xFFFD;
    } else if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      c = ((b & 0x0Fu) << 12) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 6) |
          (static_cast<uint8_t>(s[i + 2]) & 0x3Fu);
      len = 3;
      // Besides overlong forms, encoded surrogates are refused, so the output never holds an
      // unpaired half.
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    } else if ((b & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      c = ((b & 0x07u) << 18) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 12) |
          ((static_cast<uint8_t>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<uint8_t>(s[i + 3]) & 0x3Fu);
      len = 4;
      if (c < 0x10000 || c > 0x10FFFF) c = 0xFFFD;
    }
    i += len;
    if (c >= 0x10000) {
      // Splits the 20 bits left into a pair: 0x1F600 leaves 0xF600, giving D83D and DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

namespace {

// Clears `out` first, so `in` must not view the same string. When iconv does not know the
// conversion, `out` stays empty.
bool Convert(const char* to, const char* from, std::string_view in, std::string* out) {
  out->clear();
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  bool ok = true;
  std::string buf(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = buf.data();
  size_t dstLeft = buf.size();
  while (srcLeft > 0) {
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        // iconv has already advanced `src` past what it converted, so the loop resumes there. The
        // resize may move the buffer, hence `dst` is rebuilt from the offset.
        size_t used = buf.size() - dstLeft;
        buf.resize(buf.size() * 2);
        dst = buf.data() + used;
        dstLeft = buf.size() - used;
        continue;
      }
      ok = false;  // invalid or incomplete input: keep what converted
      break;
    }
  }
  // Cuts the unused tail; after an error this leaves the text converted before the bad sequence.
  buf.resize(buf.size() - dstLeft);
  iconv_close(cd);
  *out = std::move(buf);
  return ok;
}

}  // namespace

bool Cp936ToUtf8(std::string_view in, std::string* out) { return Convert("UTF-8", "CP936", in, out); }
bool Utf8ToCp936(std::string_view in, std::string* out) { return Convert("CP936", "UTF-8", in, out); }

std::string AsciiUpper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string AsciiLower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Comparing sizes first is valid because ASCII case folding never changes the length.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace plat
