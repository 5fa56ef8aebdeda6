// A window test in one language: the program's catalogue from the build tree and the
// application's translators (the program's and Qt's own), as the program installs them;
// on leaving, the translators go and the language is Chinese again.
#pragma once

#include <QCoreApplication>
#include <QTranslator>
#include <vector>

#include "apps/common/qt_translation.h"
#include "apps/common/translation.h"

namespace kp_test {

class ScopedLanguage {
 public:
  ScopedLanguage(const char* program, const char* localeFolder, apps::Language language) {
    apps::SetCatalogueFolder(localeFolder);
    apps::SetProgramCatalogue(program);
    apps::SetLanguage(language);
    const QList<QTranslator*> before = Translators();
    apps::InstallTranslators(QCoreApplication::instance());
    for (QTranslator* t : Translators())
      if (!before.contains(t)) added_.push_back(t);
  }
  ~ScopedLanguage() {
    for (QTranslator* t : added_) {
      QCoreApplication::removeTranslator(t);
      delete t;
    }
    apps::SetLanguage(apps::Language::Chinese);
  }
  ScopedLanguage(const ScopedLanguage&) = delete;
  ScopedLanguage& operator=(const ScopedLanguage&) = delete;

 private:
  static QList<QTranslator*> Translators() {
    return QCoreApplication::instance()->findChildren<QTranslator*>(Qt::FindDirectChildrenOnly);
  }
  std::vector<QTranslator*> added_;
};

// True when `s` holds a CJK ideograph.
inline bool HasIdeograph(const QString& s) {
  for (QChar c : s)
    if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
  return false;
}

}  // namespace kp_test
