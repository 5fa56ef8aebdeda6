// A simulated world with one virtual printer on every cable.
#pragma once

#include <memory>

#include "platform/sim/sim_world.h"
#include "vprinter/virtual_printer.h"

namespace vprinter {

// A simulated world with one printer on USB (the first USB printer), LPT1 (class driver,
// the plain lpt1 file and the raw registers) and COM1. The printer runs on the world's
// clock; `*printer` receives it (may be null).
std::unique_ptr<plat::sim::SimWorld> MakeSimWorldWithPrinter(std::shared_ptr<VirtualPrinter>* printer,
                                                             plat::sim::SimOptions options = {},
                                                             PrinterConfig cfg = {});

}  // namespace vprinter
