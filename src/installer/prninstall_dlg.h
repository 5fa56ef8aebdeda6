// The installer's window logic without a toolkit: the three pages on one form (driver
// installation, manual browsing, firmware download), the page buttons, "下一步" and
// "取 消", the timers that watch the installation (50 ms) and the download (100 ms), the
// exit and close guards, and the worker's message boxes and CUPS's password question
// carried over to the window's thread. The window itself is an IPrnInstallView (Qt in
// src/apps/prninstall, a recorder in the tests); controls are named by their ids.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "installer/install_info.h"
#include "installer/install_worker.h"
#include "lptdownload/download_page.h"
#include "lptdownload/lpt_download.h"
#include "platform/mutex.h"
#include "transport/installer/usb_port.h"

namespace installer {

// The form's controls by id.
namespace ctl {
enum : int {
  kPageInstall = 1000,  // page buttons
  kPageManual = 1001,
  kPageUpdate = 1002,
  kExit = 1003,
  kPortBox = 1004,
  kSeriesBox = 1005,
  kModelList = 1006,
  kDefaultYes = 1007,  // radio pairs: the first of each pair names the pair
  kDefaultNo = 1008,
  kTestPageYes = 1009,
  kTestPageNo = 1010,
  kReset = 1013,  // "取 消"
  kNext = 1014,   // "下一步"
  kPortLabel = 1015,
  kModelLabel = 1016,
  kDefaultLabel = 1017,
  kTestPageLabel = 1018,
  kImageLabel = 1020,
  kImagePath = 1021,
  kBrowse = 1022,
  kWarning2 = 1023,
  kProgress = 1024,
  kProgressLabel = 1025,
  kBackground = 1026,
  kStatusLabel = 1027,
  kStatus = 1028,
  kWarning3 = 1029,
  kWarning4 = 1030,
  kWarning5 = 1031,
  kWarningPicture = 1032,
  kWarning1 = 1033,
  kTitle = 1034,
  kManualHint1 = 1035,
  kManualHint2 = 1036,
  kUsbMessage = 1037,
};
}  // namespace ctl

enum Page : int { kInstallPage = 0, kManualPage = 1, kUpdatePage = 2 };

inline constexpr const char* kWindowCaption = "Norvik PrnInstall V1.107.0";
inline constexpr const char* kTitleInstall = "驱动程序安装";
inline constexpr const char* kTitleManual = "操作手册浏览";
inline constexpr const char* kTitleUpdate = "下载升级程式";
inline constexpr const char* kUsbMessageFormat = "软件自动检测到与打印机连接的USB端口为：%s\n";
inline constexpr const char* kMsgUsbUnreadable = "未能正确获取连接打印机信息";
inline constexpr const char* kMsgExitInstalling = "正在安装打印机驱动，请稍后再退出！";
inline constexpr const char* kMsgExitDownloading = "正在下载打印机版本，请稍后再退出！";
inline constexpr const char* kMsgCloseInstalling = "正在安装打印机驱动，请稍后再关闭！";
inline constexpr const char* kMsgCloseDownloading = "正在下载打印机版本，请稍后再关闭！";
// Asked when the window is closed while the installation waits on the printing system.
inline constexpr const char* kAskAbandonInstall = "正在安装打印机驱动。是否放弃安装并关闭窗口？";
inline constexpr const char* kManualHint1Text = "选择您需要阅览的打印机型号，按“下一步”打开相关的打印机说明";
inline constexpr const char* kManualHint2Text = "注意：此打印机说明书为PDF文件格式，阅览前请先安装PDF阅读软件";
inline constexpr const char* kParallelPortEntry = "并口";
inline constexpr const char* kPreferredPort = "LPT1:";
inline constexpr uint32_t kInstallTickMs = 50;

// Colours the window gives its texts (RGB).
inline constexpr unsigned kTitleColour = 0x004080;  // page title and the first manual hint
inline constexpr unsigned kWindowBrush = 0xFFFFFF;

// The page-only controls (those not always shown) that are visible on `page`.
std::set<int> PageControls(int page, bool usbDetected);
// Every control that belongs to some page.
const std::set<int>& AllPageControls();
// The index of the first entry that begins with `prefix` (ASCII letters without regard to
// case, as a list control's prefix search); -1 when none does.
int FindPrefix(const std::vector<std::string>& entries, const std::string& prefix);
// The same, else 0; -1 for an empty list.
int FindPrefixOrFirst(const std::vector<std::string>& entries, const std::string& prefix);
// Sorts as a sorted list box shows its entries: ASCII letters without regard to case.
void SortLikeListBox(std::vector<std::string>* entries);

// What the logic needs of its window. Every call comes on the window's thread except
// WakeForWorker.
class IPrnInstallView : public lpt::IDownloadView {
 public:
  virtual void ShowControl(int id, bool show) = 0;
  // Plain texts, the transparent texts (redrawn at once) and the detection message.
  virtual void SetControlText(int id, const std::string& text) = 0;
  // Page button faces: `current` shows its highlight face at rest, the others their plain one.
  virtual void SetPageFaces(int current) = 0;
  // The port box, the series box and the model list: entries as given, and the selection.
  virtual void SetEntries(int id, const std::vector<std::string>& entries) = 0;
  virtual void SetSelection(int id, int index) = 0;  // -1: none
  virtual int Selection(int id) = 0;
  // A radio pair named by its first button: 0 first ("是"), 1 second ("否").
  virtual void SetRadio(int firstId, int value) = 0;
  virtual int Radio(int firstId) = 0;
  // Timer 1, the installation's watch.
  virtual void StartInstallTimer(uint32_t ms) = 0;
  virtual void StopInstallTimer() = 0;
  virtual void RepaintAll() = 0;
  // Closes the window; `ok`: the exit button's OK ending.
  virtual void EndDialog(bool ok) = 0;
  // CUPS's password question in a dialog of the window; false when the user cancels.
  virtual bool AskPassword(const std::string& prompt, std::string* password) = 0;
  // From any thread: the worker has something for the window; call DeliverWorkerRequests
  // on the window's thread soon.
  virtual void WakeForWorker() = 0;
};

class CPrnInstallDlg {
 public:
  // `programFolder`: where the catalogue lies (empty: beside the program).
  CPrnInstallDlg(IPrnInstallView& view, std::string programFolder = {});
  // Lets a worker that waits for the window go on unanswered, and waits for it to end.
  ~CPrnInstallDlg();
  CPrnInstallDlg(const CPrnInstallDlg&) = delete;
  CPrnInstallDlg& operator=(const CPrnInstallDlg&) = delete;

