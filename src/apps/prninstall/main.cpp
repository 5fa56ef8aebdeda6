// prninstall: the printer installer. Without a command it opens the installer's window
// (driver installation, manual browsing, firmware download); its commands list the
// catalogue, find the attached printer, install a model's queue on CUPS (the local
// server, or one named as CUPS users name it) and open a model's manual.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "apps/common/command_line.h"
#include "apps/common/program_world.h"
#include "apps/prninstall/commands.h"
#include "apps/prninstall/window_main.h"
#include "platform/world.h"

namespace {

// This text is not tied to the parsing in any way: an option, a default or a limit that changes in
// ReadCommandLine has to be changed here by hand too.
const char* const kHelp = R"(Usage: prninstall [options] [COMMAND]

Installs Norvik dot-matrix invoice printers on CUPS. Without a command it opens the
installer's window: install the driver of the printer found on USB (or of a model on a
port you choose), browse the models' manuals, download new firmware to a printer on the
first parallel port.

Commands:
  --list                the catalogue: series, models, printer names and pin types
  --detect              the printer attached by USB: its model and port
  --ports               the ports the printing system offers
  --install MODEL       install MODEL (a catalogue model such as 澜光7614 or NX-2480,
                        its printer name such as "Norvik NX-2480", or the model a
                        printer reports, such as LM-7614)
    --port PORT         where it prints: a CUPS device URI (usb://..., parallel:/dev/lp0,
                        socket://10.0.0.5, file:/dev/null) or LPT1:, COM1:, USB001;
                        default: the attached USB printer
    --driverless        an IPP Everywhere queue to the printer application
                        (norvik-printer-app) instead of a queue with a driver;
                        --port is then the application's printer, default
                        ipp://localhost:8631/ipp/print
    --default           make it the default printer
    --test-page         print CUPS's test page on it
  --manual MODEL        open the model's manual with the desktop's PDF viewer

Options:
  -h HOST[:PORT]        the CUPS server to work on (default: $CUPS_SERVER, then the
                        local one); a domain socket path works too
  --cups-timeout SECONDS
                        how long one operation on the CUPS server may take in all
                        (connection, request, answer; default 60): a server that
                        does not answer in time fails with "time-out"
  --data FOLDER         the catalogue's folder (default: the shipped data,
                        /usr/share/norvik-printers when installed)
  --virtual-printer     run on the simulated machine with the built-in virtual printer
                        on USB, LPT1 and COM1 and an in-memory printing system; with
                        -h or $CUPS_SERVER the printer is installed into that CUPS
                        server instead
  --time-scale X        the simulated clock runs X times faster
  --pages DIR           the virtual printer's sheets as PNG pictures in DIR
  --fault NAME          make the virtual printer misbehave (silent, power-off, ...)
  --screenshot FILE     window: show PAGE, save a picture of the window as FILE
                        (PNG) and end
  --page PAGE           window: the page to start on: install, manual or firmware
  --lang en|zh          the language of the texts (default: the locale's, English
                        for en_*, Chinese otherwise)
  --help                this text
  --version             the version

Installing needs the right to administer printers on the CUPS server; CUPS asks for a
password when the server wants one (the window asks in a dialog, the commands at the
terminal). With --virtual-printer the printer also starts in its firmware download
mode, so the window's firmware page can send it an image.
The exit status is 0 on success, 1 on failure, 2 for a usage error.
)";

const apps::ProgramInfo kProgram{"prninstall", "1.107.0", kHelp};

// What the command line fills in and main then hands out: cmd to RunCommand, window to RunWindow,
// printer to the choice of the world, server and cupsTimeoutMs to the printing system of that
// world.
struct Options {
  prninstall::CommandOptions cmd;
  std::string server;
  uint32_t cupsTimeoutMs = 0;  // 0: the printing system's default
  apps::VirtualPrinterOptions printer;
  prninstall::WindowOptions window;
};

