// prninstall's commands at the terminal: the catalogue, the attached printer, the ports,
// installing a model's queue and opening its manual. Run in the world main selected.
#pragma once

#include <string>

namespace prninstall {

struct CommandOptions {
  std::string command;  // list, detect, ports, install or manual
  std::string model, port;
  std::string data;  // the catalogue's folder; empty: the shipped data
  bool makeDefault = false, testPage = false, driverless = false;
};

// The exit status: 0 done, 1 failed (said why on stderr).
int RunCommand(const CommandOptions& o, bool simulated);

}  // namespace prninstall
