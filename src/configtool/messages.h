// The tool's own texts: one table of messages in English and Simplified Chinese, and the
// few texts that are the same in both languages. Texts are UTF-8; where bytes in the tool's
// legacy code page are needed (a console or file that expects them) use MessageTextCp936.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace configtool {

enum MsgId : uint8_t {
  MsgTitle,
  MsgAbout,
  MsgStateLabel,
  MsgLptPort,
  MsgUsbPort,
  MsgComPort,
  MsgBaudLabel,
  MsgFormatLabel,
  MsgSelectPort,
  MsgConnect,
  MsgDisconnect,
  MsgOpenPortFailed,
  MsgConnectFailed,
  MsgConnected,
  MsgConnecting,
  MsgResetPending,
  MsgConfirmQuitRestart,
  MsgCommError,
  MsgLoaded,
  MsgBadFirmware,
  MsgFirmwareSending,
  MsgFirmwareDone,
  MsgFirmwareFailed,
  MsgSendingProgress,
  MsgBadConfig,
  MsgConfigSending,
  MsgConfigDone,
  MsgConfigFailed,
  MsgConfirmQuitDownload,
  MsgSerialChanged,
  MsgNotConnected,
  MsgAlreadyExists,
  MsgPageMissing,  // after a page name: the printer has no such page
  kMsgCount
};

// 0 = English, 1 = Chinese. The window sets 1 at start and nothing changes it afterwards.
void SetLanguage(uint8_t index);
uint8_t Language();

// The text of `id` in the current language ("" for an unknown id).
const char* MessageText(MsgId id);
// The text in a given language (0 or 1; anything else counts as 1).
const char* MessageTextIn(MsgId id, uint8_t language);
// The text in code page 936 bytes.
std::string MessageTextCp936(MsgId id);
// Any UTF-8 text in code page 936 bytes (what can be converted).
std::string ToCp936(const std::string& utf8);

// Texts outside the table.
inline constexpr const char* kOneProgramRunning = "One Program is running";
inline constexpr const char* kConfigToolCaption = "Config Tool";
inline constexpr const char* kVersionText = "1.5";
inline constexpr const char* kCountdownFormat = " %d";  // after MsgResetPending
inline constexpr const char* kProgressSuffix = "/100";  // after MsgSendingProgress and the number
inline constexpr const char* kInstanceLockName = "larkspur_webpanel";
inline constexpr const char* kAboutCaption = "关于本程序";
inline constexpr const char* kAboutText = "高速系列打印机配置工具 版本: V";

// Window title: MsgTitle followed by the version.
std::string WindowTitle();

// The serial choice lists, by table index.
inline constexpr std::array<const char*, 6> kBaudTable = {"19200", "9600", "4800",
                                                          "2400",  "1200", "600"};
inline constexpr std::array<const char*, 6> kFormatTable = {
    "8Bit No   1Stop", "8Bit No   2Stop", "8Bit Even 1Stop",
    "8Bit Odd  1Stop", "8Bit Mark 1Stop", "8Bit Spc  1Stop"};

}  // namespace configtool
