// korprn: the script host of the control component. It creates KorPrn.PrnCtrl through the
// registry, as any host of the component does, and runs scripts or lines typed at its
// prompt against it.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "apps/korprn/script_host.h"
#include "kp_install_dirs.h"
#include "component/automation/activation.h"
#include "platform/library.h"
#include "platform/linux/linux_world.h"
#include "platform/world.h"
#include "vprinter/sim_setup.h"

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
  --fault NAME          make the virtual printer misbehave: silent, wrong-echo,
                        short-answer, oversized-length, garbage, stall, power-off, ...
  --time-scale X        run the simulated clock X times faster (default 1)
  -e, --exec LINE       run LINE (may be given several times; runs before a script)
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
  quit                        end the session

Connect takes 0 (USB, then parallel), 1 (serial), 2 (parallel) or 3 (USB) and answers
1 USB, 2 parallel, 3 serial, 0 none. getEDS takes a command index (0-52) and a text
form (0 decimal triplets with the length first, 1 hex pairs, 2 characters).

Examples:
  korprn --virtual-printer data/korprn/demo.kps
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

struct Options {
  bool doRegister = false;
  bool doUnregister = false;
  bool system = false;
  bool virtualPrinter = false;
  bool version = false;
  bool interactive = false;
  std::string library;
  std::string script;
  std::vector<std::string> lines;
  double timeScale = 1.0;
  uint32_t printerBaud = 0;
  std::string fault;
};

