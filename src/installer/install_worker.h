// The installation worker and the controller a window (or the command line) drives.
//
// The worker installs a catalogue model on a port: older printers of the same shown name
// are purged and removed, the queue is added, optionally made the default, the LM family
// gets its shown name, and optionally CUPS's test page is printed. It reports through an
// IInstallView (status line, message boxes that block until closed) and ends by writing
// its result (1 done, -1 failed) as its last act.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "installer/install_info.h"
#include "platform/printer_system.h"

namespace installer {

inline constexpr const char* kProgramName = "PrnInstall";

// Status line texts.
inline constexpr const char* kStatusInstalling = "正在安装打印机驱动";
inline constexpr const char* kStatusFailed = "打印机驱动安装失败";
inline constexpr const char* kStatusInstalled = "打印机驱动安装成功";
inline constexpr const char* kStatusSettingDefault = "正在设置为默认打印机";
inline constexpr const char* kStatusPrintingTestPage = "正在打印测试页";
inline constexpr const char* kStatusComplete = "打印机驱动安装过程完成";
// Message box texts.
inline constexpr const char* kMsgInstallFailed = "打印机驱动安装失败！";
inline constexpr const char* kMsgInstalled = "打印机驱动安装成功！";
inline constexpr const char* kMsgCaptionOk = "OK";
inline constexpr const char* kMsgChoosePrinter = "请选择打印机！";
inline constexpr const char* kMsgChoosePort = "请选择端口！";
inline constexpr const char* kMsgNoManual = "该机型pdf文件不存在";

// Pauses between the steps, in clock milliseconds.
inline constexpr uint32_t kStepPauseMs = 100;

enum class MessageKind { Info, Error };

class IInstallView {
 public:
  virtual ~IInstallView() = default;
  // Called from the worker's thread.
  virtual void SetStatus(const std::string& text) = 0;
  // Returns when the user has closed the box. Called from the worker's thread.
  virtual void ShowMessage(const std::string& text, const std::string& caption, MessageKind kind) = 0;
};

struct InstallRequest {
  std::string model;        // catalogue model
  std::string port;         // port name or device URI; the detected USB port when there is one
  bool makeDefault = true;  // the radio pair starts on "是"
  bool testPage = false;    // and on "否"
};

// Runs one installation on the calling thread; `result` is written last (1 or -1). When
// *stop turns true the worker ends at its next step with -1 and without a box (the
// window's user abandoned it), and no later step (default printer, test page) runs.
void InstallWorker(CInstallInfo& info, IInstallView& view, const InstallRequest& request, std::atomic<int>& result,
                   const std::atomic<bool>* stop = nullptr);

// The model's manual when it is a readable file inside the manual folder ("" otherwise).
std::string ManualToOpen(const CInstallInfo& info, std::string_view model);
// Opens the model's manual with the desktop's viewer. false (after its message) when no
// model is chosen or the file is not a readable file inside the manual folder. The
// viewer's start is in *viewer (the window does not look at it; the command line says it).
bool OpenManual(const CInstallInfo& info, IInstallView& view, std::string_view model, plat::Err* viewer = nullptr,
                std::string* opened = nullptr);

// One installation at a time on a worker thread, with what a window shows of it: the
// status line, the result a timer polls, and the reason of a failure. While the worker
// runs, the CInstallInfo is its own: the window keeps its buttons off until Finish().
class CInstallController {
 public:
  CInstallController(CInstallInfo& info, IInstallView& view);
  ~CInstallController();  // waits for a running worker
  CInstallController(const CInstallController&) = delete;
  CInstallController& operator=(const CInstallController&) = delete;

  // Starts the worker; false while one runs.
  bool Start(InstallRequest request);
  // 0 while running (or idle), 1 finished, -1 failed: what the window's timer polls.
  int InstallResult() const { return result_.load(); }
  bool Installing() const { return installing_.load(); }
  // After InstallResult turned non-zero: ends the run and gives its result (the
  // timer's step that re-enables the buttons); 0 when nothing ran.
  int Finish();
  // Runs one installation on the calling thread (the command line).
  int RunHere(const InstallRequest& request);
  // Waits until a running worker has ended (a window that goes away).
  void WaitForWorker();
  // Abandons a running installation and waits for its worker to end: the request the
  // printing system is working on ends at once and the worker stops at its next step
  // (result -1, no box). From the window's thread; the worker must not be waiting for a
  // box of the window (the window lets such waits go first).
  void Abandon();

  std::string StatusText() const;
  // Why the last installation failed, in the system's words ("" when it did not).
  std::string Problem() const;
  // Who answers when the printing system asks for a password (window: a dialog;
  // command line: the terminal).
  void SetPasswordQuestion(plat::PasswordQuestion question);

 private:
  class Relay;
  CInstallInfo& info_;
  std::unique_ptr<Relay> relay_;
  std::atomic<int> result_{0};
  std::atomic<bool> installing_{false};
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace installer
