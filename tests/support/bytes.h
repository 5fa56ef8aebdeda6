// Byte helpers the tests share: text and hexadecimal to bytes and back, joining, and the
// printer's handshake.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kp_test {

using Bytes = std::vector<uint8_t>;

// The bytes of `text`, one per character.
Bytes ToBytes(std::string_view text);
// The short name the device tests use for it.
inline Bytes B(std::string_view text) { return ToBytes(text); }
// The characters of `bytes`, one per byte.
std::string ToText(const Bytes& bytes);
// "1D 1A 00" or "1d1a00" to bytes; blanks between pairs are allowed. An odd digit count or
// a character that is not a hex digit fails the calling test and gives what was read.
Bytes FromHex(std::string_view hex);
Bytes Cat(std::initializer_list<Bytes> parts);
inline Bytes Cat(const Bytes& a, const Bytes& b) { return Cat({a, b}); }

// The handshake a host sends first (and the printer echoes) on every cable.
inline const Bytes kHandshake = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 0x4D, 0x4F, 0x44, 0x45, 0x00};

}  // namespace kp_test
