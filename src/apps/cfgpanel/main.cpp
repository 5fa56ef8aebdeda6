// cfgpanel: the configuration tool. Its window (window_app.h) shows the printer's pages in
// an embedded browser; it is built from this file as a program of its own (cfgpanel-window),
// which cfgpanel starts in its place when no --serve is given. cfgpanel --serve is the tool without its window: it connects to the
// printer, prints the address to open in a browser and every status line as it changes;
// the browser shows the printer's pages through the tool's loopback bridge, and its own
// download takes the place of the Save As dialog.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apps/common/command_line.h"
#include "apps/common/program_world.h"
#include "apps/common/translation.h"
#include "configtool/headless_view.h"
#include "configtool/main_controller.h"
#include "configtool/messages.h"
#include "configtool/server/bridge_server.h"
#include "configtool/sys_info.h"
#include "platform/world.h"
#include "transport/tool/iface.h"
#ifdef KP_CFGPANEL_WINDOW
#include "window_app.h"
#endif
#ifdef KP_CFGPANEL_WINDOW_PROGRAM
#include <vector>

#include "kp_install_dirs.h"
#include "platform/library.h"
#endif

namespace {

const char* const kHelp = R"(cfgpanel - configuration tool of the Norvik invoice printers

Usage: cfgpanel [options]            the tool's window
       cfgpanel --serve [options]    the pages in a browser of your choice

Shows the printer's own configuration pages in a browser although the printer hangs on a
USB, parallel or serial cable. The tool switches the printer into its web-panel mode,
serves the pages on this machine only (127.0.0.1) and prints the address to open; every
status line of the tool is printed as it changes. Saving the configuration or the report
becomes a download of the browser; firmware and configuration files are sent with the
printer's own upload forms.

Options:
  --serve               no window: serve the pages to a browser on this machine
  --lang en|zh          the language of the tool's texts (default: the locale's,
                        English for en_*, Chinese otherwise)
  --interface KIND      usb, lpt or com (default: the last one that connected)
  --port N              port number 1 to 16: n-th USB printer, LPTn or COMn
  --baud RATE           serial speed: 19200, 9600, 4800, 2400, 1200 or 600
  --format FORMAT       serial frame: 8N1, 8N2, 8E1, 8O1, 8M1 or 8S1
  --folder DIR          keep the settings and the page cache in DIR (prepared from the
                        program's own files); default: beside the program, or a copy in
                        the user's data folder when that is not writable
  --no-connect          start without connecting (type "connect")
  --screenshot FILE     window: connect, save a picture of the window as FILE (PNG), end
  --timings             window: connect once the welcome page is shown, print the start
                        and Connect times and the memory in use, end
  --virtual-printer     talk to a built-in virtual printer instead of real ports
                        (on USB, LPT1 and COM1; nothing on this machine is touched)
  --time-scale X        with --virtual-printer: run the clock X times faster
  --pages DIR           with --virtual-printer: the printer's sheets as PNG pictures in DIR
  --fault NAME[=N]      with --virtual-printer: make the printer misbehave (silent,
                        wrong-echo, short-answer, garbage, never-back, ...)
  --printer-baud N      with --virtual-printer: the printer's serial speed
  -h, --help            this text
  --version             the program's version

Commands on the standard input (one per line):
  connect               connect with the current port choice
  disconnect            leave the printer's web-panel mode
  interface usb|lpt|com, port N, baud RATE, format FORMAT
                        change the port choice (takes effect at the next connect)
  status                print the status line again
  quit                  disconnect and end (as Ctrl+C does)

Examples:
  cfgpanel --serve --virtual-printer
      try the tool with the virtual printer; open the printed address in a browser
  cfgpanel --serve --interface usb --port 1
      the first USB printer
  cfgpanel --serve --interface com --port 3 --baud 9600 --format 8E1
      a printer on COM3 (/dev/ttyS2) set to 9600 baud, 8 data bits, even parity
  cfgpanel --serve --interface lpt --port 1 --folder ~/cfgpanel-data
)";

const apps::ProgramInfo kProgram{"cfgpanel", "2.0.0", kHelp};

struct Options {
  bool serve = false;
  bool english = false;
  std::string screenshot;
  bool timings = false;
  bool noConnect = false;
  apps::VirtualPrinterOptions printer;
  std::string folder;
  int interfaceKind = -1;
  int port = 0;
  int baudIndex = -1;
  int formatIndex = -1;
};

