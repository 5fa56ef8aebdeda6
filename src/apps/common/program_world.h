// The world of a program, chosen first thing in main: the real Linux machine, or with
// --virtual-printer the simulated machine with one virtual printer on every cable (USB 1,
// LPT1, COM1), where nothing of the real machine is touched. The world ends with this
// object, before the program returns.
#pragma once

#include <memory>
#include <string>

#include "apps/common/command_line.h"
#include "vprinter/page_folder.h"
#include "vprinter/virtual_printer.h"

namespace apps {

struct WorldChoice {
  VirtualPrinterOptions printer;
  // In the simulated machine, the program folder is the real program's folder (its shipped
  // files are read there) instead of a temporary one of the simulation.
  bool realProgramFolder = false;
  // In the simulated machine, the printing system is the real one (CUPS, the server the
  // Linux world would use) instead of an in-memory one.
  bool realPrinterSystem = false;
  // In the simulated machine, files are opened with the desktop's own viewer.
  bool realDesktop = false;
};

class ProgramWorld {
 public:
  ProgramWorld() = default;
  ~ProgramWorld();
  ProgramWorld(const ProgramWorld&) = delete;
  ProgramWorld& operator=(const ProgramWorld&) = delete;

  // Selects the world; false with `*error` when the choice cannot be made (a fault that
  // does not parse).
  bool Select(const WorldChoice& choice, std::string* error);

  bool Simulated() const { return simulated_; }
  // The built-in printer in the simulated machine; null on the real one.
  vprinter::VirtualPrinter* printer() const { return printer_.get(); }

 private:
  bool selected_ = false;
  bool simulated_ = false;
  std::shared_ptr<vprinter::VirtualPrinter> printer_;
  std::shared_ptr<vprinter::PageFolder> pages_;  // --pages: where the printer's sheets go
};

// A window's caption: under the virtual printer every window of every program says so,
// so that nobody takes it for the real machine.
std::string WindowCaption(const std::string& caption, bool virtualPrinter);

// The folder of the running program file ("." when unknown).
std::string ProgramFileFolder();

}  // namespace apps
