/*
 * Lets the program link without a GUI: RunWindow ignores its arguments, prints a hint and returns
 * 1.
 */
#include <iostream>

#include "apps/prninstall/window_main.h"

namespace prninstall {

int RunWindow(int, char**, const WindowOptions&, vprinter::VirtualPrinter*) {
  std::cerr << "prninstall: this build has no window; see prninstall --help for the commands\n";
  return 1;
}

}  // namespace prninstall
