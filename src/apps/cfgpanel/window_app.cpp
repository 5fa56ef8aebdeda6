#include "window_app.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "apps/common/qt_translation.h"
#include "configtool/main_controller.h"
#include "configtool/messages.h"
#include "configtool/server/bridge_server.h"
#include "main_window.h"
#include "window_view.h"

namespace cfgpanel {

namespace {

using Clock = std::chrono::steady_clock;

long Ms(Clock::time_point from) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

// Resident memory in KiB of a process and of every process below it (the browser's).
long ResidentKiB(pid_t pid) {
  long total = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) total += std::strtol(line.c_str() + 6, nullptr, 10);
  QDir tasks(QString("/proc/%1/task").arg(pid));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + task.toStdString() + "/children");
    for (long child; children >> child;) total += ResidentKiB(static_cast<pid_t>(child));
  }
  return total;
}

// Marks in the console when a document of the top frame has been painted (two animation
// frames after it loaded): the measure of "shown".
void AddPaintReport(QWebEngineProfile* profile) {
  QWebEngineScript script;
  script.setName(QStringLiteral("kp-paint-report"));
  script.setInjectionPoint(QWebEngineScript::DocumentReady);
  script.setWorldId(QWebEngineScript::ApplicationWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(QStringLiteral(
      "window.addEventListener('load', function () { requestAnimationFrame(function () {"
      " requestAnimationFrame(function () { console.log('kp-painted ' + location.href); }); }); });"));
  profile->scripts()->insert(script);
}

}  // namespace

bool DisplayAvailable(std::string* why) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0') return true;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x != nullptr && *x != '\0') || (wayland != nullptr && *wayland != '\0')) return true;
  *why = "no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  return false;
}

char** BrowserEngineArguments(int* argc, char** argv) {
  // QApplication keeps the array it was given for its whole life, so every call gets an
  // array of its own that is never freed or changed: a later call (a second application
  // object in the same process) must not pull the strings from under an earlier one.
  struct Arguments {
    std::vector<std::string> storage;
    std::vector<char*> args;
  };
  static std::mutex mu;
  static std::deque<Arguments> sets;
  std::lock_guard<std::mutex> lock(mu);
  Arguments& set = sets.emplace_back();
  // argv ends at its null entry even when the count says more.
  for (int i = 0; i < *argc && argv != nullptr && argv[i] != nullptr; ++i) set.storage.emplace_back(argv[i]);
  set.storage.emplace_back("--webEngineArgs");
  // Every name but 127.0.0.1 is unknown: nothing is looked up on the network.
  set.storage.emplace_back("--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1");
  for (auto& s : set.storage) set.args.push_back(s.data());
  set.args.push_back(nullptr);
  *argc = static_cast<int>(set.storage.size());
  // Chromium refuses to run as root with its sandbox; the browser reaches only the tool's
  // own loopback bridge.
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  return set.args.data();
}

int RunWindow(int argc, char** argv, const WindowOptions& options, const WindowHook& beforeInit,
              const WindowHook& afterInit) {
  const auto started = Clock::now();
  std::string why;
  if (!DisplayAvailable(&why)) {
    std::cerr << "cfgpanel: " << why << ".\n"
              << "Run 'cfgpanel --serve' to use the tool from a browser on this machine instead.\n";
    return 1;
  }
  // The engine's start-up report is for its developers, not for the tool's users.
  if (std::getenv("QT_LOGGING_RULES") == nullptr)
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false\nqt.webenginecontext.debug=false"));
  int qtArgc = argc;
  char** qtArgv = BrowserEngineArguments(&qtArgc, argv);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qapp(qtArgc, qtArgv);
  QApplication::setApplicationName(QStringLiteral("cfgpanel"));
  QApplication::setDesktopFileName(QStringLiteral("cfgpanel"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/cfgpanel/cfgpanel.svg")));
  apps::InstallTranslators(&qapp);

  QtMainView view;
  configtool::ClkApp app;
  if (!app.InitInstance(view)) return 1;

  int result = 0;
  {
    // Off the record: no cookies, cache or history on disk.
    auto* profile = new QWebEngineProfile(&qapp);
    auto* interceptor = new BridgeOnlyInterceptor;
    interceptor->setParent(profile);
    profile->setUrlRequestInterceptor(interceptor);
    const bool measure = options.timings || !options.screenshot.empty();
    if (measure) AddPaintReport(profile);

    configtool::ClkDlg dlg(view);
    dlg.UseLanguage(options.english ? 0 : 1);
    if (beforeInit) beforeInit(dlg, view);
    configtool::CBridgeServer server(dlg.Explorer());
    if (!server.Start()) {
      QMessageBox::critical(nullptr, QStringLiteral("cfgpanel"),
                            QStringLiteral("No port on 127.0.0.1 for the browser: the tool cannot start."));
      app.ExitInstance();
      return 1;
    }
    interceptor->SetPort(server.Port());

    ActionThread actions;
    {
      CfgPanelWindow window(view, dlg, actions, profile);
      window.SetBridgePort(server.Port());
      window.SetVirtualPrinter(options.virtualPrinter);
      window.Page()->ReportPaints(measure);
      window.PlaceOnScreen();
      dlg.OnInitDialog();
      if (afterInit) afterInit(dlg, view);
      window.show();

      Clock::time_point connectAt{};
      bool homeSeen = false;
      QObject::connect(window.Page(), &BridgePage::painted, &window, [&](const QUrl& url) {
        const QString path = url.path();
        if (path.endsWith(QStringLiteral("/welcome_local.htm")) && connectAt == Clock::time_point{}) {
          if (options.timings) std::printf("timing: welcome page painted %ld ms after start\n", Ms(started));
          if (!options.screenshot.empty() || options.timings) {
            connectAt = Clock::now();
            actions.Post([&] { dlg.OnConnect(); });
          }
        } else if (path.endsWith(QStringLiteral("/homepage.html")) && !homeSeen &&
                   connectAt != Clock::time_point{}) {
          homeSeen = true;
          if (options.timings) {
            std::printf("timing: home page painted %ld ms after Connect\n", Ms(connectAt));
            std::printf("memory: %ld KiB resident with the browser's processes\n", ResidentKiB(getpid()));
          }
          std::fflush(stdout);
          // The frames paint a moment after the frame set.
          QTimer::singleShot(options.screenshot.empty() ? 0 : 1500, &window, [&] {
            if (!options.screenshot.empty() && !window.grab().save(QString::fromStdString(options.screenshot)))
              std::cerr << "cfgpanel: cannot write " << options.screenshot << "\n";
            window.close();
          });
        }
      });
      if (options.timings)
        QObject::connect(window.Page(), &QWebEnginePage::loadFinished, &window, [&](bool ok) {
          if (connectAt != Clock::time_point{} && !homeSeen)
            std::printf("timing: %s loaded (%s) %ld ms after Connect\n",
                        window.Page()->url().path().toUtf8().constData(), ok ? "ok" : "failed", Ms(connectAt));
        });
      QObject::connect(&window, &CfgPanelWindow::finished_for_good, &qapp, &QCoreApplication::quit,
                       Qt::QueuedConnection);
      result = qapp.exec();
      // The logic may still be inside an action or a worker: nothing reaches the window now.
      view.Detach();
      actions.Stop();
      server.Stop();
    }
  }
  app.ExitInstance();
  return result;
}

}  // namespace cfgpanel
