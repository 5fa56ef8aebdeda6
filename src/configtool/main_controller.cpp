/*
 * Claims the single running copy, then runs the window's cycle of connecting and disconnecting: it
 * selects a port, puts it into panel mode and moves the browser between the welcome page and the
 * home page. OnInitDialog has to come first, as it loads the settings, attaches the page bridge to
 * the browser wrapper and fills the lists that OnConnect reads back. ps_.port carries the selected
 * port and closeRequested_ carries a close request over to the disconnect that completes it. The
 * methods at the end pass the page bridge's requests on to the view or the browser wrapper.
 */
#include "configtool/main_controller.h"

#include <string>

#include "configtool/messages.h"
#include "platform/world.h"

namespace configtool {

// ---- ClkApp -------------------------------------------------------------------------------

bool ClkApp::InitInstance(IMainView& view) {
  lock_ = plat::world().AcquireInstanceLock(kInstanceLockName);
  if (!lock_) {
    // An empty problem text means that another copy holds the lock.
    const std::string problem = plat::world().InstanceLockProblem(kInstanceLockName);
    view.MessageBox(problem.empty() ? kOneProgramRunning : problem, "", MessageBoxKind::Info);
    return false;
  }
  return true;
}

// ---- ClkDlg -------------------------------------------------------------------------------

ClkDlg::ClkDlg(IMainView& view)
    : view_(view), bridge_(ps_, *this), explorer_(view, windowLock_) {}

ClkDlg::~ClkDlg() {
  // The workers end by themselves once asked to; their closing Disconnect has nothing
  // left to act on.
  shuttingDown_.store(true);
  // shuttingDown_ is already set, so a worker that now calls OnDisconnect returns before it tries
  // for windowLock_. Both stop flags go up before the first Join so that the workers wind down
  // side by side.
  ps_.stopRestartWait.store(1);
  ps_.stopDownload.store(1);
  // The workers must be finished before the members go: explorer_, bridge_ and ports_ are
  // destroyed before ps_, which holds the threads.
  ps_.restartThread.Join();
  ps_.downloadThread.Join();
}

void ClkDlg::UseFolders(std::string shippedFolder, std::string userFolder, bool shippedWritable) {
  folders_ = Folders{std::move(shippedFolder), std::move(userFolder), shippedWritable};
}

void ClkDlg::OnInitDialog() {
  std::lock_guard<std::recursive_mutex> window(windowLock_);
  if (folders_)
    settings_.LoadSettingsFrom(folders_->shipped, folders_->user, folders_->writable);
  else
    settings_.LoadSettings();
  // Must precede InitControls, which reads the label texts once and does not refresh them later.
  SetLanguage(language_);

  closeRequested_.store(0);
  InitControls();

  ps_.owner = &view_;
  ps_.settings = &settings_;
  ps_.ResetPanelState();
  // Needs programFolder from the loaded settings, and must precede the navigation below, which
  // goes through the attached bridge.
  explorer_.Attach(&bridge_, settings_.programFolder + "/uploads");

  ps_.SetStatus(MessageText(MsgNotConnected), false);
  bridge_.WriteWelcomePage();
  NavigateBrowser(bridge_.LocalFileOf(std::string("/") + kWelcomePageFile), nullptr);
}

void ClkDlg::InitControls() {
  view_.SetWindowTitle(WindowTitle());
  view_.SetControlText(kIdUartGroup, "");
  view_.SetControlText(kIdBaudLabel, MessageText(MsgBaudLabel));
  view_.SetControlText(kIdFormatLabel, MessageText(MsgFormatLabel));

  view_.SetListItems(kIdBaudList, {kBaudTable.begin(), kBaudTable.end()});
  // A saved index outside the table leaves the list without a selection.
  view_.SetListSelection(kIdBaudList, settings_.uartBaudI);
  view_.SetListItems(kIdFormatList, {kFormatTable.begin(), kFormatTable.end()});
  view_.SetListSelection(kIdFormatList, settings_.uartFormatI);
  // The order matters: OnSelchangeInterface and OnConnect use the index of an entry as the
  // interface kind.
  view_.SetListItems(kIdInterfaceList, {MessageText(MsgUsbPort), MessageText(MsgLptPort), MessageText(MsgComPort)});
  std::vector<std::string> ports;
  for (int i = 1; i <= kPortListSize; ++i) ports.push_back(std::to_string(i));
  view_.SetListItems(kIdPortList, ports);
  // A fallback: if the saved interface gives no selection, OnSelchangeInterface returns early and
  // the list stays on port 1.
  view_.SetListSelection(kIdPortList, 0);
  view_.SetListSelection(kIdInterfaceList, settings_.port);
  OnSelchangeInterface();

  view_.SetControlText(kIdSelectLabel, MessageText(MsgSelectPort));
  view_.SetControlText(kIdConnect, MessageText(MsgConnect));
  view_.SetControlText(kIdDisconnect, MessageText(MsgDisconnect));
  view_.SetControlText(kIdStatusBar, MessageText(MsgStateLabel));
}

void ClkDlg::OnSelchangeInterface() {
  std::lock_guard<std::recursive_mutex> window(windowLock_);
  const int kind = view_.ListSelection(kIdInterfaceList);
  if (kind < 0) return;
  // Port numbers count from 1 and list entries from 0: a saved 3 selects index 2, while a saved 0
  // gives -1, no selection.
  view_.SetListSelection(kIdPortList, SavedPortNumber(kind) - 1);
  const bool serial = kind == tool::kKindSerial;
  for (int id : {kIdUartGroup, kIdBaudLabel, kIdFormatLabel, kIdBaudList, kIdFormatList})
    view_.EnableControl(id, serial);
}

// Returns a reference so that OnConnect can store through it. A kind that is neither USB nor
// parallel ends at the serial field.
uint8_t& ClkDlg::SavedPortNumber(int kind) {
  return kind == tool::kKindUsb        ? settings_.usb
         : kind == tool::kKindParallel ? settings_.lpt
                                       : settings_.uart;
}

tool::CIface* ClkDlg::SelectPort(int kind, int portNumber, int baudIndex, int formatIndex) {
  return ports_.SelectPort(kind, portNumber, baudIndex, formatIndex);
}

tool::CUartPort* ClkDlg::ConfigureSerial(int portNumber, int baudIndex, int formatIndex) {
  return ports_.ConfigureSerial(portNumber, baudIndex, formatIndex);
}

void ClkDlg::OnConnect() {
  std::lock_guard<std::recursive_mutex> window(windowLock_);
  // Drops a close request left from an earlier OnClose, so that a later OnDisconnect goes back to
  // the welcome page instead of ending the dialog.
  closeRequested_.store(0);
  ps_.SetStatus(MessageText(MsgConnecting), false);

  const int format = view_.ListSelection(kIdFormatList);
  const int baud = view_.ListSelection(kIdBaudList);
  const int portNumber = view_.ListSelection(kIdPortList) + 1;
  const int kind = view_.ListSelection(kIdInterfaceList);

  tool::CIface* port = SelectPort(kind, portNumber, baud, format);
  ps_.port.store(port);
  // A null port takes the same failure path as one that does not enter panel mode. Settings are
  // written only after success, so a failed attempt leaves the saved choice alone.
  if (port != nullptr && port->EnterPanelMode()) {
    settings_.port = port->kind;
    SavedPortNumber(port->kind) = static_cast<uint8_t>(portNumber);
    if (port->kind == tool::kKindSerial) {
      // Read back from the port object, so that the saved indexes are those it holds and not
      // merely the ones selected in the lists.
      settings_.uartBaudI = ports_.serial.baudIndex;
      settings_.uartFormatI = ports_.serial.formatIndex;
    }
    settings_.WriteSettings();
    ps_.SetStatus(MessageText(MsgConnected), false);
    bridge_.RefreshCache();
    NavigateBrowser(bridge_.LocalFileOf(std::string("/") + kHomePageFile), nullptr);
    view_.EnableControl(kIdDisconnect, true);
    view_.EnableControl(kIdConnect, false);
    return;
  }
  if (port != nullptr) port->Shutdown();
  // A port that could not be connected is not the selected port: nothing may use it.
  ps_.port.store(nullptr);
  ps_.SetStatus(MessageText(MsgConnectFailed), true);
}

// While a worker's thread is valid, this only asks and, on OK, sets that worker's stop flag. The
// disconnect itself is left to a later call, such as the one a worker makes as it closes.
void ClkDlg::OnDisconnect() {
  if (shuttingDown_.load()) return;
  std::unique_lock<std::recursive_mutex> window(windowLock_);
  if (ps_.downloadThread.Valid()) {
    // The question waits for the user; the workers must not wait for it.
    window.unlock();
    if (view_.MessageBox(MessageText(MsgConfirmQuitDownload), kConfigToolCaption, MessageBoxKind::OkCancel) ==
        AnswerButton::Ok)
      ps_.stopDownload.store(1);
    return;
  }
  if (ps_.restartThread.Valid()) {
    window.unlock();
    if (view_.MessageBox(MessageText(MsgConfirmQuitRestart), kConfigToolCaption, MessageBoxKind::OkCancel) ==
        AnswerButton::Ok)
      ps_.stopRestartWait.store(1);
    return;
  }
  // Having no port is normal here, for example when the window is closed before any connection;
  // the remaining steps still run.
  if (tool::CIface* port = ps_.port.load()) {
    port->LeavePanelMode(1);
    ps_.port.store(nullptr);
  }
  explorer_.ForgetUploads();
  // Checked after the port has left panel mode, so the dialog does not end with the port still in
  // use.
  if (closeRequested_.load() != 0) {
    view_.EndDialog();
    return;
  }
  ps_.ResetPanelState();
  ps_.SetStatus(MessageText(MsgNotConnected), false);
  NavigateBrowser(bridge_.LocalFileOf(std::string("/") + kWelcomePageFile), nullptr);
  view_.EnableControl(kIdConnect, true);
}

void ClkDlg::OnClose() {
  // Set first because OnDisconnect reads it. If a download is running and the user confirms, the
  // flag outlasts this call, and the worker's later OnDisconnect ends the dialog.
  closeRequested_.store(1);
  OnDisconnect();
}

// ---- IBridgeWindow ------------------------------------------------------------------------

void ClkDlg::NavigateBrowser(const std::string& localPath, const NavigationEvent* like) {
  // The wrapper fires the bridge's before-navigate handler at once, so the methods here can be
  // entered again on the same thread before this returns; windowLock_ is recursive and lets them
  // through.
  explorer_.Navigate(localPath, like);
}

void ClkDlg::DisconnectAction() { OnDisconnect(); }

void ClkDlg::EnableConnectButton() { view_.EnableControl(kIdConnect, true); }

void ClkDlg::BrowserClientSize(int* width, int* height) { view_.BrowserClientSize(width, height); }

std::optional<std::string> ClkDlg::SaveAsDialog(const SaveAsRequest& request) {
  return view_.SaveAsDialog(request);
}

AnswerButton ClkDlg::AskOkCancel(const std::string& text) {
  return view_.MessageBox(text, kConfigToolCaption, MessageBoxKind::OkCancelExclamation);
}

bool ClkDlg::OfferDownload(const std::string& localFile, const std::string& fileName) {
  return explorer_.OfferDownload(localFile, fileName);
}

std::optional<std::string> ClkDlg::UploadedFile(const std::string& fileName) {
  return explorer_.UploadedFile(fileName);
}

}  // namespace configtool
