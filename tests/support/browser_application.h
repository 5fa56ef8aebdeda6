// One application with the tool's own browser-engine switches (no name but 127.0.0.1 is
// resolved) for a whole test run, repeats included: the browser engine starts once per
// process and cannot start again after its application has gone. For the tests that link
// the configuration tool's window library (window_app.h on their include path).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <string>

#include "window_app.h"

namespace kp_test {

inline QApplication*& BrowserApplication() {
  static QApplication* app = nullptr;
  return app;
}

// Call from SetUpTestSuite; later calls keep the first application.
inline void StartBrowserApplicationOnce(const char* programName) {
  if (BrowserApplication() != nullptr) return;
  static std::string name = programName;
  static int argc = 1;
  static char* argv[] = {name.data(), nullptr};
  char** args = cfgpanel::BrowserEngineArguments(&argc, argv);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  BrowserApplication() = new QApplication(argc, args);
}

// Ends the application at the end of the run, before the process's own teardown.
class BrowserApplicationEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete BrowserApplication();
    BrowserApplication() = nullptr;
  }
};
inline ::testing::Environment* const kBrowserApplicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new BrowserApplicationEnvironment);

}  // namespace kp_test