int ParseInterface(const std::string& v) {
  if (v == "usb" || v == "USB" || v == "0") return tool::kKindUsb;
  if (v == "lpt" || v == "LPT" || v == "parallel" || v == "1") return tool::kKindParallel;
  if (v == "com" || v == "COM" || v == "serial" || v == "2") return tool::kKindSerial;
  return -1;
}

int ParseBaud(const std::string& v) {
  for (size_t i = 0; i < configtool::kBaudTable.size(); ++i)
    if (v == configtool::kBaudTable[i]) return static_cast<int>(i);
  return -1;
}

int ParseFormat(const std::string& v) {
  static const char* const kShort[] = {"8N1", "8N2", "8E1", "8O1", "8M1", "8S1"};
  for (int i = 0; i < 6; ++i)
    if (v == kShort[i] || v == configtool::kFormatTable[static_cast<size_t>(i)]) return i;
  return -1;
}

int ParsePort(const std::string& v) {
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || n < 1 || n > configtool::kPortListSize) return 0;
  return static_cast<int>(n);
}

// Console output from the window's thread, the workers and the server's threads.
std::mutex gOut;
void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOut);
  std::cout << line << std::endl;
}

// A status line as printed, when it changes and on the "status" command.
std::string StatusLine(const std::string& text, bool alert) {
  return std::string(alert ? "status (alert): " : "status: ") + text;
}

std::atomic<int> gSignals{0};
// The first Ctrl+C asks for a normal end (disconnect, then quit), which waits for what is in
// flight; the second ends the program here and now, whatever the tool is doing.
extern "C" void OnSignal(int) {
  if (gSignals.fetch_add(1) >= 1) {
    static const char kNow[] =
        "cfgpanel ended without waiting: the printer may still be in web-panel mode "
        "(switch it off and on to leave it).\n";
    [[maybe_unused]] ssize_t k = ::write(STDOUT_FILENO, kNow, sizeof kNow - 1);
    ::_exit(130);
  }
  static const char kFirst[] = "ending (Ctrl+C again ends at once)\n";
  [[maybe_unused]] ssize_t k = ::write(STDOUT_FILENO, kFirst, sizeof kFirst - 1);
}

// Lines typed on the standard input, handed to the main thread.
class CommandQueue {
 public:
  void Push(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  bool Pop(std::string* line, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !lines_.empty(); })) return false;
    *line = std::move(lines_.front());
    lines_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

// Lives until the process ends: the reader thread may still hold it then.
CommandQueue* gCommands = new CommandQueue;

void ApplyChoice(configtool::ClkDlg& dlg, configtool::IMainView& view, const Options& o) {
  if (o.interfaceKind >= 0) {
    view.SetListSelection(configtool::kIdInterfaceList, o.interfaceKind);
    dlg.OnSelchangeInterface();
  }
  if (o.port > 0) view.SetListSelection(configtool::kIdPortList, o.port - 1);
  if (o.baudIndex >= 0) view.SetListSelection(configtool::kIdBaudList, o.baudIndex);
  if (o.formatIndex >= 0) view.SetListSelection(configtool::kIdFormatList, o.formatIndex);
}

void RunCommand(const std::string& line, configtool::ClkDlg& dlg, configtool::CHeadlessView& view) {
  const size_t space = line.find(' ');
  const std::string cmd = line.substr(0, space);
  const std::string arg = space == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', space));
  Options choice;
  if (cmd.empty()) return;
  if (cmd == "connect") {
    // As a click: on the window's thread, after whatever runs there now (a worker's
    // Disconnect, for example) has finished.
    std::lock_guard<std::recursive_mutex> window(dlg.WindowLock());
    if (!view.ControlEnabled(configtool::kIdConnect)) {
      Print("connect: already connected (disconnect first)");
      return;
    }
    dlg.OnConnect();
  } else if (cmd == "disconnect") {
    dlg.OnDisconnect();
  } else if (cmd == "quit" || cmd == "exit") {
    dlg.OnClose();
  } else if (cmd == "status") {
    Print(StatusLine(view.StatusText(), view.StatusAlert()));
  } else if (cmd == "interface") {
    choice.interfaceKind = ParseInterface(arg);
    if (choice.interfaceKind < 0) return Print("interface: usb, lpt or com");
    ApplyChoice(dlg, view, choice);
  } else if (cmd == "port") {
    choice.port = ParsePort(arg);
    if (choice.port == 0) return Print("port: a number from 1 to 16");
    ApplyChoice(dlg, view, choice);
  } else if (cmd == "baud") {
    choice.baudIndex = ParseBaud(arg);
    if (choice.baudIndex < 0) return Print("baud: 19200, 9600, 4800, 2400, 1200 or 600");
    ApplyChoice(dlg, view, choice);
  } else if (cmd == "format") {
    choice.formatIndex = ParseFormat(arg);
    if (choice.formatIndex < 0) return Print("format: 8N1, 8N2, 8E1, 8O1, 8M1 or 8S1");
    ApplyChoice(dlg, view, choice);
  } else if (cmd == "help") {
    Print("commands: connect, disconnect, interface usb|lpt|com, port N, baud RATE, format FORMAT, status, quit");
  } else {
    Print("unknown command '" + cmd + "' (try help)");
  }
}

