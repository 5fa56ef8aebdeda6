// A main window without a screen: it keeps what a window would show (status line, control
// texts and states, lists and selections, the address the browser shows) and reports
// changes through callbacks. The window-less front end prints them; tests read them.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "configtool/main_view.h"
#include "platform/mutex.h"

namespace configtool {

class CHeadlessView : public IMainView {
 public:
  // Browser size the welcome page is laid out for.
  CHeadlessView(int browserWidth = 1000, int browserHeight = 550);

  // ---- IMainView ----
  void SetStatus(const std::string& text, bool alert) override;
  std::string StatusText() override;
  void SetWindowTitle(const std::string& title) override;
  void SetControlText(int id, const std::string& text) override;
  void EnableControl(int id, bool enabled) override;
  bool ControlEnabled(int id) override;
  void SetListItems(int id, const std::vector<std::string>& items) override;
  void SetListSelection(int id, int index) override;
  int ListSelection(int id) override;
  void ShowUrl(const std::string& url) override;
  void BrowserClientSize(int* width, int* height) override;
  AnswerButton MessageBox(const std::string& text, const std::string& caption,
                          MessageBoxKind kind) override;
  std::optional<std::string> SaveAsDialog(const SaveAsRequest& request) override;
  void EndDialog() override;

  // ---- what it shows ----
  bool StatusAlert();
  std::vector<std::pair<std::string, bool>> StatusHistory();
  std::string WindowTitle();
  std::string ControlText(int id);
  std::vector<std::string> ListItems(int id);
  std::string Url();
  bool Ended();
  // Waits (real time) until `pred` holds for the status history or the time passes.
  bool WaitForStatus(const std::function<bool(const std::vector<std::pair<std::string, bool>>&)>& pred,
                     int timeoutMs);
  bool WaitForEnd(int timeoutMs);

  // ---- behaviour ----
  std::function<void(const std::string& text, bool alert)> onStatus;
  std::function<void(const std::string& url)> onUrl;
  // Questions and notices; without a handler every question is answered with `answer`.
  std::function<AnswerButton(const std::string& text, const std::string& caption, MessageBoxKind)>
      onMessageBox;
  AnswerButton answer = AnswerButton::Ok;
  std::function<std::optional<std::string>(const SaveAsRequest&)> onSaveAs;
  std::function<void()> onEnd;

 private:
  static constexpr size_t kMaxHistory = 4096;
  plat::Mutex mu_;
  std::condition_variable cv_;
  const int width_, height_;
  std::string status_ KP_GUARDED_BY(mu_);
  bool alert_ KP_GUARDED_BY(mu_) = false;
  std::vector<std::pair<std::string, bool>> history_ KP_GUARDED_BY(mu_);
  std::string title_ KP_GUARDED_BY(mu_);
  std::map<int, std::string> texts_ KP_GUARDED_BY(mu_);
  std::map<int, bool> enabled_ KP_GUARDED_BY(mu_);
  std::map<int, std::vector<std::string>> items_ KP_GUARDED_BY(mu_);
  std::map<int, int> selection_ KP_GUARDED_BY(mu_);
  std::string url_ KP_GUARDED_BY(mu_);
  bool ended_ KP_GUARDED_BY(mu_) = false;
};

}  // namespace configtool
