/*
 * Puts the page's file filters, message icons and questions into Qt's dialogs and turns the
 * answers into plain values. The boxes and the chooser run through exec, so the caller waits until
 * the user closes them.
 */
#include "controls/download_dialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace controls {

QStringList QtFileFilters(const std::string& filter) {
  QStringList out;
  for (const auto& f : lpt::ParseFileFilter(filter)) {
    QString label = QString::fromStdString(f.label);
    // The label's own bracketed part is cut because the patterns are appended again below: "Image
    // (*.a)" with "*.a;*.b" becomes "Image (*.a *.b)". A label that starts with the bracket is
    // kept whole, or nothing would be left of it.
    const int paren = label.indexOf(QLatin1Char('('));
    if (paren > 0) label = label.left(paren).trimmed();
    QStringList patterns;
    for (const QString& p : QString::fromStdString(f.patterns).split(QLatin1Char(';'), Qt::SkipEmptyParts))
      patterns << (p == QStringLiteral("*.*") ? QStringLiteral("*") : p);
    // Both places are filled in one call, so a "%2" inside a label is not replaced.
    out << QStringLiteral("%1 (%2)").arg(label, patterns.join(QLatin1Char(' ')));
  }
  return out;
}

void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption, lpt::MsgIcon icon) {
  QMessageBox::Icon qi = QMessageBox::NoIcon;
  switch (icon) {
    case lpt::MsgIcon::Error: qi = QMessageBox::Critical; break;
    case lpt::MsgIcon::Warning: qi = QMessageBox::Warning; break;
    case lpt::MsgIcon::Information: qi = QMessageBox::Information; break;
    case lpt::MsgIcon::None: break;
  }
  QMessageBox box(qi, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

bool AskYesNoBox(QWidget* parent, const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::Yes);
  // Closing the box with Escape counts as No, so it returns false.
  return box.exec() == QMessageBox::Yes;
}

std::optional<QString> ChooseExistingFile(QWidget* parent, const QStringList& filters, const QString& current) {
  // Through the application's translators, like every text of the windows.
  QFileDialog dialog(parent, QCoreApplication::translate("controls", "打开"));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters(filters);
  if (!filters.isEmpty()) dialog.selectNameFilter(filters.front());
  if (!current.isEmpty()) dialog.selectFile(current);
  // Cancelling and accepting without a file both end in nullopt; the emptiness test also guards
  // front().
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) return dialog.selectedFiles().front();
  return std::nullopt;
}

}  // namespace controls
