// The main window as the tool's logic sees it: status line, controls by id, the lists of
// the port choice, the browser, message boxes and the Save As dialog. The Qt window and
// the window-less front end implement it; the controller (main_controller.h) never touches
// a toolkit.
//
// Every member may be called from the window's thread and from the workers (restart wait,
// download); an implementation makes the calls reach its own thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "configtool/page_bridge.h"
#include "configtool/panel_download.h"
#include "configtool/tool_view.h"

namespace configtool {

// Control ids of the main window.
enum ControlId : int {
  kIdConnect = 1,         // button 1
  kIdDisconnect = 2,      // button 2
  kIdBrowser = 1000,
  kIdSelectLabel = 1001,
  kIdInterfaceList = 1003,
  kIdPortList = 1004,
  kIdBaudList = 1005,
  kIdFormatList = 1006,
  kIdUartGroup = 1007,
  kIdBaudLabel = 1008,
  kIdFormatLabel = 1009,
  kIdStatusBar = 1016,    // its text: the label of pane 0
};

enum class MessageBoxKind : uint8_t {
  Info,                 // OK only
  OkCancel,             // the questions of Disconnect
  OkCancelExclamation,  // the overwrite question
};

class IMainView : public IToolView {
 public:
  virtual void SetWindowTitle(const std::string& title) = 0;
  virtual void SetControlText(int id, const std::string& text) = 0;
  virtual void EnableControl(int id, bool enabled) = 0;
  virtual bool ControlEnabled(int id) = 0;
  virtual void SetListItems(int id, const std::vector<std::string>& items) = 0;
  // -1, or an index outside the items, leaves the list without a selection.
  virtual void SetListSelection(int id, int index) = 0;
  virtual int ListSelection(int id) = 0;  // -1: none
  // The browser shows `url` (a page of the bridge).
  virtual void ShowUrl(const std::string& url) = 0;
  virtual void BrowserClientSize(int* width, int* height) = 0;
  virtual AnswerButton MessageBox(const std::string& text, const std::string& caption,
                                  MessageBoxKind kind) = 0;
  // Save As with one filter entry and a default extension; none when cancelled.
  virtual std::optional<std::string> SaveAsDialog(const SaveAsRequest& request) = 0;
  // Ends the dialog: the program ends.
  virtual void EndDialog() = 0;
};

}  // namespace configtool
