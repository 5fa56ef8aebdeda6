// The program's record of the traffic: time stamp, direction and a hex dump with the
// printable characters beside it.
#pragma once

#include <cstdio>
#include <string>

#include "vprinter/virtual_printer.h"

namespace vprinter::app {

// Formats one event as lines of at most 16 bytes.
std::string FormatEvent(const MonitorEvent& e, uint64_t startMs);

}  // namespace vprinter::app
