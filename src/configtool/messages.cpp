/*
 * Serves the tool's fixed texts from a constant table that has one row per message id and one
 * column per language. The current language is a single atomic number: SetLanguage stores it, and
 * each lookup that names no language reads it afresh. Lookups hand out pointers to literals, so
 * memory is needed only where a text is joined with another or converted to code page 936.
 */
#include "configtool/messages.h"

#include <atomic>

#include "platform/text.h"

namespace configtool {
namespace {

// One row of the table. The rows below are filled by position, so their order must follow MsgId
// exactly; the names at the ends of the rows are not checked by the compiler.
struct Texts {
  const char* english;
  const char* chinese;
};

// Quoted exactly, spaces and full-width punctuation included.
constexpr Texts kMessages[kMsgCount] = {
    {"Brane Pellam Printer Config Tool V", "Norvik 高速系列打印机配置工具V"},  // MsgTitle
    {"About...", "关于本程序"},  // MsgAbout
    {"State:", "连接状态:"},  // MsgStateLabel
    {"LPT Port", "并行接口"},  // MsgLptPort
    {"USB Port", "USB接口"},  // MsgUsbPort
    {"COM Port", "串行接口"},  // MsgComPort
    {"Baud :", "波特率:"},  // MsgBaudLabel
    {"Format :", "串口格式:"},  // MsgFormatLabel
    {"SelectPort:", "  选择接口:"},  // MsgSelectPort
    {"Connect", "连 接"},  // MsgConnect
    {"DisConnect", "断开连接"},  // MsgDisconnect
    {" Cannot open port !", "打开端口失败!"},  // MsgOpenPortFailed
    {"Fail to connect printer, please check connection", "连接失败，请检查线路及设备!"},  // MsgConnectFailed
    {"Printer has been successfully connected ", "已连接!"},  // MsgConnected
    {"Connecting the printer, please wait!", "正在连接打印机，请等待!"},  // MsgConnecting
    {"This change requires a reset of the printer, please wait ", "当前修改使打印机复位,请不要退出! (重启后程序将自动连接!)"},  // MsgResetPending
    {"The printer is rebooting. Are you sure to stop the Configuration Tool anyway!", "正在等待打印机重启，确定退出吗!"},  // MsgConfirmQuitRestart
    {"Communication error, check the connection and restart the config tool! ", "不能与打印机正常通讯，请关闭本程序并重试!"},  // MsgCommError
    {" is loaded !", " 已加载 !"},  // MsgLoaded
    {"invalid firmware, please select a valid firmware", "文件格式不正确 ， 下载失败!  "},  // MsgBadFirmware
    {"Firmware download in process, please wait ", "开始发送数据，请等待!"},  // MsgFirmwareSending
    {"Download process completed, config tool terminates in few seconds", "版本文件已发送完毕，打印机将开始下载进程(下载完成前不要关闭打印机）! "},  // MsgFirmwareDone
    {"Download failed, config tool terminates in few seconds", "数据发送失败, 本程序将断开连接 !"},  // MsgFirmwareFailed
    {"Sending data to printer : ", "正在发送数据到打印机： "},  // MsgSendingProgress
    {"invalid cfg file, please select a valid file", "配置文件格式不正确 ， 下载失败!  "},  // MsgBadConfig
    {"Cfg download in process, please wait ", "开始下载进程，请等待!"},  // MsgConfigSending
    {"Download process completed, config tool terminates in few seconds", "配置文件已下载到打印机，应用程序将退出 !"},  // MsgConfigDone
    {"Download failed, config tool terminates in few seconds", "下载失败, 应用程序将退出 !"},  // MsgConfigFailed
    {"Download in process , do you sure stop the app? ", "正在发送数据, 确认退出吗 !"},  // MsgConfirmQuitDownload
    {"Change the uartport setting , config tool terminates in few seconds", "接口参数已更改，程序将自动关闭 !"},  // MsgSerialChanged
    {"Not connected to printer", "未连接到打印机"},  // MsgNotConnected
    {" already exists, overwrite it?", "已存在,覆盖它吗?"},  // MsgAlreadyExists
    {" is not on this printer !", " 打印机上没有此页面 !"},  // MsgPageMissing
};

// Starts at 0, so texts are English until SetLanguage is called.
std::atomic<uint8_t> gLanguage{0};

}  // namespace

// The number is stored unchecked: 2 reads back as 2 and still selects Chinese.
void SetLanguage(uint8_t index) { gLanguage.store(index); }
uint8_t Language() { return gLanguage.load(); }

const char* MessageTextIn(MsgId id, uint8_t language) {
  // MsgId is a uint8_t underneath, so a cast can carry a number past the last row; this test keeps
  // it from indexing outside the table.
  if (id >= kMsgCount) return "";
  return language == 0 ? kMessages[id].english : kMessages[id].chinese;
}

// A pointer obtained earlier keeps its old text after the language changes.
const char* MessageText(MsgId id) { return MessageTextIn(id, Language()); }

std::string ToCp936(const std::string& utf8) {
  std::string out;
  plat::Utf8ToCp936(utf8, &out);  // on failure `out` keeps what could be converted
  return out;
}

std::string MessageTextCp936(MsgId id) { return ToCp936(MessageText(id)); }

// Both title texts end in "V", so version 1.5 reads "V1.5".
std::string WindowTitle() { return std::string(MessageText(MsgTitle)) + kVersionText; }

}  // namespace configtool
