// Files the tool sends to the printer (firmware images and configuration files) and the
// copies it saves of the printer's configuration and report. The checks and the name rule
// are plain functions; the download worker and the save-as copy are members of the page
// bridge (page_bridge.h), which hands these pages to them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace configtool {

// Firmware image head: ESC "]V25MIHI" 00 29 ESC "\", then the image type.
inline constexpr std::array<uint8_t, 13> kFirmwareHead = {0x1B, 0x5D, 0x56, 0x32, 0x35, 0x4D, 0x49,
                                                          0x48, 0x49, 0x00, 0x29, 0x1B, 0x5C};
// Configuration file head: ESC "]V25MiHi".
inline constexpr std::array<uint8_t, 9> kConfigHead = {0x1B, 0x5D, 0x56, 0x32, 0x35,
                                                       0x4D, 0x69, 0x48, 0x69};
// Written after a configuration file has been sent.
inline constexpr std::array<uint8_t, 13> kConfigEndFrame = {0x1B, 0x5D, 0x56, 0x32, 0x35, 0x4D, 0x69,
                                                            0x48, 0x69, 0x00, 0x12, 0x1B, 0x5C};

inline constexpr int kDownloadParts = 100;
// Files above this size get a pause after every tenth part on the parallel and serial ports.
inline constexpr uint32_t kPauseAboveBytes = 102400;
inline constexpr uint32_t kParallelPartPauseMs = 500;
inline constexpr uint32_t kSerialPartPauseMs = 200;
inline constexpr uint32_t kParallelDownloadWriteTimeoutMs = 200000;
// Largest file the tool loads for a download (no image of this printer comes near it).
inline constexpr uint32_t kMaxDownloadFileSize = 64u * 1024u * 1024u;

// Whether `data` is a firmware image the printer takes: the head, a known type and a size
// that matches the length field of that type.
bool CheckFirmwareFile(const uint8_t* data, size_t size);
// Whether `data` is a configuration file: the head, the length field, the size and the
// closing ESC "\".
bool CheckConfigFile(const uint8_t* data, size_t size);

// The file name a download form carries: after the first "filename=" and the one character
// after it (the opening quote) up to the next double quote. None without "filename=" or
// without the closing quote. The name is returned whatever its length.
std::optional<std::string> FormFileName(const uint8_t* data, size_t size);

// The two kinds of save-as copy.
enum class SaveAsKind : uint8_t { Config, Report };

struct SaveAsRequest {
  std::string filterName;  // "CFG(*.cfg)" / "txt(*.txt)"
  std::string pattern;     // "*.cfg" / "*.txt"
  std::string defaultExt;  // ".cfg" / ".txt"
  std::string fetchedFile; // "conf.cfg" / "report.txt" in the page folder
};
SaveAsRequest SaveAsRequestFor(SaveAsKind kind);

// The name as it is saved: the default extension (with its dot) is appended when the name
// has no ".", ends with ".", or has its last "." before its last separator.
std::string WithDefaultExtension(std::string_view name, std::string_view defaultExt);
// The part of a path after its last backslash, or else after its last "/".
std::string BaseNameOf(std::string_view path);

}  // namespace configtool
