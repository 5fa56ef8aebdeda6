#pragma once

namespace vprinter::app {

// Prints a short demonstration of the printer in a simulated world; 0 when every cable answered.
int RunDemo();

}  // namespace vprinter::app
