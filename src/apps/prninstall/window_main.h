// The window side of prninstall's main: what the command line says about the window, and
// running it. A build without a GUI has no window (RunWindow then fails with a message).
#pragma once

#include <string>

#include "vprinter/virtual_printer.h"

namespace prninstall {

#ifdef KP_PRNINSTALL_WINDOW
inline constexpr bool kHasWindow = true;
#else
inline constexpr bool kHasWindow = false;
#endif

struct WindowOptions {
  std::string dataFolder;  // the catalogue's folder; empty: beside the program
  std::string screenshot;  // save a picture of the window here and end
  int page = 0;            // the page to show first: 0 install, 1 manual, 2 firmware
};

inline bool ParsePage(const std::string& text, int* page) {
  const char* const names[] = {"install", "manual", "firmware"};
  for (int i = 0; i < 3; ++i)
    if (text == names[i]) {
      *page = i;
      return true;
    }
  return false;
}

// Runs the window until it closes; the exit status. `printer`: the virtual printer of
// the simulated machine (null on the real one).
int RunWindow(int argc, char** argv, const WindowOptions& options, vprinter::VirtualPrinter* printer);

}  // namespace prninstall
