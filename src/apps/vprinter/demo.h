#pragma once

namespace plat {
class World;
}

namespace vprinter {
class VirtualPrinter;
}

namespace vprinter::app {

// Prints a short demonstration of `printer` in the simulated `world` it is wired into
// (USB 1, LPT1, COM1); 0 when every cable answered.
int RunDemo(plat::World& world, VirtualPrinter* printer);

}  // namespace vprinter::app
