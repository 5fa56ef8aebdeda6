// korprn: the script host of the control component. It creates KorPrn.PrnCtrl through the
// registry, as any host of the component does, and runs scripts or lines typed at its
// prompt against it.
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/common/command_line.h"
#include "apps/common/program_world.h"
#include "apps/korprn/script_host.h"
#include "apps/korprn/terminal_dialogs.h"
#include "kp_install_dirs.h"
#include "component/automation/activation.h"
#include "platform/library.h"
#include "platform/linux/linux_world.h"
#include "platform/world.h"

namespace {

constexpr const char* kVersion = "2.0.0.12";
constexpr const char16_t* kProgIdText = u"KorPrn.PrnCtrl";

const char* kHelp = R"(Usage: korprn [options] [script.kps | -]

Runs scripts against the printer control component KorPrn.PrnCtrl. With no script and
no -e, korprn reads lines at its prompt (or from standard input when it is not a
terminal). A script file stops at its first bad line; the prompt reports it and goes on.

Options:
  --register            register the component (libkorprn) for this user, then exit
  --unregister          remove the registration, then exit
  --system              with --register or --unregister: for every user of this
                        machine (the system's registry; the package does this)
  --library PATH        the libkorprn to register or to use with --virtual-printer
                        (default: $KORPRN_LIBRARY, else beside this program or
                        where the package installs it)
  --virtual-printer     run in the simulated world with a built-in virtual printer on
                        USB, LPT1 and COM1 (no real device is touched)
  --printer-baud N      the virtual printer's serial speed (default 9600)
  --fault NAME[=N]      make the virtual printer misbehave: silent, wrong-echo,
                        short-answer, oversized-length, garbage, stall, power-off, ...
  --time-scale X        run the simulated clock X times faster (default 1)
  --pages DIR           the virtual printer's sheets as PNG pictures in DIR
  -e, --exec LINE       run LINE (may be given several times; runs before a script)
  --dialog-answer PATH  answer the component's next file dialog (GetDownLoadFile,
                        Import, Export) with PATH; "" is Cancel; may be given several
                        times. Without one, korprn asks at the terminal (an empty line
                        is Cancel), or cancels when it does not run at a terminal
  -i, --interactive     read lines as at the prompt, also from a pipe: a bad line is
                        reported and the session goes on
  --help                this text
  --version             versions of korprn and of the component

Script lines, one member of the object per line:
  Timeout = 2000              set a property
  Connect 0                   call a member; prints  Connect(0) => 1
  getEDS 22 1                 arguments by blanks, commas or in parentheses: getEDS(22, 1)
  ? isConnected               print the value only
  openLogFile "/tmp/kp.log"   strings in double quotes
  ' a comment  # a comment    ignored, as are blank lines
  help  /  help getEDS        list the members / describe one
  pause 500                   wait 500 ms
  wait download [seconds]     follow updateState to the download's final state (a bar
                              at a terminal, progress lines otherwise)
  wait test [seconds]         wait until GetdevTestExResult leaves 100
  quit                        end the session

Connect takes 0 (USB, then parallel), 1 (serial), 2 (parallel) or 3 (USB) and answers
1 USB, 2 parallel, 3 serial, 0 none. getEDS takes a command index (0-52) and a text
form (0 decimal triplets with the length first, 1 hex pairs, 2 characters).

Examples:
  korprn --virtual-printer data/korprn/demo.kps
  korprn --virtual-printer data/korprn/firmware-update.kps   (also print-download.kps,
                                          device-test.kps, exchange-table.kps)
  korprn --virtual-printer -e "Connect 3" -e "getEDS 0 1"
  korprn -e "Connect 0" -e "getEDS 0 1"   (real printers; the package registers
                                          the component, a build needs --register)
  echo "? Timeout" | korprn --virtual-printer -

Example script (demo.kps):
  Timeout = 2000
  Connect 0
  ? isConnected
  getEDS 0 1
  getEDSVal 0
  Disconnect
)";

const apps::ProgramInfo kProgram{"korprn", kVersion, kHelp};

