// The standard boxes and the file chooser of the windows over the firmware download page
// (the updater's and the installer's), so that both ask and answer in the same way.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

#include "lptdownload/download_page.h"

class QWidget;

namespace controls {

// The page's filter text ("label|*.a;*.b|...") in Qt's form, "label (*.a *.b)"; "*.*" is "*".
QStringList QtFileFilters(const std::string& filter);

// A message box with the icon the page asks for and one OK button.
void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption, lpt::MsgIcon icon);

// A Yes/No question, Yes the default; true for Yes.
bool AskYesNoBox(QWidget* parent, const QString& text, const QString& caption);

// The open dialog for an existing file, the first filter selected and `current` preselected.
// Empty when cancelled.
std::optional<QString> ChooseExistingFile(QWidget* parent, const QStringList& filters, const QString& current);

}  // namespace controls