// A returned value is the exit status to end with at once; nullopt means that o is complete and
// the program goes on. The loop only collects, since options may come in any order. Which of them
// go together is checked after it, when all are known.
std::optional<int> ReadCommandLine(int argc, char** argv, Options* o) {
  apps::CommandLine args(kProgram, argc, argv);
  // Keeps the first command and reports a second one, even the same one again. An empty command
  // stands for the window, so the emptiness test here also tells whether a command was given.
  auto setCommand = [&](const std::string& c) {
    if (o->cmd.command.empty())
      o->cmd.command = c;
    else
      args.Error("one command at a time");
  };
  // Each pass handles one option. The branches that end in continue must do so, or their option
  // would go on into the chain below and end at Unknown.
  while (args.Next()) {
    // -h names the server, as in CUPS's own tools; help is --help.
    if (args.Is("-h", "--server")) {
      args.Value(&o->server, "a server");
      continue;
    }
    if (args.Is("--cups-timeout")) {
      std::string v;
      char* end = nullptr;
      if (args.Value(&v, "seconds")) {
        const double seconds = std::strtod(v.c_str(), &end);
        // The comparison is written as a negation so that "nan" fails it too, and the upper limit
        // turns "inf" away; *end catches trailing characters, as in "5s". Accepted seconds become
        // milliseconds rounded to the nearest: 1.5 gives 1500. A value such as 0.0004 would round
        // to 0, which means the default in cupsTimeoutMs, so the smallest result is 1.
        if (v.empty() || *end != '\0' || !(seconds > 0) || seconds > 3600)
          args.Error("--cups-timeout takes seconds, more than 0 and at most 3600");
        else
          o->cupsTimeoutMs = std::max<uint32_t>(1, static_cast<uint32_t>(seconds * 1000 + 0.5));
      }
      continue;
    }
    // Options for the virtual printer are taken here, ahead of this program's own.
    if (args.Shared(&o->printer)) continue;
    if (args.Is("--list") || args.Is("--detect") || args.Is("--ports")) {
      // Cuts off the two dashes: "--list" is kept as "list", the form that the checks below and
      // CommandOptions use.
      setCommand(args.Arg().substr(2));
    } else if (args.Is("--install") || args.Is("--manual")) {
      setCommand(args.Arg().substr(2));
      args.Value(&o->cmd.model, "a model");
    } else if (args.Is("--port")) {
      args.Value(&o->cmd.port, "a port");
    } else if (args.Is("--default")) {
      o->cmd.makeDefault = true;
    } else if (args.Is("--driverless")) {
      o->cmd.driverless = true;
    } else if (args.Is("--test-page")) {
      o->cmd.testPage = true;
    } else if (args.Is("--data")) {
      args.Value(&o->cmd.data, "a folder");
    } else if (args.Is("--screenshot")) {
      args.Value(&o->window.screenshot, "a file");
    } else if (args.Is("--page")) {
      std::string page;
      // ParsePage is tried only when a value was read, so its complaint is about a wrong page name
      // and not about a missing one.
      if (args.Value(&page, "a page") && !prninstall::ParsePage(page, &o->window.page))
        args.Error("--page takes install, manual or firmware");
    } else {
      args.Unknown();
    }
  }
  // Problems met while reading end the program before the checks on combinations, which would
  // otherwise judge half-read options.
  if (auto rc = args.Finish()) return rc;
  if (o->cmd.command.empty() && !prninstall::kHasWindow)
    return apps::UsageError(
        kProgram,
        "no command (--list, --detect, --ports, --install or --manual); this build has no window");
  // Relies on 0 as the starting value of window.page: any other number counts as a page that was
  // asked for.
  if (!o->cmd.command.empty() && (!o->window.screenshot.empty() || o->window.page != 0))
    return apps::UsageError(kProgram, "--screenshot and --page go with the window (no command)");
  // The model is tested for being empty, not for whether the option had a value, so an empty
  // string counts as no model.
  if ((o->cmd.command == "install" || o->cmd.command == "manual") && o->cmd.model.empty())
    return apps::UsageError(kProgram, "--" + o->cmd.command + " needs a model");
  // An empty command differs from "install" as well, so these four options are refused for the
  // window too, not just for the other commands.
  if (o->cmd.command != "install" &&
      (!o->cmd.port.empty() || o->cmd.makeDefault || o->cmd.testPage || o->cmd.driverless))
    return apps::UsageError(kProgram,
                            "--port, --default, --test-page and --driverless go with --install");
  // rfind with position 0 can match only at the very start, so this is a test for a prefix, and it
  // minds upper and lower case. An empty port passes and leaves the default to the command.
  if (o->cmd.driverless && !o->cmd.port.empty() && o->cmd.port.rfind("ipp://", 0) != 0 &&
      o->cmd.port.rfind("ipps://", 0) != 0)
    return apps::UsageError(
        kProgram,
        "--driverless prints to an ipp:// or ipps:// printer (the printer application's)");
  return std::nullopt;
}

}  // namespace

// The order matters: the world is selected first, then its printing system gets the server and the
// time limit, and only then does a command or the window run. world is a local here, so it lives
// until that run has returned.
int main(int argc, char** argv) {
  Options o;
  if (auto rc = ReadCommandLine(argc, argv, &o)) return *rc;
  apps::ProgramWorld world;
  std::string error;
  // A virtual printer goes into a real CUPS server when one is named (-h, $CUPS_SERVER).
  const bool namedServer = !o.server.empty() || std::getenv("CUPS_SERVER");
  // The window opens manuals with the desktop's viewer, also beside a virtual printer.
  const bool window = o.cmd.command.empty();
  // namedServer asks only whether CUPS_SERVER exists, so a variable set to nothing counts as well.
  // A selection that fails is reported as a usage error, with the text left in error.
  if (!world.Select({o.printer, /*realProgramFolder=*/true, namedServer, window}, &error))
    return apps::UsageError(kProgram, error);
  // Without -h nothing is set, and the printing system keeps its own choice of server.
  if (!o.server.empty()) plat::world().printers().SetServer(o.server);
  if (o.cupsTimeoutMs) plat::world().printers().SetDeadline(o.cupsTimeoutMs);
  if (!o.cmd.command.empty()) return prninstall::RunCommand(o.cmd, world.Simulated());
  // --data is read into the command's options, so the window needs its own copy of the folder.
  o.window.dataFolder = o.cmd.data;
  return prninstall::RunWindow(argc, argv, o.window, world.printer());
}
