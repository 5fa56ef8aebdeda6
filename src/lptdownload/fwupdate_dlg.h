// The standalone updater's window logic (`FwUpdate`): one download page, the port box with
// its one entry, the five warning lines, the about box, reset, and the close guard.
// The window itself is IFwUpdateView (Qt in src/apps/fwupdate, a recorder in the tests).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "lptdownload/download_page.h"

namespace lpt {

inline constexpr const char* kFwUpdateCaption = "Norvik Printer 下载升级程式 V1.1";
inline constexpr const char* kFwUpdateAppName = "FwUpdate";
inline constexpr const char* kFwUpdateAboutCaption = "About FwUpdate";
inline constexpr const char* kFwUpdateAboutText = "FwUpdate Version 1.0";
inline constexpr const char* kFwUpdateAboutMenu = "&About FwUpdate...";
inline constexpr const char* kParallelPortName = "并口";
inline constexpr const char* kCloseRefused = "正在下载打印机版本，请稍后再关闭！";
// The warning lines of the download page, in their order on the window.
inline constexpr std::array<const char*, 5> kWarningTexts = {
    "建议由专业技术工程师进行本操作", "警告：请先使打印机进入下载模式", "才能按“下一步”进行版本更新",
    "注意：在下载过程中不能操作打印机", "否则打印机将无法正常工作"};

class IFwUpdateView : public IDownloadView {
 public:
  // The port box: its entries and the selected one.
  virtual void SetPortChoices(const std::vector<std::string>& entries, int selected) = 0;
  // The five transparent warning lines.
  virtual void SetWarningTexts(const std::array<std::string, 5>& texts) = 0;
  // The about entry of the window's menu (empty text: none).
  virtual void AddAboutMenu(const std::string& text) = 0;
  virtual void ShowAbout(const std::string& caption, const std::string& text) = 0;
};

class CFwUpdateDlg {
 public:
  CFwUpdateDlg(IFwUpdateView& view, CLptDownload& engine);

  void OnInitDialog();
  void OnReset();       // "取消"
  void OnStart();       // "下一步", or Enter
  void OnBrowse();      // "......"
  void OnTimer() { page_.DownloadTick(); }
  void OnAbout();
  // A close request or Escape: false (with the message) while downloading.
  bool OnCloseRequest();

  CDownloadPage& page() { return page_; }

 private:
  IFwUpdateView& view_;
  CDownloadPage page_;
};

}  // namespace lpt
