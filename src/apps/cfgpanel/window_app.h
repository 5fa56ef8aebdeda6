// `cfgpanel` with its window: start, run and end of the Qt front end.
#pragma once

#include <functional>
#include <string>

namespace configtool {
class ClkDlg;
class IMainView;
}

namespace cfgpanel {

struct WindowOptions {
  bool english = false;      // the program speaks English (--lang en or an English locale)
  std::string screenshot;    // connect, save a picture of the window here, end
  bool timings = false;      // print when the welcome and home pages were painted
  bool virtualPrinter = false;  // the built-in virtual printer is served (the caption says so)
};

// Whether a display can be opened (a platform chosen by QT_QPA_PLATFORM, an X display or a
// Wayland socket); otherwise `why` says what is missing.
bool DisplayAvailable(std::string* why);

// The browser engine's switches, set by the program itself before Qt starts: its resolver
// knows no name but 127.0.0.1, so the browser can never reach beyond this machine. Returns
// the arguments to give QApplication (`argv` plus the engine's); they stay valid for the
// life of the process.
char** BrowserEngineArguments(int* argc, char** argv);

// Runs the window until it closes; the result is the process's exit code. `beforeInit` is
// called with the window's logic before it initialises (the data folder), `afterInit` once
// it has (a port choice given on the command line).
using WindowHook = std::function<void(configtool::ClkDlg&, configtool::IMainView&)>;
int RunWindow(int argc, char** argv, const WindowOptions& options, const WindowHook& beforeInit,
              const WindowHook& afterInit);

}  // namespace cfgpanel
