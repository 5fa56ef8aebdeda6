#include "apps/common/program_world.h"

#include <cstdio>

#include "apps/common/translation.h"
#include "platform/library.h"
#include "platform/linux/linux_world.h"
#include "platform/world.h"
#include "vprinter/sim_setup.h"

namespace apps {

std::string ProgramFileFolder() {
  const std::string exe = plat::ExecutablePath();
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string WindowCaption(const std::string& caption, bool virtualPrinter) {
  return virtualPrinter ? caption + Tr(" — 虚拟打印机") : caption;
}

ProgramWorld::~ProgramWorld() {
  // The printer's timers end first: a restart still pending would take the devices away
  // in a world (its registry, its ports) already destroyed. Then the world goes, before
  // the statics it uses.
  if (printer_) {
    printer_->EndPrintJob();  // the sheet under the head goes out to --pages too
    printer_->Stop();
    printer_->SetPageSink(nullptr);
  }
  if (selected_) plat::SelectWorld(nullptr);
}

bool ProgramWorld::Select(const WorldChoice& choice, std::string* error) {
  const VirtualPrinterOptions& vp = choice.printer;
  if (!vp.enabled) {
    plat::SelectWorld(plat::linux_world::MakeLinuxWorld());
    selected_ = true;
    return true;
  }
  vprinter::Fault fault;
  if (!vp.fault.empty() && !ParseFault(vp.fault, &fault)) {
    *error = "unknown fault '" + vp.fault + "'";
    return false;
  }
  if (!vp.pagesDir.empty()) {
    pages_ = std::make_shared<vprinter::PageFolder>(vp.pagesDir);
    if (!pages_->Open(error)) return false;
  }
  plat::sim::SimOptions so;
  so.timeScale = vp.timeScale;
  if (choice.realProgramFolder) {
    const std::string exeFolder = ProgramFileFolder();
    so.programFolder = plat::linux_world::ShippedFolderFor(exeFolder);
    if (so.programFolder != exeFolder) {
      // An installed program: its data folder is the package's, and the simulated
      // user's files go to the real user's data folder, not below it.
      so.programFolderInstalled = true;
      so.userFolder = plat::linux_world::UserDataPath() + "/virtual-printer";
    }
  }
  vprinter::PrinterConfig cfg;
  if (vp.printerBaud) cfg.serialLine.baud = vp.printerBaud;
  std::unique_ptr<plat::sim::SimWorld> sim = vprinter::MakeSimWorldWithPrinter(&printer_, so, cfg);
  if (choice.realPrinterSystem)
    if (auto cups = plat::linux_world::MakeLinuxPrinterSystem()) sim->UsePrinterSystem(std::move(cups));
  if (choice.realDesktop) sim->UseDesktop(plat::linux_world::MakeLinuxDesktop());
  plat::SelectWorld(std::move(sim));
  selected_ = true;
  simulated_ = true;
  if (fault.kind != vprinter::FaultKind::None) printer_->SetFault(fault);
  if (pages_) {
    printer_->SetPageSink([folder = pages_](const vprinter::PageImage& page, const vprinter::SheetInfo& info) {
      std::string path, why;
      if (folder->Write(page, &path, &why))
        std::fprintf(stderr, "virtual printer: %s: %s\n", vprinter::PrintedLine(info).c_str(), path.c_str());
      else
        std::fprintf(stderr, "virtual printer: %s\n", why.c_str());
    });
  }
  return true;
}

}  // namespace apps
