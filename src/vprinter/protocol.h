// The bytes of the printer's protocols, named once: framing bytes, the mode signature
// and its functions, the command table's groups and functions, answer markers, and the
// limits that keep every buffer of the printer bounded. The logic in the other files of
// the printer uses these names, never the raw values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vprinter::proto {

// ---- framing bytes ---------------------------------------------------------------------
inline constexpr uint8_t kGs = 0x1D;     // starts a command of the table or the mode signature
inline constexpr uint8_t kEsc = 0x1B;    // starts a file head, the 24-pin sequence, the print language
inline constexpr uint8_t kSub = 0x1A;    // second byte of the mode signature
inline constexpr uint8_t kXon = 0x11;
inline constexpr uint8_t kXoff = 0x13;
inline constexpr uint8_t kBel = 0x07;    // ESC GS BEL: the print head mode sequence
inline constexpr uint8_t kFileHeadMark = 0x5D;  // ESC ]: a firmware or configuration file
inline constexpr uint8_t kEndMark = 0x5C;       // ESC \: ends a panel request; the reverse-channel hello

// ---- the mode signature (1D 1A 1B 1C 1D "MODE") and the function byte after it ------------
inline constexpr uint8_t kModeSig[9] = {kGs, kSub, kEsc, 0x1C, kGs, 0x4D, 0x4F, 0x44, 0x45};
inline constexpr uint8_t kModeHandshake = 0x00;  // answered with its echo
inline constexpr uint8_t kModeEnterPanel = 0x15;
inline constexpr uint8_t kModeLeavePanel = 0x16;
inline constexpr uint8_t kModePanelFrame = 0x7A;  // a request frame follows: length, text, ESC '\'
inline constexpr uint8_t kModeFirmware = 0x55;

// ---- USB vendor requests (first bytes of the request's data) -------------------------------
inline constexpr uint8_t kVendorPanelChannel[2] = {kGs, kSub};  // + kPanelChannelOpen / kPanelChannelClose
inline constexpr uint8_t kPanelChannelOpen = 0x01;
inline constexpr uint8_t kPanelChannelClose = 0x1B;
inline constexpr uint8_t kVendorPrinterReset = 0x02;

// ---- command bytes outside the table ---------------------------------------------------
// One-byte tests: a lone byte outside a print run.
inline constexpr uint8_t kOneByteTestC = 0x43;
inline constexpr uint8_t kOneByteTestG = 0x47;
// ESC GS BEL <fn>: 0C a b c chooses the head (c = 1: 24 pins), 00 sets the chosen one.
inline constexpr uint8_t kHeadChoose = 0x0C;
inline constexpr size_t kHeadChooseParams = 3;
inline constexpr uint8_t kHeadChoose24 = 0x01;
inline constexpr uint8_t kHeadSet = 0x00;

// ---- the command table: 1D <group> <fn> [<sub>] ------------------------------------------
inline constexpr uint8_t kGroupTest = 0x01;
inline constexpr uint8_t kGroupWrite = 0x02;
inline constexpr uint8_t kGroupRead = 0x03;

// Numeric test 1D 01 60 <sub>: sub 0B answers 2 bytes, 0C and 0D run as long tests.
inline constexpr uint8_t kTest4Short = 0x0B;
inline constexpr uint8_t kTest4LongA = 0x0C;
inline constexpr uint8_t kTest4LongB = 0x0D;

// Dot frame 1D 02 23 ...: the byte at kDotMarkerAt says what it is, kDotEnd ends it.
inline constexpr uint8_t kDotEnd = 0x80;
inline constexpr size_t kDotMarkerAt = 3;
inline constexpr size_t kDotMinFrame = 8;
inline constexpr size_t kDotMaxFrame = 255;
inline constexpr uint8_t kDotTest = 0x00;
inline constexpr uint8_t kDotPattern = 0x01;

// Status byte of a confirmed write.
inline constexpr uint8_t kWriteAccepted = 0x00;
inline constexpr uint8_t kWriteRefused = 0x01;

// Marker of a block answer: kRestartMark when the printer restarts after it.
inline constexpr uint8_t kRestartMark[2] = {0x55, 0xAA};

// Settings blocks (the EDS block and the blocks of 1D 02 62): a 24-byte header with the
// payload length at offset 16.
inline constexpr size_t kBlockHeader = 24;
inline constexpr size_t kBlockLengthAt = 16;
inline constexpr size_t kEdsPinsAt = kBlockHeader + 1;
inline constexpr size_t kMacLength = 6;
inline constexpr uint8_t kMacBlockParam = 0x00;  // P of 1D 02 62 whose first block holds the MAC

// Configuration file head: ESC ] V25MiHi, 2 bytes, the content length (low byte first).
inline constexpr size_t kFileHeadLength = 9;
inline constexpr size_t kConfigHeadLength = 13;
inline constexpr size_t kConfigLengthAt = 11;

// USB: zero bytes that fill a 10-byte mode command to one 64-byte packet.
inline constexpr size_t kUsbCommandPad = 64 - 10;

// Serial speeds the printer switches to by itself.
inline constexpr uint32_t kSerialPanelBaud = 57600;
inline constexpr uint32_t kSerialDownloadBaud = 115200;
inline constexpr int kXonXoffPairsForPanel = 10;

// DTR: this many falls, each within kDtrPulseGapMs of the last, reset the printer.
inline constexpr uint32_t kDtrPulseGapMs = 1000;
inline constexpr int kDtrResetFalls = 5;

// ---- raw parallel registers -------------------------------------------------------------
inline constexpr uint8_t kRegNotBusy = 0x80, kRegPaperOut = 0x20, kRegSelect = 0x10, kRegNoError = 0x08;
inline constexpr uint8_t kRegStrobe = 0x01;    // control bit: a rising edge takes the data register
inline constexpr uint8_t kRegControlIdle = 0x04;

// ---- limits that keep every buffer bounded whatever the host sends ------------------------
inline constexpr size_t kMaxEdsPayload = 4096;
inline constexpr size_t kMaxValueData = 1024;
inline constexpr size_t kMaxMacFrame = 4096;
inline constexpr size_t kMaxTableImage = 0xFFFF;
inline constexpr size_t kMaxPanelRequest = 4096;
inline constexpr size_t kMaxHeldOutput = 64 * 1024;
inline constexpr size_t kMaxScriptMatch = 4096;
inline constexpr size_t kMaxLongTestParams = 16;

}  // namespace vprinter::proto
