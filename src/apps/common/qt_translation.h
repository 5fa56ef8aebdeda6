// The program's language in its Qt windows: the program's catalogue as a translator, so
// that texts shown through Qt's translate() are found as well, and Qt's own translations
// for its dialogs (file chooser, message box buttons) in the same language.
#pragma once

#include <QString>
#include <string>
#include <string_view>

class QCoreApplication;

namespace apps {

// Installs both on `app` for CurrentLanguage(); call once, after the command line is read.
void InstallTranslators(QCoreApplication* app);

// Tr(text) as a QString.
QString QTr(std::string_view text);

}  // namespace apps
