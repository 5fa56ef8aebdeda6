// The text parsers of the device-test members, apart so that they are tested and fuzzed
// without a printer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kp {

inline constexpr unsigned kCmdDotCheck = 11;
inline constexpr uint8_t kTestRunning = 100;   // devTestEx result while the test runs
inline constexpr uint8_t kTestNoVerdict = 255; // the wait was ended (Disconnect, release)

// The dot frame of dotTest (set false) or dotSet (set true) from its decimal-triplet text:
// 1D 02 23, the marker, the first number(s), 7F everywhere no pair sets, 80 after the
// highest position set. False for a text it cannot use whole (length, characters other
// than digits, a dot index past 247, no pair); *pairs counts the pairs.
bool BuildDotFrame(std::u16string_view text, bool set, std::vector<uint8_t>* frame, unsigned* pairs);

// The settings blocks of setMAC, one after another: 48 characters of header (24 bytes),
// then as many payload bytes as header bytes 16-17 give; header bytes 18-19 are replaced
// by the payload's 16-bit sum. False when a block runs past the text (or the rest is 48
// characters or fewer).
bool ParseSettingsBlocks(std::u16string_view text, std::vector<uint8_t>* blocks);

}  // namespace kp
