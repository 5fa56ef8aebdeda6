// vprinter --pages DIR FILE: a captured print file rendered without any cable.
#pragma once

#include <string>

#include "vprinter/virtual_printer.h"

namespace vprinter::app {

// Prints FILE on a printer made with `cfg`: each sheet to `pagesDir` as PNG (none when
// empty), a line per sheet and a summary on standard output. The exit code.
int RenderFile(const PrinterConfig& cfg, const std::string& file, const std::string& pagesDir);

}  // namespace vprinter::app
