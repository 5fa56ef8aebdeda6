/*
 * Converts between text, hexadecimal and byte vectors for the tests, reporting malformed
 * hexadecimal as a failure of the running test instead of throwing.
 */
#include "bytes.h"

#include <gtest/gtest.h>

namespace kp_test {

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

namespace {
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Bytes FromHex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (char c : hex) {
    // A blank is skipped only while no high digit waits: "1D 1A" gives two bytes, but in "1 D" the
    // blank falls through to Nibble and fails.
    if (c == ' ' && high < 0) continue;
    const int n = Nibble(c);
    if (n < 0) {
      ADD_FAILURE() << "not hexadecimal: " << hex;
      return out;
    }
    if (high < 0) {
      high = n;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + n));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits: " << hex;
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace kp_test
