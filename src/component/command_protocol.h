// The printer command protocol of the component: the command table, hexadecimal text to
// bytes, the text forms byte strings take towards the host, and the primitives every
// exchange goes through (write, read the reply, the echo-plus-length query, the status
// byte, the restart). The primitives act on the module's current port and log what passes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kp {

class KorPrnModule;

inline constexpr size_t kCommandCount = 53;
// Hexadecimal text of each command, two digits per byte.
extern const std::array<const char16_t*, kCommandCount> CommandTable;

inline constexpr unsigned kCmdEdsWrite = 6;
inline constexpr unsigned kCmdFirmwareEnter = 10;
inline constexpr unsigned kCmdHandshake = 15;
inline constexpr unsigned kCmdRestart = 35;
inline constexpr unsigned kCmdExchangeTable = 44;

// Digits pair up high nibble first; a lone last digit is a byte of its own value. Reads at
// most `maxChars` characters and stops at a NUL or at the first character that is no
// hexadecimal digit.
std::vector<uint8_t> HexTextToBytes(std::u16string_view text, size_t maxChars);
// The value of one hexadecimal digit, either case; -1 for any other character.
int HexValue(char16_t c);

// Text forms of a byte string.
std::u16string BytesToTriplets(const uint8_t* data, size_t n);   // 000..255 per byte
std::u16string BytesToHexPairs(const uint8_t* data, size_t n);   // upper-case pairs
std::u16string BytesToChars(const uint8_t* data, size_t n);      // up to the first zero byte
// The form getEDS returns: 0 triplets after two length triplets, 1 hex pairs, other
// characters.
std::u16string EdsTextForm(const std::vector<uint8_t>& data, uint16_t form);
// Decimal triplet text to bytes: byte i from characters 3i..3i+2, each taken as a digit
// (its code minus '0'), the value taken modulo 256. Uses `chars` characters (a multiple of
// three, at most the text's length).
std::vector<uint8_t> TripletsToBytes(std::u16string_view text, size_t chars);

// ---- primitives on the module's current port -------------------------------------------------

// The port has one user at a time: while a worker uses it, the host's thread may not.
bool HostMayUsePort(KorPrnModule& m);
// Empties both rings and the device's input before a new exchange, so that an answer left
// over from an earlier one (wrong, late or unread) costs that one call only. False (and
// nothing touched) while a worker uses the port.
bool BeginExchange(KorPrnModule& m);
unsigned SendHexText(KorPrnModule& m, std::u16string_view text, uint16_t expectedReply);
unsigned SendBytes(KorPrnModule& m, const uint8_t* bytes, unsigned count, uint16_t expectedReply);
unsigned ReadReply(KorPrnModule& m, uint8_t* buffer, unsigned count);
unsigned ReadCounted(KorPrnModule& m, uint8_t* buffer, unsigned count, bool keepReleased);
bool SendCommandText(KorPrnModule& m, std::u16string_view text);
bool SendCommandAndRead(KorPrnModule& m, std::u16string_view text, uint8_t* reply, unsigned count);
// Sends command `index` and checks its echo; with `data` given, also reads the
// length-prefixed data block into it.
bool ExecuteCommand(KorPrnModule& m, unsigned index, std::vector<uint8_t>* data);
// The printer's status byte after a write, or none.
std::optional<uint8_t> StatusExchange(KorPrnModule& m, uint32_t pauseMs, int tries);
// 2 accepted (status 0), 1 refused (other status), 0 no answer.
uint8_t StatusResult(std::optional<uint8_t> status);
bool RestartPrinter(KorPrnModule& m, bool byCommand);

}  // namespace kp
