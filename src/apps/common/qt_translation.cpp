#include "apps/common/qt_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "apps/common/translation.h"

namespace apps {

namespace {

// Answers Qt's translate() from the program's catalogue; texts it does not know go on to
// the next translator (Qt's own).
class CatalogueTranslator final : public QTranslator {
 public:
  using QTranslator::QTranslator;
  QString translate(const char*, const char* sourceText, const char*, int) const override {
    if (!sourceText || CurrentLanguage() == Language::Chinese) return {};
    const std::string shown = Tr(sourceText);
    if (shown == sourceText) return {};
    return QString::fromStdString(shown);
  }
  bool isEmpty() const override { return false; }
};

}  // namespace

void InstallTranslators(QCoreApplication* app) {
  // Qt's texts are English; in Chinese they come from Debian's Qt translations.
  if (CurrentLanguage() == Language::Chinese) {
    auto* qt = new QTranslator(app);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (qt->load(QStringLiteral("qt_zh_CN"), folder) || qt->load(QStringLiteral("qtbase_zh_CN"), folder))
      QCoreApplication::installTranslator(qt);
    else
      delete qt;
  }
  // Installed last, so asked first.
  QCoreApplication::installTranslator(new CatalogueTranslator(app));
}

QString QTr(std::string_view text) { return QString::fromStdString(Tr(text)); }

}  // namespace apps
