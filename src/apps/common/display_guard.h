// While it lives, a fatal Qt message (no platform plugin could start: the named display
// does not answer) ends the program with its own message and exit status 1 instead of
// Qt's abort. Create it around the application object's construction.
#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

#include "apps/common/command_line.h"

namespace apps {

class QtDisplayGuard {
 public:
  QtDisplayGuard(const char* program, const char* instead) {
    Program() = program;
    Instead() = instead;
    previous_ = qInstallMessageHandler(&Handler);
    Previous() = previous_;
  }
  ~QtDisplayGuard() { qInstallMessageHandler(previous_); }
  QtDisplayGuard(const QtDisplayGuard&) = delete;
  QtDisplayGuard& operator=(const QtDisplayGuard&) = delete;

 private:
  static const char*& Program() {
    static const char* p = "";
    return p;
  }
  static const char*& Instead() {
    static const char* p = "";
    return p;
  }
  static QtMessageHandler& Previous() {
    static QtMessageHandler h = nullptr;
    return h;
  }
  static void Handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
      if (Previous()) Previous()(type, context, text);
      else std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
      return;
    }
    std::fprintf(stderr, "%s: cannot open the display for the window%s%s\n", Program(), *Instead() ? "; " : "",
                 Instead());
    std::fflush(stderr);
    std::_Exit(kExitFailure);
  }

  QtMessageHandler previous_ = nullptr;
};

}  // namespace apps