// The command line; an exit code when the program ends here.
std::optional<int> ReadCommandLine(int argc, char** argv, Options* o) {
  apps::CommandLine args(kProgram, argc, argv);
  std::string v;
  while (args.Next()) {
    if (args.Shared(&o->printer)) continue;
    if (args.Is("--serve")) {
      o->serve = true;
    } else if (args.Is("--screenshot")) {
      // The README's picture: connect, save the window as a PNG file, end.
      args.Value(&o->screenshot, "a file");
    } else if (args.Is("--timings")) {
      // Start and Connect times of the window, for the benchmark.
      o->timings = true;
    } else if (args.Is("--no-connect")) {
      o->noConnect = true;
    } else if (args.Is("--interface")) {
      if (args.Value(&v, "usb, lpt or com") && (o->interfaceKind = ParseInterface(v)) < 0)
        args.Error("--interface takes usb, lpt or com");
    } else if (args.Is("--port")) {
      if (args.Value(&v, "a number") && (o->port = ParsePort(v)) == 0)
        args.Error("--port takes a number from 1 to 16");
    } else if (args.Is("--baud")) {
      if (args.Value(&v, "a speed") && (o->baudIndex = ParseBaud(v)) < 0)
        args.Error("--baud takes 19200, 9600, 4800, 2400, 1200 or 600");
    } else if (args.Is("--format")) {
      if (args.Value(&v, "a frame") && (o->formatIndex = ParseFormat(v)) < 0)
        args.Error("--format takes 8N1, 8N2, 8E1, 8O1, 8M1 or 8S1");
    } else if (args.Is("--folder")) {
      if (args.Value(&o->folder, "a folder") && o->folder.empty()) args.Error("--folder needs a folder");
    } else {
      args.Unknown();
    }
  }
  if (auto rc = args.Finish()) return rc;
  o->english = apps::CurrentLanguage() == apps::Language::English;
#if !defined(KP_CFGPANEL_WINDOW) && !defined(KP_CFGPANEL_WINDOW_PROGRAM)
  if (!o->serve) return apps::UsageError(kProgram, "this build has no window; run the tool with --serve");
#endif
  return std::nullopt;
}

// The console front end: status lines and messages printed, commands read from the
// standard input, until the tool ends. Returns the exit code.
int Serve(const Options& o, const configtool::DataFolders& folders) {
  configtool::CHeadlessView view;
  view.onMessageBox = [](const std::string& text, const std::string& caption, configtool::MessageBoxKind kind) {
    // Questions come from a deliberate disconnect or quit: they are answered with OK.
    std::string line = caption.empty() ? text : caption + ": " + text;
    if (kind != configtool::MessageBoxKind::Info) line += " -> OK";
    Print(line);
    return configtool::AnswerButton::Ok;
  };

  configtool::ClkApp app;
  if (!app.InitInstance(view)) return 1;

  int result = 0;
  {
    configtool::ClkDlg dlg(view);
    dlg.UseLanguage(o.english ? 0 : 1);
    dlg.UseFolders(folders.shipped, folders.user, folders.shippedWritable);
    dlg.Explorer().SetBrowserDownloads(true);
    // No status line here: the browser shows the status text in a strip of its own.
    dlg.Explorer().SetStatusStrip([&view] { return std::make_pair(view.StatusText(), view.StatusAlert()); });
    configtool::CBridgeServer server(dlg.Explorer());
    if (!server.Start()) {
      app.ExitInstance();
      return apps::Failure(kProgram, "no port on 127.0.0.1 for the browser");
    }
    dlg.OnInitDialog();
    ApplyChoice(dlg, view, o);

    Print(configtool::WindowTitle());
    Print("data folder: " + dlg.Settings().programFolder);
    if (o.printer.enabled) Print("printer: the built-in virtual printer (USB 1, LPT1, COM1)");
    Print("Open this address in a browser on this machine:");
    Print("  " + server.EntryUrl());
    // From here on every status line and every move of the browser is printed.
    Print(StatusLine(view.StatusText(), view.StatusAlert()));
    view.onStatus = [](const std::string& text, bool alert) { Print(StatusLine(text, alert)); };
    view.onUrl = [](const std::string& url) { Print("page: " + url); };

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    // The reader may sit in a read when the program ends; it is let go.
    std::thread([] {
      std::string line;
      while (std::getline(std::cin, line)) gCommands->Push(line);
    }).detach();

    if (!o.noConnect) dlg.OnConnect();

    int handledSignals = 0;
    // Whether the printer was in web-panel mode when the user asked to end.
    bool wasConnected = false;
    auto endRequested = [&] {
      wasConnected = dlg.PanelState().port.load() != nullptr;
      dlg.OnClose();
    };
    while (!view.Ended()) {
      std::string line;
      if (gCommands->Pop(&line, std::chrono::milliseconds(100))) {
        if (line == "quit" || line == "exit")
          endRequested();
        else
          RunCommand(line, dlg, view);
      }
      const int signals = gSignals.load();
      if (signals != handledSignals) {
        handledSignals = signals;
        endRequested();
      }
    }
    server.Stop();
    if (result == 0)
      Print(wasConnected ? "cfgpanel ended; the printer has left web-panel mode."
                         : "cfgpanel ended (no printer was connected).");
  }
  app.ExitInstance();
  return result;
}