struct Options {
  bool doRegister = false;
  bool doUnregister = false;
  bool system = false;
  bool interactive = false;
  std::string library;
  std::string script;
  std::vector<std::string> lines;
  std::deque<std::string> dialogAnswers;
  apps::VirtualPrinterOptions printer;
};

std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool Exists(const std::string& path) {
  std::ifstream f(path);
  return f.good();
}

// The library to register or load directly.
std::string FindLibrary(const Options& o) {
  if (!o.library.empty()) return o.library;
  if (const char* env = std::getenv("KORPRN_LIBRARY"); env && *env) return env;
  const std::string dir = Dir(plat::ExecutablePath());
  for (const std::string& p : {dir + "/libkorprn.so", dir + "/" KP_BIN_TO_COMPONENT "/libkorprn.so"}) {
    if (Exists(p)) return p;
  }
  return dir + "/libkorprn.so";
}

std::string MakeAbsolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return p;
  return std::string(buf) + "/" + p;
}

int RunLines(korprn::ScriptHost& host, std::istream& in, const std::string& source, bool interactive,
             bool prompt) {
  std::string line;
  int lineNo = 0;
  int failures = 0;
  while (!host.QuitRequested()) {
    if (prompt) std::cout << "korprn> " << std::flush;
    if (!std::getline(in, line)) break;
    ++lineNo;
    std::string error;
    if (!host.RunLine(line, &error)) {
      ++failures;
      if (interactive) {
        std::cerr << "error: " << (prompt ? "" : "line " + std::to_string(lineNo) + ": ") << error << "\n";
        continue;
      }
      std::cerr << source << ":" << lineNo << ": " << error << "\n";
      return 1;
    }
  }
  if (prompt) std::cout << "\n";
  return failures && !interactive ? 1 : 0;
}

// Prints the component's version found at `libPath`.
void PrintLibraryVersion(const std::string& libPath) {
  auto lib = plat::LoadLibrary(libPath);
  using VersionFn = const char* (*)();
  auto fn = lib ? reinterpret_cast<VersionFn>(lib->Symbol("KorPrnVersion")) : nullptr;
  if (fn) std::cout << "libkorprn " << fn() << " (" << libPath << ")\n";
  else std::cout << "libkorprn not found (" << libPath << ")\n";
}

// The command line; an exit code when the program ends here.
std::optional<int> ReadCommandLine(int argc, char** argv, Options* o) {
  apps::CommandLine args(kProgram, argc, argv);
  std::string v;
  while (args.Next()) {
    if (args.Shared(&o->printer)) continue;
    if (args.Is("-i", "--interactive")) {
      o->interactive = true;
    } else if (args.Is("--register")) {
      o->doRegister = true;
    } else if (args.Is("--unregister")) {
      o->doUnregister = true;
    } else if (args.Is("--system")) {
      o->system = true;
    } else if (args.Is("--library")) {
      if (args.Value(&o->library, "a path")) o->library = MakeAbsolute(o->library);
    } else if (args.Is("-e", "--exec")) {
      if (args.Value(&v, "a line")) o->lines.push_back(v);
    } else if (args.Is("--dialog-answer")) {
      if (args.Value(&v, "a path")) o->dialogAnswers.push_back(v.empty() ? v : MakeAbsolute(v));
    } else if (args.Arg().size() > 1 && args.Arg()[0] == '-') {
      args.Unknown();
    } else if (o->script.empty()) {
      o->script = args.Arg();
    } else {
      args.Error("one script at a time");
    }
  }
  if (o->system && !(o->doRegister || o->doUnregister)) args.Error("--system goes with --register or --unregister");
  if (o->system && o->printer.enabled) args.Error("--system and --virtual-printer do not go together");
  return args.Finish([o] { PrintLibraryVersion(FindLibrary(*o)); });
}

