// korprn: the script host of the control component. It creates KorPrn.PrnCtrl through the
// registry, as any host of the component does, and runs scripts or lines typed at its
// prompt against it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/common/command_line.h"
#include "apps/common/program_world.h"
#include "apps/korprn/line_editor.h"
#include "apps/korprn/open_failures.h"
#include "apps/korprn/script_host.h"
#include "apps/korprn/terminal_dialogs.h"
#include "kp_install_dirs.h"
#include "component/automation/activation.h"
#include "platform/library.h"
#include "platform/mutex.h"
#include "platform/text.h"
#include "platform/linux/linux_world.h"
#include "platform/world.h"

namespace {

constexpr const char* kVersion = "2.0.0.12";
constexpr const char16_t* kProgIdText = u"KorPrn.PrnCtrl";

const char* kHelp = R"(Usage: korprn [options] [script.kps | -]

Runs scripts against the printer control component KorPrn.PrnCtrl. With no script and
no -e, korprn reads lines at its prompt (or from standard input when it is not a
terminal). A script file stops at its first bad line; the prompt reports it and goes on.
At a terminal the prompt edits lines, completes member names with Tab and keeps its
history in $XDG_STATE_HOME/norvik-printers/korprn_history (~/.local/state/...); Ctrl+C
clears the line (or ends a pause or wait), Ctrl+D or quit ends the session. Script
lines are at most 1 MiB long; a UTF-8 byte-order mark before the first line is skipped.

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
  --strict              a call that answers 0 or an empty text (a Connect that found
                        no printer, a getEDS without an answer, ...) and a download
                        that ends in failure stop a script or the -e lines with
                        status 1, so that shell scripts can test the result (at the
                        prompt they are reported). The values GetdevTestExResult and
                        devTestEx4 give are answers, never failures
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
  korprn -e "Timeout = 3000" -e "Connect 0" -e "getEDS 0 1"
                                         (real printers; the package registers the
                                         component, a build needs --register; a short
                                         Timeout keeps a first try from waiting for
                                         the default 60 s)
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
  bool strict = false;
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

// Longest script line: a line is a member and its arguments, never megabytes; the bound
// keeps a file without line ends (or /dev/zero) from filling the memory.
constexpr size_t kMaxLine = 1 << 20;

// Set by Ctrl+C while a line runs at the prompt: a pause or wait ends early.
std::atomic<bool> g_interrupted{false};
void OnInterrupt(int) { g_interrupted.store(true); }

enum class Got { Line, TooLong, End };

// One line of at most kMaxLine bytes, without its end. TooLong leaves the rest of the line
// unread.
Got ReadBoundedLine(std::istream& in, std::string* line) {
  line->clear();
  std::streambuf* sb = in.rdbuf();
  bool any = false;
  for (;;) {
    const int c = sb->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return any ? Got::Line : Got::End;
    }
    any = true;
    if (c == '\n') return Got::Line;
    if (line->size() >= kMaxLine) return Got::TooLong;
    line->push_back(static_cast<char>(c));
  }
}

// Skips to the next line end (bounded memory, whatever comes).
void SkipRestOfLine(std::istream& in) {
  std::streambuf* sb = in.rdbuf();
  for (int c; (c = sb->sbumpc()) != std::char_traits<char>::eof();) {
    if (c == '\n') return;
  }
  in.setstate(std::ios::eofbit);
}

std::string TooLongMessage() {
  return "the line is longer than 1 MiB (" + std::to_string(kMaxLine) + " bytes), the most a script line may be";
}

void SkipByteOrderMark(std::string* line) {
  if (line->compare(0, 3, "\xEF\xBB\xBF") == 0) line->erase(0, 3);
}

int RunLines(korprn::ScriptHost& host, std::istream& in, const std::string& source, bool interactive) {
  std::string line;
  int lineNo = 0;
  int failures = 0;
  while (!host.QuitRequested()) {
    const Got got = ReadBoundedLine(in, &line);
    if (got == Got::End) break;
    ++lineNo;
    if (lineNo == 1) SkipByteOrderMark(&line);
    std::string error;
    bool ok;
    if (got == Got::TooLong) {
      error = TooLongMessage();
      ok = false;
      if (interactive) SkipRestOfLine(in);
    } else {
      ok = host.RunLine(line, &error);
    }
    // A program that drives korprn through a pipe reads each answer before it sends the
    // next line: answers must not wait in the buffer.
    if (interactive) std::cout.flush();
    if (!ok) {
      ++failures;
      if (interactive) {
        std::cerr << "error: line " << lineNo << ": " << error << "\n";
        continue;
      }
      std::cerr << source << ":" << lineNo << ": " << error << "\n";
      return 1;
    }
  }
  return failures && !interactive ? 1 : 0;
}