#ifdef KP_CFGPANEL_WINDOW
int Window(int argc, char** argv, const Options& o, const configtool::DataFolders& folders) {
  cfgpanel::WindowOptions wo;
  wo.english = o.english;
  wo.screenshot = o.screenshot;
  wo.timings = o.timings;
  wo.virtualPrinter = o.printer.enabled;
  return cfgpanel::RunWindow(
      argc, argv, wo,
      [&](configtool::ClkDlg& dlg, configtool::IMainView&) {
        dlg.UseFolders(folders.shipped, folders.user, folders.shippedWritable);
      },
      [&](configtool::ClkDlg& dlg, configtool::IMainView& view) { ApplyChoice(dlg, view, o); });
}
#endif

#ifdef KP_CFGPANEL_WINDOW_PROGRAM
// The window is a program of its own, so that the window-less tool never maps the browser
// engine's libraries: beside this one in the build tree, in libexec once installed. It gets
// the same command line.
int StartWindowProgram(int argc, char** argv) {
  const std::string exe = plat::ExecutablePath();
  const std::string dir = exe.substr(0, exe.rfind('/'));
  std::string error = "it is not installed";
  for (const std::string& path : {dir + "/" KP_CFGPANEL_WINDOW_PROGRAM,
                                  dir + "/" KP_BIN_TO_LIBEXEC "/" KP_CFGPANEL_WINDOW_PROGRAM}) {
    if (!plat::IsRunnableFile(path)) continue;
    std::vector<std::string> args(argv, argv + argc);
    args[0] = path;
    plat::ReplaceProgram(path, args, &error);
  }
  return apps::Failure(kProgram, "cannot start the window (" + error + "); cfgpanel --serve needs none");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (auto rc = ReadCommandLine(argc, argv, &o)) return *rc;
#ifdef KP_CFGPANEL_WINDOW_PROGRAM
  if (!o.serve) return StartWindowProgram(argc, argv);
#endif
  int result = 0;
  {
    apps::ProgramWorld world;
    std::string error;
    // The program's own files (the page folder) lie beside it, also with a virtual printer.
    if (!world.Select({o.printer, /*realProgramFolder=*/true}, &error)) return apps::UsageError(kProgram, error);
    const configtool::DataFolders folders = configtool::ChooseDataFolders(plat::world().folders(), o.folder);
    std::string why;
    if (!o.folder.empty() && !configtool::PrepareChosenFolder(folders, &why))
      return apps::Failure(kProgram, "cannot keep the tool's files in --folder " + o.folder + ": " + why);
#ifdef KP_CFGPANEL_WINDOW
    if (!o.serve) return Window(argc, argv, o, folders);
#endif
    result = Serve(o, folders);
  }
  std::cout.flush();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer builds end normally, so that the leak checker and the race detector see the
  // whole run; the reader is detached and only ever blocked in a read.
  return result;
#else
  // The standard input reader may still be waiting for a line.
  std::_Exit(result);
#endif
}
