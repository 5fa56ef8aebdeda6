// The download page's view in Qt, shared by the updater's and the installer's windows:
// the path box, the percentage bar, the start and cancel buttons, the page's timer, and the
// message box, question and file chooser, each through a hook a test may replace. Texts
// from the page are shown in the program's language.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lptdownload/download_page.h"

class QLineEdit;
class QPushButton;
class QTimer;
class QWidget;

namespace controls {
class CTextProgressCtrl;
}  // namespace controls

namespace apps {

// The page's half of a window: the widgets it drives and the hooks. Not a QObject.
class DownloadPageViewQt {
 public:
  using MessageHook =
      std::function<void(const QString& text, const QString& caption, lpt::MsgIcon icon)>;
  using QuestionHook = std::function<bool(const QString& text, const QString& caption)>;
  using FileHook =
      std::function<std::optional<QString>(const QString& initialName, const QStringList& filters)>;

  struct Widgets {
    QWidget* window = nullptr;  // parent of the boxes and dialogs
    QLineEdit* path = nullptr;
    controls::CTextProgressCtrl* progress = nullptr;
    QPushButton* start = nullptr;
    QPushButton* cancel = nullptr;
    QTimer* timer = nullptr;
  };
  // Before the page first calls the view; the widgets outlive every call.
  void Attach(const Widgets& w) { w_ = w; }

  void SetMessageHook(MessageHook h) { messageHook_ = std::move(h); }
  void SetQuestionHook(QuestionHook h) { questionHook_ = std::move(h); }
  void SetFileHook(FileHook h) { fileHook_ = std::move(h); }
  const MessageHook& messageHook() const { return messageHook_; }

  std::string ImagePathText();
  void SetImagePathText(const std::string& text);
  void SetProgressRange(int lower, int upper);
  void SetProgressPos(int pos);
  void SetProgressPrefix(const std::string& prefix);
  void EnableStartAndCancel(bool enable);
  void StartTimer(uint32_t ms);
  void StopTimer();
  void Message(const std::string& text, const std::string& caption, lpt::MsgIcon icon);
  bool AskYesNo(const std::string& text, const std::string& caption);
  std::optional<std::string> ChooseOpenFile(const std::string& initialName,
                                            const std::string& filter);

 private:
  Widgets w_;
  MessageHook messageHook_;
  QuestionHook questionHook_;
  FileHook fileHook_;
};

// A window's view interface (one derived from lpt::IDownloadView) with the download page's
// part already answered by DownloadPageViewQt; the window adds the rest and attaches its widgets.
template <class View>
class QtDownloadView : public View {
 public:
  using MessageHook = DownloadPageViewQt::MessageHook;
  using QuestionHook = DownloadPageViewQt::QuestionHook;
  using FileHook = DownloadPageViewQt::FileHook;
  void SetMessageHook(MessageHook h) { download_.SetMessageHook(std::move(h)); }
  void SetQuestionHook(QuestionHook h) { download_.SetQuestionHook(std::move(h)); }
  void SetFileHook(FileHook h) { download_.SetFileHook(std::move(h)); }

  std::string ImagePathText() override { return download_.ImagePathText(); }
  void SetImagePathText(const std::string& text) override { download_.SetImagePathText(text); }
  void SetProgressRange(int lower, int upper) override { download_.SetProgressRange(lower, upper); }
  void SetProgressPos(int pos) override { download_.SetProgressPos(pos); }
  void SetProgressPrefix(const std::string& prefix) override {
    download_.SetProgressPrefix(prefix);
  }
  void EnableStartAndCancel(bool enable) override { download_.EnableStartAndCancel(enable); }
  void StartTimer(uint32_t ms) override { download_.StartTimer(ms); }
  void StopTimer() override { download_.StopTimer(); }
  void Message(const std::string& text, const std::string& caption, lpt::MsgIcon icon) override {
    download_.Message(text, caption, icon);
  }
  bool AskYesNo(const std::string& text, const std::string& caption) override {
    return download_.AskYesNo(text, caption);
  }
  std::optional<std::string> ChooseOpenFile(const std::string& initialName,
                                            const std::string& filter) override {
    return download_.ChooseOpenFile(initialName, filter);
  }

 protected:
  DownloadPageViewQt download_;
};

}  // namespace apps