// The prompt at a terminal. Bad lines are reported and the session goes on.
int RunPrompt(korprn::ScriptHost& host, autom::IDispatch* obj) {
  std::vector<std::string> members;
  autom::ITypeInfo* info = nullptr;
  if (obj && autom::Succeeded(obj->GetTypeInfo(0, 0, &info)) && info) {
    for (const auto& f : info->Attributes().funcs) members.push_back(plat::Utf16ToUtf8(f.name));
  }
  korprn::LineEditor editor("korprn", std::move(members), korprn::DefaultHistoryFile());
  // Ctrl+C while a line runs ends a pause or wait; the session goes on.
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ::sigaction(SIGINT, &sa, &old);
  host.SetInterruptFlag(&g_interrupted);
  // A call that waits on the printer (Connect on a silent one waits the whole Timeout) is
  // ended by Ctrl+C too: a watcher asks the object to end its calls in flight, again and
  // again until the line is done.
  autom::ICancelCalls* cancel = nullptr;
  if (obj) autom::QueryAs(obj, autom::IID_ICancelCalls, &cancel);
  struct Watch {
    plat::Mutex mu;
    std::condition_variable cv;
    bool lineRuns KP_GUARDED_BY(mu) = false;
    bool ends KP_GUARDED_BY(mu) = false;
  } watch;
  std::thread watcher([&] {
    plat::MutexLock lock(watch.mu);
    while (!watch.ends) {
      if (watch.lineRuns && cancel && g_interrupted.load()) cancel->CancelCalls();
      if (watch.lineRuns) watch.cv.wait_for(lock.native(), std::chrono::milliseconds(20));
      else watch.cv.wait(lock.native());
    }
  });
  auto setRunning = [&](bool runs) {
    plat::MutexLock lock(watch.mu);
    watch.lineRuns = runs;
    watch.cv.notify_all();
  };
  std::string line;
  while (!host.QuitRequested()) {
    // While the editor reads, Ctrl+C is a key; a signal after it returns belongs to the
    // line it read.
    g_interrupted.store(false);
    const korprn::LineEditor::Result r = editor.Read("korprn> ", &line);
    if (r == korprn::LineEditor::Result::End) break;
    if (r == korprn::LineEditor::Result::Cleared) continue;
    std::string error;
    if (line.size() > kMaxLine) {
      std::cerr << "error: " << TooLongMessage() << "\n";
      continue;
    }
    editor.Remember(line);
    if (const std::string problem = editor.TakeHistoryProblem(); !problem.empty())
      std::cerr << "korprn: " << problem << "\n";
    setRunning(true);
    const bool ok = host.RunLine(line, &error);
    setRunning(false);
    if (!ok) std::cerr << "error: " << error << "\n";
    else if (g_interrupted.load()) std::cerr << "interrupted\n";
  }
  {
    plat::MutexLock lock(watch.mu);
    watch.ends = true;
    watch.cv.notify_all();
  }
  watcher.join();
  if (cancel) cancel->Release();
  host.SetInterruptFlag(nullptr);
  ::sigaction(SIGINT, &old, nullptr);
  std::cout << "\n";
  return 0;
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
    } else if (args.Is("--strict")) {
      o->strict = true;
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
int RunSession(const Options& o, autom::IDispatch* obj, korprn::OpenFailureWorld* failures) {
  korprn::ScriptHost host(obj, std::cout);
  host.SetTerminal(::isatty(STDOUT_FILENO) != 0);
  host.SetStrict(o.strict);
  host.SetConnectDiagnosis([failures] { failures->Clear(); }, [failures] { return failures->Explain(); });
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
    return RunLines(host, f, o.script, false);
  }
  if (o.script == "-" || o.lines.empty()) {
    if (o.script.empty() && ::isatty(STDIN_FILENO)) return RunPrompt(host, obj);
    return RunLines(host, std::cin, "stdin", o.interactive);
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
  // Failed device opens are kept, so a Connect that finds no printer can say why.
  auto recording = std::make_unique<korprn::OpenFailureWorld>(&plat::world());
  korprn::OpenFailureWorld* failures = recording.get();
  failures->Own(plat::SelectWorld(std::move(recording)));
  const std::string libPath = FindLibrary(o);
  if (auto rc = Register(o, libPath)) return *rc;
  int rc = 0;
  {
    autom::ComPtr<autom::IDispatch> obj;
    rc = CreateComponent(&obj);
    if (rc == 0) rc = RunSession(o, obj.get(), failures);
  }
  // The component closes its port and writes out its log before the world goes.
  autom::UnloadServers(true);
  return rc;
}
