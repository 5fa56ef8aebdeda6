/*
 * Carries the logic's view calls over to the window's thread. Updates go to the base class and are
 * then queued to the window without waiting, while message boxes and the save dialog block the
 * caller until the user answers. One mutex guards the window pointer, the detached flag and the
 * answers. Attach opens the way to the window; Detach closes it and releases a caller still
 * waiting.
 */
#include "window_view.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QThread>

#include "main_window.h"

namespace cfgpanel {

using configtool::AnswerButton;
using configtool::MessageBoxKind;

void QtMainView::Attach(CfgPanelWindow* window) {
  std::lock_guard<std::mutex> lock(windowMu_);
  window_ = window;
}

// RunWindow calls this after the event loop has ended and before it stops the action thread. In
// the other order, an action waiting in Ask would never get its answer and the stop would hang.
void QtMainView::Detach() {
  {
    std::lock_guard<std::mutex> lock(windowMu_);
    window_ = nullptr;
    // Tells "gone" from "not there yet": with a null window before Attach, the window's thread may
    // still ask, after Detach nobody may.
    detached_ = true;
  }
  answered_.notify_all();
}

template <typename Fn>
void QtMainView::Post(Fn fn) {
  // Held across the queuing, so Detach cannot slip in between the null check and the call.
  std::lock_guard<std::mutex> lock(windowMu_);
  if (window_ == nullptr) return;
  CfgPanelWindow* w = window_;
  QMetaObject::invokeMethod(w, [w, fn = std::move(fn)] { fn(w); }, Qt::QueuedConnection);
}

template <typename R, typename Fn>
R QtMainView::Ask(R fallback, Fn fn) {
  std::unique_lock<std::mutex> lock(windowMu_);
  if (detached_) return fallback;
  CfgPanelWindow* w = window_;
  const QCoreApplication* app = QCoreApplication::instance();
  if (app != nullptr && QThread::currentThread() == app->thread()) {
    // The window's own thread (also before the window exists: "One Program is running").
    lock.unlock();
    return fn(w);
  }
  if (w == nullptr) return fallback;
  // The answer is shared with the window's thread, which may still run the question after
  // this caller stopped waiting (the window went away).
  struct Answer {
    bool done = false;
    R value;
  };
  auto answer = std::make_shared<Answer>();
  answer->value = fallback;
  QMetaObject::invokeMethod(
      w,
      [this, w, answer, fn = std::move(fn)] {
        // Runs without the mutex, so other threads can keep posting updates while the dialog is
        // open.
        R value = fn(w);
        std::lock_guard<std::mutex> l(windowMu_);
        answer->value = std::move(value);
        answer->done = true;
        answered_.notify_all();
      },
      Qt::QueuedConnection);
  // Waiting gives up the mutex, which the window's thread needs to store the answer.
  answered_.wait(lock, [&] { return answer->done || window_ == nullptr; });
  return answer->done ? answer->value : fallback;
}

void QtMainView::SetStatus(const std::string& text, bool alert) {
  // The queued call carries neither text nor colour flag, so the base class must have them before
  // it is posted.
  CHeadlessView::SetStatus(text, alert);
  Post([](CfgPanelWindow* w) { w->SyncStatus(); });
}

void QtMainView::SetWindowTitle(const std::string& title) {
  CHeadlessView::SetWindowTitle(title);
  Post([](CfgPanelWindow* w) { w->SyncTitle(); });
}

void QtMainView::SetControlText(int id, const std::string& text) {
  CHeadlessView::SetControlText(id, text);
  Post([id](CfgPanelWindow* w) { w->SyncText(id); });
}

void QtMainView::EnableControl(int id, bool enabled) {
  CHeadlessView::EnableControl(id, enabled);
  Post([id](CfgPanelWindow* w) { w->SyncEnabled(id); });
}

void QtMainView::SetListItems(int id, const std::vector<std::string>& items) {
  CHeadlessView::SetListItems(id, items);
  Post([id](CfgPanelWindow* w) { w->SyncItems(id); });
}

void QtMainView::SetListSelection(int id, int index) {
  CHeadlessView::SetListSelection(id, index);
  Post([id](CfgPanelWindow* w) { w->SyncSelection(id); });
}

void QtMainView::ShowUrl(const std::string& url) {
  CHeadlessView::ShowUrl(url);
  // The lambda owns its converted copy, since the caller's string may be gone when it runs.
  Post([u = QString::fromStdString(url)](CfgPanelWindow* w) { w->Load(u); });
}

void QtMainView::SetBrowserSize(int width, int height) {
  browserWidth_.store(width);
  browserHeight_.store(height);
}

void QtMainView::BrowserClientSize(int* width, int* height) {
  *width = browserWidth_.load();
  *height = browserHeight_.load();
}

AnswerButton QtMainView::MessageBox(const std::string& text, const std::string& caption,
                                    MessageBoxKind kind) {
  if (onMessageBox) return onMessageBox(text, caption, kind);
  // With the window gone, a pending OkCancel question returns Cancel, so nothing counts as
  // confirmed without the user.
  const AnswerButton fallback = kind == MessageBoxKind::Info ? AnswerButton::Ok : AnswerButton::Cancel;
  return Ask(fallback, [=](CfgPanelWindow* w) {
    QMessageBox box(w);
    box.setWindowTitle(QString::fromStdString(caption));
    box.setText(QString::fromStdString(text));
    if (kind == MessageBoxKind::Info) {
      box.setIcon(QMessageBox::Information);
      box.setStandardButtons(QMessageBox::Ok);
    } else {
      box.setIcon(kind == MessageBoxKind::OkCancel ? QMessageBox::Question : QMessageBox::Warning);
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      box.setDefaultButton(QMessageBox::Cancel);
    }
    return box.exec() == QMessageBox::Ok ? AnswerButton::Ok : AnswerButton::Cancel;
  });
}

std::optional<std::string> QtMainView::SaveAsDialog(const configtool::SaveAsRequest& request) {
  if (onSaveAs) return onSaveAs(request);
  return Ask(std::optional<std::string>(), [request](CfgPanelWindow* w) -> std::optional<std::string> {
    QFileDialog dialog(w);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The logic adds the default extension itself.
    dialog.setNameFilter(QString::fromStdString(request.filterName));
    dialog.selectFile(QString::fromStdString(request.fetchedFile));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
  });
}

void QtMainView::EndDialog() {
  CHeadlessView::EndDialog();
  // Queued behind the updates already posted, so those reach the window first.
  Post([](CfgPanelWindow* w) { w->Finish(); });
}

}  // namespace cfgpanel
