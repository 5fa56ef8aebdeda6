// The tool's logic sees the Qt window through this view. It keeps what the window shows
// (the model of CHeadlessView, guarded by its own lock), so that the logic, the bridge's
// threads and the workers read and change it from any thread; every change reaches the
// widgets as a queued call to the window's thread, and questions and dialogs are shown
// there while the calling thread waits for the answer. No widget is touched elsewhere.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "configtool/headless_view.h"

namespace cfgpanel {

class CfgPanelWindow;

class QtMainView : public configtool::CHeadlessView {
 public:
  QtMainView() = default;

  // The window the changes go to; until then (and after Detach) only the model changes.
  void Attach(CfgPanelWindow* window);
  // The window is going away: questions and dialogs answer Cancel without waiting.
  void Detach();

  // ---- IMainView ----
  void SetStatus(const std::string& text, bool alert) override;
  void SetWindowTitle(const std::string& title) override;
  void SetControlText(int id, const std::string& text) override;
  void EnableControl(int id, bool enabled) override;
  void SetListItems(int id, const std::vector<std::string>& items) override;
  void SetListSelection(int id, int index) override;
  void ShowUrl(const std::string& url) override;
  void BrowserClientSize(int* width, int* height) override;
  configtool::AnswerButton MessageBox(const std::string& text, const std::string& caption,
                                      configtool::MessageBoxKind kind) override;
  std::optional<std::string> SaveAsDialog(const configtool::SaveAsRequest& request) override;
  void EndDialog() override;

  // The user changed a list on the window's thread: the model only.
  void UserSelected(int id, int index) { CHeadlessView::SetListSelection(id, index); }
  // The browser's size as the window last laid it out.
  void SetBrowserSize(int width, int height);

 private:
  // Runs `fn(window)` on the window's thread later; dropped without a window.
  template <typename Fn>
  void Post(Fn fn);
  // Runs `fn(window)` on the window's thread and waits for its answer; `fallback` without a
  // window or when it goes away meanwhile.
  template <typename R, typename Fn>
  R Ask(R fallback, Fn fn);

  std::mutex windowMu_;  // window_ and the answers of Ask
  std::condition_variable answered_;
  CfgPanelWindow* window_ = nullptr;
  bool detached_ = false;
  std::atomic<int> browserWidth_{1000}, browserHeight_{550};
};

}  // namespace cfgpanel