int Usage(const std::string& msg) {
  std::cerr << "korprn: " << msg << "\nTry 'korprn --help'.\n";
  return 2;
}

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

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "-i" || a == "--interactive") {
      o.interactive = true;
    } else if (a == "--register") {
      o.doRegister = true;
    } else if (a == "--unregister") {
      o.doUnregister = true;
    } else if (a == "--system") {
      o.system = true;
    } else if (a == "--virtual-printer") {
      o.virtualPrinter = true;
    } else if (a == "--library") {
      if (!value(&o.library)) return Usage("--library needs a path");
      o.library = MakeAbsolute(o.library);
    } else if (a == "-e" || a == "--exec") {
      if (!value(&v)) return Usage(a + " needs a line");
      o.lines.push_back(v);
    } else if (a == "--time-scale") {
      if (!value(&v)) return Usage("--time-scale needs a number");
      char* end = nullptr;
      o.timeScale = std::strtod(v.c_str(), &end);
      if (!end || *end || !(o.timeScale > 0) || o.timeScale > 1000) return Usage("--time-scale takes a number from 0 to 1000");
    } else if (a == "--printer-baud") {
      if (!value(&v)) return Usage("--printer-baud needs a speed");
      o.printerBaud = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
      if (o.printerBaud == 0) return Usage("--printer-baud takes a speed such as 38400");
    } else if (a == "--fault") {
      if (!value(&o.fault)) return Usage("--fault needs a name");
    } else if (a.size() > 1 && a[0] == '-' ) {
      return Usage("unknown option " + a);
    } else if (o.script.empty()) {
      o.script = a;
    } else {
      return Usage("one script at a time");
    }
  }
  if (o.system && !(o.doRegister || o.doUnregister)) return Usage("--system goes with --register or --unregister");
  if (o.system && o.virtualPrinter) return Usage("--system and --virtual-printer do not go together");
  if (!o.virtualPrinter && (o.printerBaud || !o.fault.empty() || o.timeScale != 1.0))
    return Usage("--printer-baud, --fault and --time-scale go with --virtual-printer");

  if (o.system) {
    plat::linux_world::LinuxWorldOptions lo;
    lo.registryScope = plat::linux_world::RegistryScope::System;
    plat::SelectWorld(plat::linux_world::MakeLinuxWorld(lo));
  }

  std::shared_ptr<vprinter::VirtualPrinter> printer;
  if (o.virtualPrinter) {
    plat::sim::SimOptions so;
    so.timeScale = o.timeScale;
    vprinter::PrinterConfig cfg;
    if (o.printerBaud) cfg.serialLine.baud = o.printerBaud;
    plat::SelectWorld(vprinter::MakeSimWorldWithPrinter(&printer, so, cfg));
    if (!o.fault.empty()) {
      vprinter::Fault f;
      if (!vprinter::ParseFaultName(o.fault, &f.kind)) return Usage("unknown fault '" + o.fault + "'");
      printer->SetFault(f);
    }
  }

  const std::string libPath = FindLibrary(o);
  if (o.version) {
    std::cout << "korprn " << kVersion << "\n";
    auto lib = plat::LoadLibrary(libPath);
    using VersionFn = const char* (*)();
    auto fn = lib ? reinterpret_cast<VersionFn>(lib->Symbol("KorPrnVersion")) : nullptr;
    if (fn) std::cout << "libkorprn " << fn() << " (" << libPath << ")\n";
    else std::cout << "libkorprn not found (" << libPath << ")\n";
    return 0;
  }

  // The simulated world starts with an empty registry: the component registers itself
  // there so that it is created by its ProgID all the same.
  if (o.doRegister || o.doUnregister || o.virtualPrinter) {
    autom::ServerModule* m = nullptr;
    std::string error;
    if (autom::Failed(autom::LoadServer(libPath, &m, &error))) {
      std::cerr << "korprn: cannot load " << libPath << ": " << error << "\n";
      return 1;
    }
    const autom::HRESULT hr = o.doUnregister ? m->Unregister() : m->Register();
    if (autom::Failed(hr)) {
      std::cerr << "korprn: " << (o.doUnregister ? "unregistration" : "registration") << " failed: "
                << autom::HResultName(hr) << "\n";
      return 1;
    }
    if (o.doRegister || o.doUnregister) {
      std::cout << (o.doUnregister ? "unregistered KorPrn.PrnCtrl" : "registered KorPrn.PrnCtrl")
                << (o.system ? " for every user" : "") << " (" << libPath << ")\n";
      return 0;
    }
  }

  autom::Guid clsid;
  if (autom::Failed(autom::CLSIDFromProgID(kProgIdText, &clsid))) {
    std::cerr << "korprn: KorPrn.PrnCtrl is not registered; install the package, or run 'korprn --register' first\n";
    return 1;
  }
  autom::ComPtr<autom::IDispatch> obj;
  std::string error;
  const autom::HRESULT hr =
      autom::CreateInstance(clsid, nullptr, autom::IID_IDispatch, obj.put_void(), &error);
  if (autom::Failed(hr)) {
    std::cerr << "korprn: cannot create KorPrn.PrnCtrl: " << autom::HResultName(hr)
              << (error.empty() ? "" : " (" + error + ")") << "\n";
    return 1;
  }

  int rc = 0;
  {
    korprn::ScriptHost host(obj.get(), std::cout);
    for (size_t k = 0; k < o.lines.size() && rc == 0 && !host.QuitRequested(); ++k) {
      std::string err;
      if (!host.RunLine(o.lines[k], &err)) {
        std::cerr << "-e " << (k + 1) << ": " << err << "\n";
        rc = 1;
      }
    }
    if (rc == 0 && !host.QuitRequested()) {
      if (!o.script.empty() && o.script != "-") {
        std::ifstream f(o.script);
        if (!f) {
          std::cerr << "korprn: cannot open " << o.script << "\n";
          rc = 1;
        } else {
          rc = RunLines(host, f, o.script, false, false);
        }
      } else if (o.script == "-" || o.lines.empty()) {
        const bool tty = o.script.empty() && ::isatty(STDIN_FILENO);
        rc = RunLines(host, std::cin, "stdin", tty || o.interactive, tty);
      }
    }
  }
  obj.reset();
  // The component closes its port and writes out its log before the world goes.
  autom::UnloadServers(true);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = Main(argc, argv);
  plat::SelectWorld(nullptr);
  return rc;
}
