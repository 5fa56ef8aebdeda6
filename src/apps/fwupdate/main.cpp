// fwupdate: sends a new firmware image to a printer on the first parallel port, byte by
// byte through the port's registers, with the printer in its download mode: from its
// window, or from a shell with --send.
#include <unistd.h>

#include <QApplication>

#include <iostream>
#include <optional>

#include "apps/common/command_line.h"
#include "apps/common/display.h"
#include "apps/common/display_guard.h"
#include "apps/common/program_world.h"
#include "apps/common/qt_translation.h"
#include "apps/fwupdate/fwupdate_window.h"
#include "apps/fwupdate/terminal_download.h"
#include "apps/fwupdate/virtual_cable.h"
#include "platform/sim/sim_world.h"
#include "platform/world.h"

namespace {

// Printed as it stands, so it must be kept in step with the options main reads and with their
// defaults.
const char* const kHelp = R"(fwupdate - firmware updater of the Norvik invoice printers

Usage: fwupdate [options]
   or: fwupdate [options] --send FILE

Opens the updater's window. Put the printer into its download mode first (see its
manual), choose the firmware file (*.mot, *.data), press 下一步 and confirm. The image goes
to the printer on the first parallel port byte by byte; the bar shows how far it is.

The port: the parallel port at address 0x378, else the first one the system has
(/dev/parport0), or what "lpt1" names in ~/.config/norvik-printers/devices.conf. It is
used through ppdev: the ppdev module must be loaded and your user needs the rights to the
device (on Debian: be a member of the group "lp"). The port is held only while a
download runs.

With --send the image goes from the shell, without a window (for example over SSH):
the same checks and messages, a progress bar on a terminal (progress lines otherwise),
exit status 0 when the printer took the image, 1 otherwise.

Options:
  --send FILE           send the firmware image FILE without a window, then end
  -y, --yes             with --send: do not ask before sending (asked only at a
                        terminal)
  --virtual-printer     use a built-in virtual printer instead of the real port; it
                        starts in its download mode, and the window gets a menu to pull
                        its cable or to put it into download mode again
  --time-scale X        with --virtual-printer: run the printer's clock X times faster
  --pages DIR           with --virtual-printer: the printer's sheets as PNG pictures in DIR
  --fault NAME[=N]      with --virtual-printer: make the printer misbehave; with
                        disconnect-at-byte=N the cable comes out after N bytes
  --lang en|zh          the language of the texts (default: the locale's, English
                        for en_*, Chinese otherwise)
  -h, --help            this text
  --version             the program's version

Examples:
  fwupdate --virtual-printer
  fwupdate --virtual-printer --fault disconnect-at-byte=2000
  fwupdate --send LM7614-V2.mot
  fwupdate --virtual-printer --send /usr/share/doc/norvik-printers/examples/korprn/sample-firmware.mot
)";

const apps::ProgramInfo kProgram{"fwupdate", "1.0", kHelp};

}  // namespace

// Reads the options, selects the real or virtual world, puts the cable in front of a virtual
// printer, and then runs either the terminal download or the window. The world and cable are
// declared at this level so that they outlive whichever of the two uses them.
int main(int argc, char** argv) {
  apps::WorldChoice choice;
  std::string image;
  bool send = false, yes = false;
  {
    apps::CommandLine args(kProgram, argc, argv);
    while (args.Next()) {
      // Options common to the programs are tried first and land in choice.printer; what remains is
      // this program's own or unknown.
      if (args.Shared(&choice.printer)) continue;
      if (args.Is("--send")) send = args.Value(&image, "a firmware file");
      else if (args.Is("-y", "--yes")) yes = true;
      else args.Unknown();
    }
    // A value here is the exit status of a run that ends with its command line, before a display
    // or port is touched.
    if (auto rc = args.Finish()) return *rc;
    if (yes && !send) return apps::UsageError(kProgram, "--yes goes with --send");
  }
  std::string why;
  // Only the window needs a display, so --send skips this check and works in a plain shell.
  if (!send && !apps::DisplayNamed(&why)) return apps::Failure(kProgram, why + "; from a shell: fwupdate --send FILE");
  apps::ProgramWorld world;
  std::string error;
  if (!world.Select(choice, &error)) return apps::Failure(kProgram, error);

  std::shared_ptr<fwupdate::VirtualCable> cable;
  // The printer is null without a virtual one; cable then stays empty, and the window gets no
  // virtual-printer menu.
  if (vprinter::VirtualPrinter* printer = world.printer()) {
    // The printer hangs on the cable the user can pull; it starts in its download mode,
    // as if its panel key had been pressed.
    cable = std::make_shared<fwupdate::VirtualCable>(printer->RegisterPeer());
    // Only the simulated world can have a register peer attached; parallel port 1 then talks to
    // the cable, which passes the accesses on to the printer.
    if (auto* sim = dynamic_cast<plat::sim::SimWorld*>(&plat::world())) sim->AttachRawParallel(1, cable);
    vprinter::Fault f = printer->CurrentFault();
    if (f.kind == vprinter::FaultKind::DisconnectAtByte) {
      // The cable takes this fault over from the printer, so it is cleared there and does not act
      // twice.
      printer->ClearFault();
      // Zero becomes 1 because PullAfterBytes(0) means never. With N = 2000, strobes 1 to 2000
      // reach the printer and the 2001st pulls the cable instead.
      cable->PullAfterBytes(f.atByte ? f.atByte : 1);
    }
    printer->EnterLptDownloadMode();
  }

  if (send) {
    lpt::CLptDownload engine;
    fwupdate::TerminalDownloadOptions t;
    // Output and input are judged separately: with the output piped to a file and the input still
    // a terminal, progress comes as lines but the question is still asked.
    t.bar = ::isatty(STDOUT_FILENO) != 0;
    t.ask = !yes && ::isatty(STDIN_FILENO) != 0;
    return fwupdate::SendFromTerminal(engine, image, t, std::cin, std::cout, std::cerr);
  }

  int rc = 0;
  {
    // The guard lives just across the construction of QApplication, the step that connects to the
    // display, and is dropped as soon as that has succeeded.
    std::optional<apps::QtDisplayGuard> guard(std::in_place, kProgram.name, "from a shell: fwupdate --send FILE");
    QApplication app(argc, argv);
    guard.reset();
    QApplication::setApplicationName(QStringLiteral("FwUpdate"));
    QApplication::setDesktopFileName(QStringLiteral("norvik-fwupdate"));
    apps::InstallTranslators(&app);
    // Declared before the window, so it is destroyed after it; the window's logic keeps using the
    // engine until then.
    lpt::CLptDownload engine;
    fwupdate::FwUpdateWindow window(engine);
    if (cable) {
      vprinter::VirtualPrinter* printer = world.printer();
      fwupdate::VirtualCable* c = cable.get();
      // The cable is plugged back first, so that a printer put into download mode can also be
      // reached. The bare pointers stay valid because world and cable outlive this block.
      window.AddVirtualPrinterMenu(c, [printer, c] {
        c->SetPulled(false);
        printer->EnterLptDownloadMode();
      });
    }
    window.show();
    rc = app.exec();
  }
  return rc;
}