// --register and --unregister, and the registration in the simulated world, which starts
// with an empty registry: the component registers itself there so that it is created by
// its ProgID all the same. An exit code when the program ends here.
std::optional<int> Register(const Options& o, const std::string& libPath) {
  if (!o.doRegister && !o.doUnregister && !o.printer.enabled) return std::nullopt;
  autom::ServerModule* m = nullptr;
  std::string error;
  if (autom::Failed(autom::LoadServer(libPath, &m, &error)))
    return apps::Failure(kProgram, "cannot load " + libPath + ": " + error);
  const autom::HRESULT hr = o.doUnregister ? m->Unregister() : m->Register();
  if (autom::Failed(hr))
    return apps::Failure(kProgram, std::string(o.doUnregister ? "unregistration" : "registration") +
                                       " failed: " + autom::HResultName(hr));
  if (!o.doRegister && !o.doUnregister) return std::nullopt;
  std::cout << (o.doUnregister ? "unregistered KorPrn.PrnCtrl" : "registered KorPrn.PrnCtrl")
            << (o.system ? " for every user" : "") << " (" << libPath << ")\n";
  return 0;
}

// Creates KorPrn.PrnCtrl by its ProgID, as any host does.
int CreateComponent(autom::ComPtr<autom::IDispatch>* obj) {
  autom::Guid clsid;
  if (autom::Failed(autom::CLSIDFromProgID(kProgIdText, &clsid)))
    return apps::Failure(kProgram, "KorPrn.PrnCtrl is not registered; install the package, or run 'korprn --register' first");
  std::string error;
  const autom::HRESULT hr = autom::CreateInstance(clsid, nullptr, autom::IID_IDispatch, obj->put_void(), &error);
  if (autom::Failed(hr))
    return apps::Failure(kProgram, std::string("cannot create KorPrn.PrnCtrl: ") + autom::HResultName(hr) +
                                       (error.empty() ? "" : " (" + error + ")"));
  return 0;
}

// The -e lines, then the script or the prompt.
int RunSession(const Options& o, autom::IDispatch* obj) {
  korprn::ScriptHost host(obj, std::cout);
  host.SetTerminal(::isatty(STDOUT_FILENO) != 0);
  for (size_t k = 0; k < o.lines.size() && !host.QuitRequested(); ++k) {
    std::string err;
    if (!host.RunLine(o.lines[k], &err)) {
      std::cerr << "-e " << (k + 1) << ": " << err << "\n";
      return 1;
    }
  }
  if (host.QuitRequested()) return 0;
  if (!o.script.empty() && o.script != "-") {
    host.SetScriptFolder(Dir(MakeAbsolute(o.script)));
    std::ifstream f(o.script);
    if (!f) return apps::Failure(kProgram, "cannot open " + o.script);
    return RunLines(host, f, o.script, false, false);
  }
  if (o.script == "-" || o.lines.empty()) {
    const bool tty = o.script.empty() && ::isatty(STDIN_FILENO);
    return RunLines(host, std::cin, "stdin", tty || o.interactive, tty);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (auto rc = ReadCommandLine(argc, argv, &o)) return *rc;
  apps::ProgramWorld world;
  std::string error;
  if (!world.Select({o.printer}, &error)) return apps::UsageError(kProgram, error);
  if (o.system) {
    // The registration every user of the machine reads (the package's maintainer scripts).
    plat::linux_world::LinuxWorldOptions lo;
    lo.registryScope = plat::linux_world::RegistryScope::System;
    plat::SelectWorld(plat::linux_world::MakeLinuxWorld(lo));
  }
  // The component's file dialogs are answered here: from the command line, else at the
  // terminal when the script does not come from standard input.
  const bool askAtTerminal = ::isatty(STDIN_FILENO) && o.script != "-";
  plat::world().SetDialogs(
      std::make_shared<korprn::TerminalDialogs>(o.dialogAnswers, askAtTerminal, std::cin, std::cout));
  const std::string libPath = FindLibrary(o);
  if (auto rc = Register(o, libPath)) return *rc;
  int rc = 0;
  {
    autom::ComPtr<autom::IDispatch> obj;
    rc = CreateComponent(&obj);
    if (rc == 0) rc = RunSession(o, obj.get());
  }
  // The component closes its port and writes out its log before the world goes.
  autom::UnloadServers(true);
  return rc;
}
