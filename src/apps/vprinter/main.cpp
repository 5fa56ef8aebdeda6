// vprinter: one virtual printer served on a pseudo-terminal as a serial printer, so that
// serial host code (and a shell) can talk to it without hardware.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apps/common/command_line.h"
#include "apps/common/program_world.h"
#include "demo.h"
#include "pty_port.h"
#include "record.h"
#include "render_file.h"
#include "vprinter/formats.h"
#include "vprinter/page_folder.h"
#include "vprinter/settings.h"
#include "vprinter/virtual_printer.h"

namespace {

using vprinter::app::PtyPort;

const char* kUsage =
    "Usage: vprinter [options]\n"
    "       vprinter [--pins 9|24] [--pages DIR] FILE\n"
    "       vprinter --demo\n"
    "\n"
    "Serves one virtual dot-matrix printer on a new pseudo-terminal, as a printer on a serial\n"
    "cable. The slave device, its speed and frame are printed on the first line; open that\n"
    "device from the host software (or write to it from a shell). Ctrl-C stops the printer.\n"
    "With a FILE (print data captured from a job) it prints that file without any cable,\n"
    "says how many pages it made and how long the head took, and exits.\n"
    "\n"
    "Options:\n"
    "  --baud N            the printer's serial speed (default 9600)\n"
    "  --frame F           data bits, parity, stop bits: 8N1, 8N2, 8E1, 8O1, 8M1, 8S1, 7E1, 7O1\n"
    "                      (default 8N1)\n"
    "  --xonxoff           the printer obeys XON/XOFF on its output\n"
    "  --pins 9|24         print head (default 9)\n"
    "  --serial TEXT       serial number (default VP000001)\n"
    "  --fault NAME[=N]    misbehave: silent, wrong-echo, short-answer, oversized-length[=N],\n"
    "                      garbage, disconnect-at-byte=N, stall, power-off, paper-out,\n"
    "                      never-back\n"
    "  --script HEX=HEX    when the host's bytes end with the first hex string, answer the\n"
    "                      second instead (e.g. --script 1D0101=1D010100030A0B0C); repeatable\n"
    "  --restart-ms N      time the printer is away after a restart (default 3000)\n"
    "  --test-ms N         duration of long device tests (default 2000)\n"
    "  --record FILE       write the record of the traffic (hex dump with time stamps) to FILE;\n"
    "                      '-' is standard error (the default)\n"
    "  --quiet             no record\n"
    "  --link PATH         also make PATH a symbolic link to the slave device\n"    "  --pages DIR         every sheet the printer ejects as a PNG picture in DIR\n"
    "                      (page-0001.png and on, after those already there)\n"
    "  --demo              run a short demonstration in a simulated machine and exit\n"
    "  --help              this text\n"
    "  --version           the program's version\n";

const apps::ProgramInfo kProgram{"vprinter", "2.0.0", kUsage};

int gSignalPipe[2] = {-1, -1};

// How often the host's line is looked at while nothing arrives, for a host that turned off
// the notices of its changes.
constexpr int kLineLookMs = 20;

void OnSignal(int) {
  char c = 1;
  ssize_t r = write(gSignalPipe[1], &c, 1);
  (void)r;
}

struct Options {
  vprinter::PrinterConfig cfg;
  std::string recordPath = "-", link, frame = "8N1";
  std::string pagesDir, file;
  bool quiet = false;
  bool demo = false;
  vprinter::Fault fault;
  std::vector<vprinter::ScriptRule> scripts;
};

// The command line; an exit code when the program ends here.
std::optional<int> ReadCommandLine(int argc, char** argv, Options* o) {
  apps::CommandLine args(kProgram, argc, argv);
  vprinter::PrinterConfig& cfg = o->cfg;
  std::string v;
  uint32_t n = 0;
  while (args.Next()) {
    if (args.Shared()) continue;
    if (args.Is("--demo")) {
      o->demo = true;
    } else if (args.Is("--baud")) {
      if (args.Value(&v, "a speed") && (!apps::ParseUint32(v, &n) || !vprinter::app::SupportedBaud(n)))
        args.Error("unsupported speed " + v);
      cfg.serialLine.baud = n;
    } else if (args.Is("--frame")) {
      if (args.Value(&o->frame, "a frame") &&
          !vprinter::ParseFrame(o->frame, &cfg.serialLine.byteSize, &cfg.serialLine.parity, &cfg.serialLine.stopBits))
        args.Error("unknown frame " + o->frame);
    } else if (args.Is("--xonxoff")) {
      cfg.serialLine.xonXoff = true;
    } else if (args.Is("--pins")) {
      if (args.Value(&v, "9 or 24") && (!apps::ParseUint32(v, &n) || (n != 9 && n != 24)))
        args.Error("--pins takes 9 or 24");
      cfg.pins = static_cast<int>(n);
    } else if (args.Is("--serial")) {
      args.Value(&cfg.serial, "a serial number");
    } else if (args.Is("--fault")) {
      if (args.Value(&v, "a name") && !apps::ParseFault(v, &o->fault)) args.Error("unknown fault " + v);
    } else if (args.Is("--script")) {
      vprinter::ScriptRule r;
      const size_t eq = args.Value(&v, "MATCH=ANSWER") ? v.find('=') : std::string::npos;
      if (eq == std::string::npos || !vprinter::ParseHex(v.substr(0, eq), &r.match) ||
          !vprinter::ParseHex(v.substr(eq + 1), &r.answer) || r.match.empty())
        args.Error("--script takes MATCH=ANSWER in hexadecimal");
      o->scripts.push_back(std::move(r));
    } else if (args.Is("--restart-ms")) {
      if (args.Value(&v, "a number") && !apps::ParseUint32(v, &cfg.restartMs)) args.Error("bad --restart-ms " + v);
    } else if (args.Is("--test-ms")) {
      if (args.Value(&v, "a number") && !apps::ParseUint32(v, &cfg.testTimeMs)) args.Error("bad --test-ms " + v);
    } else if (args.Is("--record")) {
      args.Value(&o->recordPath, "a file");
    } else if (args.Is("--quiet")) {
      o->quiet = true;
    } else if (args.Is("--link")) {
      args.Value(&o->link, "a path");
    } else if (args.Is("--pages")) {
      args.Value(&o->pagesDir, "a folder");
    } else if (!args.Arg().empty() && args.Arg()[0] != '-' && o->file.empty()) {
      o->file = args.Arg();
    } else {
      args.Unknown();
    }
  }
  return args.Finish();
}

// The demonstration in the simulated machine, on a clock ten times faster.
int Demo() {
  apps::ProgramWorld world;
  apps::WorldChoice choice;
  choice.printer.enabled = true;
  choice.printer.timeScale = 10;
  std::string error;
  if (!world.Select(choice, &error)) return apps::Failure(kProgram, error);
  return vprinter::app::RunDemo(plat::world(), world.printer());
}

int Fail(const std::string& msg) {
  apps::Failure(kProgram, msg);
  return apps::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (auto rc = ReadCommandLine(argc, argv, &o)) return *rc;
  if (o.demo) return Demo();
  if (!o.file.empty()) return vprinter::app::RenderFile(o.cfg, o.file, o.pagesDir);
  // The printer serves a real pseudo-terminal: the real machine.
  apps::ProgramWorld world;
  std::string error;
  if (!world.Select({}, &error)) return Fail(error);
  vprinter::PrinterConfig& cfg = o.cfg;
  const std::string& frame = o.frame;
  std::string& link = o.link;
  const vprinter::Fault& fault = o.fault;

  PtyPort port;  // outlives the printer, whose timers may still answer through it
  if (!port.Create(cfg.serialLine.baud, cfg.serialLine.byteSize, cfg.serialLine.parity, cfg.serialLine.stopBits,
                   &error))
    return Fail(error);

  FILE* record = nullptr;
  if (!o.quiet) {
    record = o.recordPath == "-" ? stderr : std::fopen(o.recordPath.c_str(), "w");
    if (!record) return Fail("cannot write " + o.recordPath + ": " + std::strerror(errno));
  }
  if (pipe(gSignalPipe) != 0) return Fail("cannot create a pipe");
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int rc = 0;
  {
    auto printer = std::make_shared<vprinter::VirtualPrinter>(cfg);
    auto peer = printer->SerialPeer();
    printer->BindPort(vprinter::Transport::Serial, &port);
    uint64_t start = 0;
    bool startSet = false;
    if (record) {
      printer->SetMonitor([record, &start, &startSet](const vprinter::MonitorEvent& e) {
        if (!startSet) {
          start = e.timeMs;
          startSet = true;
        }
        std::fputs(vprinter::app::FormatEvent(e, start).c_str(), record);
        std::fflush(record);
      });
    }
    for (auto& r : o.scripts) printer->AddScript(r);
    vprinter::PageFolder pages(o.pagesDir);
    if (!o.pagesDir.empty()) {
      if (!pages.Open(&error)) return Fail(error);
      printer->SetPageSink([&pages](const vprinter::PageImage& page, const vprinter::SheetInfo& info) {
        std::string path, why;
        if (pages.Write(page, &path, &why)) std::printf("vprinter: %s: %s\n", vprinter::PrintedLine(info).c_str(), path.c_str());
        else std::fprintf(stderr, "vprinter: %s\n", why.c_str());
        std::fflush(stdout);
      });
    }
    if (fault.kind != vprinter::FaultKind::None) printer->SetFault(fault);
    if (!link.empty()) {
      unlink(link.c_str());
      if (symlink(port.SlavePath().c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "vprinter: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
        link.clear();
      }
    }
    std::printf("vprinter: serial printer on %s at %u baud %s%s%s\n", port.SlavePath().c_str(), cfg.serialLine.baud,
                frame.c_str(), cfg.serialLine.xonXoff ? " xon/xoff" : "",
                fault.kind != vprinter::FaultKind::None ? (std::string(" fault ") + vprinter::FaultName(fault.kind)).c_str() : "");
    std::fflush(stdout);

    peer->OnOpen(port);
    plat::sim::SerialLine line = port.ReadLine();
    peer->OnLineChange(port, line);
    std::vector<uint8_t> buf(4096);
    for (;;) {
      pollfd fds[2] = {{gSignalPipe[0], POLLIN, 0}, {port.MasterFd(), static_cast<short>(port.Stalled() ? 0 : POLLIN), 0}};
      int r = poll(fds, 2, kLineLookMs);
      if (r < 0 && errno != EINTR) {
        rc = Fail(std::string("poll: ") + std::strerror(errno));
        break;
      }
      if (fds[0].revents) break;
      // A pseudo-terminal carries no speed: the host's line is whatever the slave holds.
      // Each change of it wakes us at once (a status of the packet mode, read ahead of any
      // bytes). Bytes still waiting then were written before the change (a host drains
      // before it changes the line, and leaves a pseudo-terminal's far end a moment after),
      // so all of them are taken at the line known so far, and only then is the line
      // looked at again. The look every few milliseconds stays for a host that turns the
      // notices off.
      if (r > 0 && (fds[1].revents & POLLIN)) {
        for (;;) {
          ssize_t n = read(port.MasterFd(), buf.data(), buf.size());
          if (n <= 0) break;
          if (buf[0] != TIOCPKT_DATA) continue;  // a status: the line is looked at below
          const size_t k = static_cast<size_t>(n) - 1;
          port.CountFromHost(k);
          // While the printer is away (restarting, cable pulled) what the host sends is lost.
          if (port.Present() && k > 0) peer->OnHostData(port, buf.data() + 1, k);
          if (port.Stalled()) break;
        }
      }
      plat::sim::SerialLine now = port.ReadLine();
      if (!(now.config == line.config)) {
        line = now;
        peer->OnLineChange(port, line);
      }
    }
    peer->OnClose(port);
    printer->EndPrintJob();  // the sheet under the head goes out
    printer->SetPageSink(nullptr);
    printer->SetMonitor(nullptr);
    vprinter::Counters c = printer->GetCounters();
    std::printf("vprinter: stopped after %llu bytes from the host, %llu to the host\n",
                static_cast<unsigned long long>(c.bytesFromHost), static_cast<unsigned long long>(c.bytesToHost));
  }
  if (!link.empty()) unlink(link.c_str());
  if (record && record != stderr) std::fclose(record);
  return rc;
}