  void OnInitDialog();
  void OnPageButton(int id);  // 1000, 1001, 1002
  void OnExit();              // 1003
  void OnSeriesChanged() { FillModelList(); }
  void OnBrowse() { page_.ChooseImage(); }
  void OnNext();   // 1014
  void OnReset();  // 1013: ResetForm
  void OnInstallTimer();
  void OnDownloadTimer() { page_.DownloadTick(); }
  // A close request or Escape: false (with the message) while a worker runs; while an
  // installation waits on the printing system the user is asked whether to abandon it
  // (then the worker is stopped, nothing more is installed, and the window may close).
  bool OnCloseRequest();
  // On the window's thread: shows the boxes and questions the worker waits on.
  void DeliverWorkerRequests();

  void DetectUsbPrinter();
  void ShowInstallPage();
  void ShowManualPage();
  void ShowUpdatePage();
  void FillModelList();
  void StartInstall();
  void OpenManualOfSelection();
  void ResetForm();
  // Stops a running installation and waits for its worker (the window is closing).
  void AbandonInstall();

  bool Installing() const { return controller_.Installing(); }
  bool Downloading() const { return page_.Downloading(); }
  bool Busy() const { return Installing() || Downloading(); }
  int InstallResult() const { return controller_.InstallResult(); }

  CInstallInfo& info() { return info_; }
  lpt::CDownloadPage& downloadPage() { return page_; }
  CInstallController& controller() { return controller_; }
  const std::vector<std::string>& portEntries() const { return portEntries_; }
  const std::vector<std::string>& seriesEntries() const { return seriesEntries_; }
  const std::vector<std::string>& modelEntries() const { return modelEntries_; }

  // The window's data.
  int currentPage = kInstallPage;
  std::string modelName;
  std::string portChoice;  // as shown in the port box (or the detected USB port)
  bool usbDetected = false;
  std::string usbPortName;
  int makeDefault = 0;  // 0 "是", 1 "否"
  int testPage = 1;

 private:
  class WorkerView;
  class WindowView;
  struct Request;

  void TakeControls();
  void PushData();
  void ShowPage(int page);
  void FillPorts();
  void SetList(int id, std::vector<std::string>* store, std::vector<std::string> entries, int selected);
  std::string SelectedText(int id, const std::vector<std::string>& entries);
  // What the worker is given for the chosen port: the device URI of a port the printing
  // system listed, else the name.
  std::string PortArgument() const;
  // The entry to preselect: the first that begins with "LPT1:"; else (CUPS names its
  // devices in words) the device of LPT1; else the first.
  int PreferredPort(const std::vector<std::string>& entries) const;
  // Worker thread: hands `r` to the window and waits until it has been answered.
  void Post(const std::shared_ptr<Request>& r);
  bool AskPasswordFromAnyThread(const std::string& prompt, std::string* password);

  IPrnInstallView& view_;
  CInstallInfo info_;
  CUSBPort usb_;
  lpt::CLptDownload engine_;
  std::unique_ptr<WorkerView> workerView_;
  std::unique_ptr<WindowView> windowView_;

  std::thread::id windowThread_;
  plat::Mutex mu_;  // also guards the answer fields of the queued requests
  std::condition_variable answered_;
  std::deque<std::shared_ptr<Request>> requests_ KP_GUARDED_BY(mu_);
  bool closing_ KP_GUARDED_BY(mu_) = false;
  bool showingWorkerBox_ = false;  // window's thread only

  std::vector<std::string> portEntries_, seriesEntries_, modelEntries_;
  std::vector<PortEntry> listedPorts_;  // what the printing system offered (name and URI)
  std::string shownStatus_;

  // Last: they end their workers first when the window goes.
  CInstallController controller_;
  lpt::CDownloadPage page_;
};

}  // namespace installer
