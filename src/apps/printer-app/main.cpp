// norvik-printer-app: Norvik dot-matrix printers as IPP Everywhere printers, so that CUPS,
// phones and other computers print to them without a driver. PAPPL's main loop with its
// subcommands; our own options come before the subcommand.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <pappl/pappl.h>

#include "apps/common/command_line.h"
#include "apps/common/program_world.h"
#include "apps/printer-app/app_system.h"
#include "apps/printer-app/devices.h"
#include "apps/printer-app/driver.h"

namespace {

// A raw string runs to the first closing parenthesis that is directly followed by a double quote,
// so that pair must not appear inside the text. Port 8631, given below as the default, is also in
// the URI that prninstall's InstallDriverless falls back to.
const char* const kHelp = R"(norvik-printer-app - driverless printing (IPP Everywhere) for Norvik dot-matrix printers

Usage: norvik-printer-app [options] SUBCOMMAND [subcommand options]

A printer application: each Norvik printer becomes an IPP Everywhere printer that CUPS,
phones, Macs and Windows PCs print to without a driver. PDF, JPEG, PNG, PWG raster and
plain text are printed; text in the printer's own font (fast), everything else as
graphics encoded for the printer's 9 or 24 pins.

Options (before the subcommand):
  --virtual-printer     run on the simulated machine with a virtual printer on USB,
                        LPT1 and COM1 (nothing real is touched)
  --time-scale X        with --virtual-printer: run the printer's clock X times faster
  --fault NAME[=N]      with --virtual-printer: make the printer misbehave
  --printer-baud N      with --virtual-printer: the printer's serial speed
  --pages DIR           with --virtual-printer: the printer's sheets as PNG pictures in DIR
  -h, --help            this text
  --version             the program's version

Subcommands (PAPPL's standard set):
  server                run the printer application (add -o options below)
  add PRINTER           add a printer: -d PRINTER -m DRIVER -v DEVICE-URI
  printers              list the printers
  devices               list the printers on the cables
  drivers               list the drivers (one per model)
  submit FILE           print a file (-d PRINTER)
  status                show the server's state
  shutdown              stop the server
  (and autoadd, cancel, default, delete, jobs, modify, options)

Server options (-o NAME=VALUE):
  server-port=N         the TCP port (default 8631)
  listen-hostname=NAME  the address to listen on; default "localhost" (this computer only);
                        "*" shares the printers on the network (announced with DNS-SD
                        through Avahi where the system runs it)
  spool-directory=DIR   where jobs are kept while printing
  log-file=FILE         "-" for the standard error, "syslog"
  log-level=LEVEL       fatal, error, warn, info, debug
  admin-group=GROUP     the group whose members may change settings
  auth-service=NAME     the PAM service that checks logins (e.g. "login"): changes
                        then need a member of admin-group, and so does printing
  state-file=FILE       where the printers and settings are kept (default below)

Device URIs:
  norvik-usb://Norvik/MODEL?serial=SERIAL   a USB printer (added by itself when plugged in)
  norvik-lpt://LPT1                         parallel port 1 (devices.conf names its node)
  norvik-com://COM1?baud=9600               serial port 1 at 9600 baud

The printers and settings are kept in /var/lib/norvik-printer-app/ (root) or
~/.config/norvik-printer-app.state.

Examples:
  norvik-printer-app server -o log-level=info
  norvik-printer-app add -d invoices -m norvik_lm-7614 -v norvik-lpt://LPT1
  norvik-printer-app submit -d invoices invoice.pdf
  norvik-printer-app --virtual-printer --pages sheets server -o server-port=8631
)";

// The version is written a second time in the papplMainloop call in main; the two strings have to
// change together.
const apps::ProgramInfo kProgram{"norvik-printer-app", "2.0.0", kHelp};

// Our options come first; the first argument that is not one of them starts PAPPL's part.
bool OursWithValue(const std::string& a) {
  // An option listed here takes the argument after it along. One that takes a value but is named
  // only in Ours would leave that value behind, and main would then treat the value as the
  // subcommand.
  return a == "--time-scale" || a == "--fault" || a == "--printer-baud" || a == "--pages";
}
bool Ours(const std::string& a) {
  // The comparison is exact, so "--pages" is ours but "--pages=sheets" is not: that spelling ends
  // our part and goes to PAPPL.
  return a == "--virtual-printer" || a == "--help" || a == "-h" || a == "--version" || OursWithValue(a);
}

}  // namespace

int main(int argc, char** argv) {
  // Index of the first argument for PAPPL. With "--time-scale 5 server" it goes from 1 to 3 and
  // stops at "server". A value is skipped without being looked at, so "--pages server" takes
  // "server" as the folder. An option that lacks its value at the very end advances by 1 only,
  // which keeps the index from passing argc.
  int ours = 1;
  while (ours < argc && Ours(argv[ours])) ours += OursWithValue(argv[ours]) && ours + 1 < argc ? 2 : 1;

  apps::WorldChoice choice;
  {
    // The parser gets ours as its argument count, so it sees the program name and our options but
    // nothing of the subcommand; PAPPL's options can't be reported as unknown here.
    apps::CommandLine args(kProgram, ours, argv);
    while (args.Next()) {
      if (args.Shared(&choice.printer)) continue;
      args.Unknown();
    }
    // A value from Finish ends the program with that exit status.
    if (auto rc = args.Finish()) return *rc;
  }
  // This comes after Finish because "--help" alone also leaves ours equal to argc, and Finish must
  // have its say before a missing subcommand is reported.
  if (ours == argc) return apps::UsageError(kProgram, "a subcommand is needed (server, add, printers, ...)");

  // Declared in main's own scope so that it outlives papplMainloop, which runs until the program
  // ends.
  apps::ProgramWorld world;
  std::string error;
  if (!world.Select(choice, &error)) return apps::Failure(kProgram, error);
  // PAPPL picks a device's functions by the scheme of its URI, so the schemes have to be
  // registered before the main loop handles a subcommand.
  printerapp::RegisterDeviceSchemes();

  // PAPPL gets an argument list without our options: "--pages d server -o a=b" becomes the program
  // name, "server", "-o" and "a=b". The entries point to argv's own strings.
  std::vector<char*> rest{argv[0]};
  for (int i = ours; i < argc; ++i) rest.push_back(argv[i]);
  // The closing null mirrors argv; the count passed below leaves it out, hence size() - 1.
  rest.push_back(nullptr);
  std::vector<pappl_pr_driver_t>& drivers = printerapp::DriverTable();
  // The null arguments mean no footer for the web pages, no extra subcommand, no usage text of our
  // own and no callback data.
  return papplMainloop(static_cast<int>(rest.size() - 1), rest.data(), "2.0.0", nullptr,
                       static_cast<int>(drivers.size()), drivers.data(), printerapp::AutoAddCallback,
                       printerapp::DriverCallback, nullptr, nullptr, printerapp::MakeSystem, nullptr, nullptr);
}
