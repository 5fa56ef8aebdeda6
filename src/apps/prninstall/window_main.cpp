#include "apps/prninstall/window_main.h"

#include <QApplication>
#include <QTimer>

#include <cstdlib>
#include <iostream>

#include "apps/common/program_world.h"
#include "apps/common/qt_translation.h"
#include "apps/prninstall/prninstall_window.h"

namespace prninstall {

int RunWindow(int argc, char** argv, const WindowOptions& options, vprinter::VirtualPrinter* printer) {
  // Without a display Qt would end the process with its own message; say what to do.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    std::cerr << "prninstall: no display for the window (DISPLAY is not set); the commands work without one: "
                 "see prninstall --help\n";
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("PrnInstall"));
  QApplication::setDesktopFileName(QStringLiteral("norvik-prninstall"));
  apps::InstallTranslators(&app);
  // The virtual printer starts in its download mode, as if its panel key had been pressed,
  // so that the firmware page can send it an image.
  if (printer) printer->EnterLptDownloadMode();
  PrnInstallWindow window(options.dataFolder);
  window.setWindowTitle(QString::fromStdString(apps::WindowCaption(window.windowTitle().toStdString(), printer)));
  window.Start();
  if (options.page != installer::kInstallPage) window.logic().OnPageButton(installer::ctl::kPageInstall + options.page);
  window.show();
  int rc = 0;
  if (!options.screenshot.empty()) {
    // Once the window has been painted: the picture, then the end.
    QTimer::singleShot(500, &window, [&] {
      if (!window.grab().save(QString::fromStdString(options.screenshot))) {
        std::cerr << "prninstall: cannot write " << options.screenshot << "\n";
        rc = 1;
      }
      window.logic().OnExit();
    });
  }
  const int r = app.exec();
  return rc ? rc : r;
}

}  // namespace prninstall
