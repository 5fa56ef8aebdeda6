// The main window's logic without a toolkit: start-up, the port choice, Connect and
// Disconnect with their guards, and the glue between the page bridge, the browser wrapper
// and the view. One object for the life of the window.
//
// "The window's thread" is whoever holds the window lock: the view's handlers, the
// browser's requests and the workers' last steps all take it, so that they run one at a
// time as on a single window thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "configtool/explorer.h"
#include "configtool/main_view.h"
#include "configtool/page_bridge.h"
#include "configtool/panel_state.h"
#include "configtool/sys_info.h"
#include "platform/folders.h"
#include "transport/tool/port_set.h"

namespace configtool {

inline constexpr uint32_t kPortTimeoutMs = 10000;
inline constexpr int kPortListSize = 16;

// The program: one running copy at a time.
class ClkApp {
 public:
  // Takes the single-instance lock; shows "One Program is running" and returns false when
  // another copy holds it, or what is wrong when the lock cannot be made at all.
  bool InitInstance(IMainView& view);
  void ExitInstance() { lock_.reset(); }

 private:
  std::unique_ptr<plat::InstanceLock> lock_;
};

class ClkDlg : public IBridgeWindow {
 public:
  explicit ClkDlg(IMainView& view);
  ~ClkDlg() override;
  ClkDlg(const ClkDlg&) = delete;
  ClkDlg& operator=(const ClkDlg&) = delete;

  // Where the data folder is taken from; without a call the program's own folder (or its
  // per-user copy) is used. Call before OnInitDialog.
  void UseFolders(std::string shippedFolder, std::string userFolder, bool shippedWritable);

  // The language the window initialises with: Chinese (1) unless the program's language
  // is English (0: --lang en or an English locale). Call before OnInitDialog.
  void UseLanguage(uint8_t index) { language_ = index; }
  // Window initialisation: settings, language, controls, panel state, welcome page.
  void OnInitDialog();
  // Button 1 (and the Enter key).
  void OnConnect();
  // Button 2, the Esc key and the close request end here; the workers call it too.
  void OnDisconnect();
  // The window's close request.
  void OnClose();
  // Selection change in the interface list.
  void OnSelchangeInterface();
  // The configured port object of `kind`, or none.
  tool::CIface* SelectPort(int kind, int portNumber, int baudIndex, int formatIndex);
  tool::CUartPort* ConfigureSerial(int portNumber, int baudIndex, int formatIndex);

  CPanelState& PanelState() { return ps_; }
  CSysInfo& Settings() { return settings_; }
  CPageBridge& Bridge() { return bridge_; }
  CExplorer1& Explorer() { return explorer_; }
  tool::PortSet& Ports() { return ports_; }
  bool CloseRequested() const { return closeRequested_.load() != 0; }

  // ---- IBridgeWindow ----
  void NavigateBrowser(const std::string& localPath, const NavigationEvent* like) override;
  void DisconnectAction() override;
  void EnableConnectButton() override;
  void BrowserClientSize(int* width, int* height) override;
  std::optional<std::string> SaveAsDialog(const SaveAsRequest& request) override;
  AnswerButton AskOkCancel(const std::string& text) override;
  bool OfferDownload(const std::string& localFile, const std::string& fileName) override;
  std::optional<std::string> UploadedFile(const std::string& fileName) override;
  std::recursive_mutex& WindowLock() override { return windowLock_; }

 private:
  void InitControls();
  // The settings field that remembers the port number of an interface kind.
  uint8_t& SavedPortNumber(int kind);

  IMainView& view_;
  std::recursive_mutex windowLock_;
  CSysInfo settings_;
  CPanelState ps_;
  tool::PortSet ports_;
  CPageBridge bridge_;
  CExplorer1 explorer_;
  std::atomic<uint8_t> closeRequested_{0};
  uint8_t language_ = 1;
  std::atomic<bool> shuttingDown_{false};
  struct Folders {
    std::string shipped, user;
    bool writable = true;
  };
  std::optional<Folders> folders_;
};

}  // namespace configtool
