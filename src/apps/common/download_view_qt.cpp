/*
 * Carries the download page's calls to the Qt widgets handed over by Attach, which must come first
 * because the widget pointers start out null. Messages, captions and the progress prefix go
 * through QTr on their way to the screen, while paths are only converted between std::string and
 * QString. The message, question and file calls go to a hook when one is set and open a dialog
 * otherwise.
 */
#include "apps/common/download_view_qt.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "apps/common/qt_translation.h"
#include "controls/download_dialogs.h"
#include "controls/text_progress.h"

namespace apps {

std::string DownloadPageViewQt::ImagePathText() { return w_.path->text().toStdString(); }

void DownloadPageViewQt::SetImagePathText(const std::string& text) {
  // Unchanged text is not set again: the cursor stays where the user left it.
  const QString t = QString::fromStdString(text);
  if (w_.path->text() != t) w_.path->setText(t);
}

void DownloadPageViewQt::SetProgressRange(int lower, int upper) {
  w_.progress->SetRange(lower, upper);
}
void DownloadPageViewQt::SetProgressPos(int pos) { w_.progress->SetPos(pos); }
void DownloadPageViewQt::SetProgressPrefix(const std::string& prefix) {
  w_.progress->SetPrefix(QTr(prefix));
}

void DownloadPageViewQt::EnableStartAndCancel(bool enable) {
  w_.start->setEnabled(enable);
  w_.cancel->setEnabled(enable);
}

// Starting a timer that already runs restarts it with the new interval.
void DownloadPageViewQt::StartTimer(uint32_t ms) { w_.timer->start(static_cast<int>(ms)); }
void DownloadPageViewQt::StopTimer() { w_.timer->stop(); }

void DownloadPageViewQt::Message(const std::string& text, const std::string& caption,
                                 lpt::MsgIcon icon) {
  // The hook receives the translated text, so what it sees depends on the current language.
  if (messageHook_) return messageHook_(QTr(text), QTr(caption), icon);
  controls::ShowMessageBox(w_.window, QTr(text), QTr(caption), icon);
}

bool DownloadPageViewQt::AskYesNo(const std::string& text, const std::string& caption) {
  if (questionHook_) return questionHook_(QTr(text), QTr(caption));
  return controls::AskYesNoBox(w_.window, QTr(text), QTr(caption));
}

std::optional<std::string> DownloadPageViewQt::ChooseOpenFile(const std::string& initialName,
                                                              const std::string& filter) {
  const QStringList filters = controls::QtFileFilters(filter);
  // The hook is given initialName; the real chooser is given what the path box holds now.
  const std::optional<QString> chosen =
      fileHook_ ? fileHook_(QString::fromStdString(initialName), filters)
                : controls::ChooseExistingFile(w_.window, filters, w_.path->text());
  // An empty path counts as cancelled, like no answer at all.
  if (!chosen || chosen->isEmpty()) return std::nullopt;
  return chosen->toStdString();
}

}  // namespace apps
