// pin24mode: switches a printer on the first parallel port into its 24-pin mode, with
// its one button, or at once with --send (for scripts).
#include <QApplication>

#include <iostream>
#include <optional>

#include "apps/common/command_line.h"
#include "apps/common/display.h"
#include "apps/common/display_guard.h"
#include "apps/common/program_world.h"
#include "apps/common/qt_translation.h"
#include "apps/common/translation.h"
#include "apps/pin24mode/pin24_window.h"
#include "pin24/mode_switch.h"

namespace {

const char* const kHelp = R"(pin24mode - switch a Norvik invoice printer into 24-pin mode

Usage: pin24mode [options]

Opens a small window with one button, "Pin24Mode": each press sends the printer on the
first parallel port the command sequence of the 24-pin mode (18 bytes, through the
line-printer device "lpt1": /dev/lp0, or what "lpt1-file" names in
~/.config/norvik-printers/devices.conf). Your user needs the rights to that device (on
Debian: be a member of the group "lp").

Options:
  --send                send the sequence once without a window, then end
                        (exit status 0 when all 18 bytes went out, 1 otherwise)
  --virtual-printer     send to a built-in virtual printer instead of the real port
  --time-scale X        with --virtual-printer: run the printer's clock X times faster
  --pages DIR           with --virtual-printer: the printer's sheets as PNG pictures in DIR
  --fault NAME[=N]      with --virtual-printer: make the printer misbehave
  --lang en|zh          the language of the texts (default: the locale's, English
                        for en_*, Chinese otherwise)
  -h, --help            this text
  --version             the program's version

Examples:
  pin24mode
  pin24mode --send
  pin24mode --virtual-printer --send
)";

const apps::ProgramInfo kProgram{"pin24mode", "1.0", kHelp};

}  // namespace

int main(int argc, char** argv) {
  apps::WorldChoice choice;
  bool send = false;
  {
    apps::CommandLine args(kProgram, argc, argv);
    // Shared gets the first look at each argument and takes the printer options into `choice`.
    // What it leaves is either --send or goes to Unknown.
    while (args.Next()) {
      if (args.Shared(&choice.printer)) continue;
      if (args.Is("--send")) send = true;
      else args.Unknown();
    }
    // A value from Finish is the exit status and ends the program here, before a display or a
    // printer is touched.
    if (auto rc = args.Finish()) return *rc;
  }
  std::string why;
  // A display is asked for only when the window will open, so --send also works from scripts and
  // shells that have none.
  if (!send && !apps::DisplayNamed(&why)) return apps::Failure(kProgram, why + "; from a shell: pin24mode --send");
  apps::ProgramWorld world;
  std::string error;
  // The choice must be in force before the first byte goes out. `world` is declared in main so
  // that it outlives the window and the event loop below.
  if (!world.Select(choice, &error)) return apps::Failure(kProgram, error);

  if (send) {
    // One attempt: an error becomes the failure text and the exit status, and success reports the
    // number of bytes written.
    pin24::SendResult r = pin24::SendPin24Mode();
    if (r.err != plat::Err::Ok) return apps::Failure(kProgram, apps::Tr(pin24::FailureText(r)));
    std::cout << "pin24mode: " << apps::Tr("已向 lpt1 发送 " + std::to_string(r.bytesWritten) + " 字节") << "\n";
    // Null unless the virtual printer is in use, so with a real port the line about the pins is
    // left out.
    if (vprinter::VirtualPrinter* p = world.printer()) {
      std::cout << "pin24mode: " << apps::Tr("虚拟打印机现在以 " + std::to_string(p->Pins()) + " 针打印") << "\n";
    }
    return 0;
  }

  // Qt ends the process itself when the QApplication constructor can't reach a display. The guard
  // therefore spans just that constructor and is dropped right after it.
  std::optional<apps::QtDisplayGuard> guard(std::in_place, kProgram.name, "from a shell: pin24mode --send");
  QApplication app(argc, argv);
  guard.reset();
  QApplication::setApplicationName(QStringLiteral("Pin24Mode"));
  QApplication::setDesktopFileName(QStringLiteral("norvik-pin24mode"));
  apps::InstallTranslators(&app);
  // Declared after `app`, so it is destroyed before it: Qt wants widgets gone before the
  // application object.
  pin24app::Pin24Window window(world.printer() != nullptr);
  window.show();
  return app.exec();
}
