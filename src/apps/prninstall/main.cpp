// prninstall: the printer installer. Without a command it opens the installer's window
// (driver installation, manual browsing, firmware download); its commands list the
// catalogue, find the attached printer, install a model's queue on CUPS (the local
// server, or one named as CUPS users name it) and open a model's manual.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/common/command_line.h"
#include "apps/common/program_world.h"
#include "apps/common/translation.h"
#include "apps/prninstall/window_main.h"
#include "installer/install_info.h"
#include "installer/install_worker.h"
#include "installer/name_table.h"
#include "platform/world.h"
#include "transport/installer/usb_port.h"

namespace {

using apps::Tr;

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

// Prints the worker's status texts and message boxes as they come; a box's caption is
// the window's business, not the terminal's.
class TerminalView final : public installer::IInstallView {
 public:
  void SetStatus(const std::string& text) override {
    if (!text.empty()) std::cout << Tr("状态：" + Tr(text)) << std::endl;
  }
  void ShowMessage(const std::string& text, const std::string& caption, installer::MessageKind kind) override {
    (void)caption;
    (kind == installer::MessageKind::Error ? std::cerr : std::cout) << Tr(text) << std::endl;
  }
};

// Text from the catalogue as the terminal should get it: control characters (C0, DEL,
// C1) shown as \xNN escapes instead of reaching the terminal raw.
std::string ForTerminal(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(s[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      const unsigned code = c1 ? static_cast<unsigned char>(s[++i]) : c;
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", code);
      out += buf;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A catalogue model for what the user typed: the model itself, a printer name, or the
// model a printer reports.
std::string ResolveModel(const installer::CInstallInfo& info, const std::string& typed) {
  std::vector<std::string> series;
  info.GetSeriesList(&series);
  std::string byName;
  for (const std::string& s : series) {
    std::vector<std::string> models;
    info.GetModelList(s, &models);
    for (const std::string& m : models) {
      if (m == typed) return m;
      std::string name;
      if (byName.empty() && info.GetPrinterName(m, &name) && name == typed) byName = m;
    }
  }
  if (!byName.empty()) return byName;
  const std::string mapped = installer::CatalogueModelOfUsbModel(typed);
  std::string s;
  if (mapped != typed && info.FindSeriesOfModel(mapped, &s)) return mapped;
  return typed;  // unknown: the worker reports it
}

// Says why the catalogue cannot be used (missing, a folder, too large); false then.
bool CatalogueUsable(const installer::CInstallInfo& info) {
  std::string why;
  if (info.CatalogueState(&why) == plat::Err::Ok) return true;
  std::cerr << "prninstall: " << why << "\n";
  return false;
}

int List(const installer::CInstallInfo& info) {
  if (!CatalogueUsable(info)) return 1;
  std::vector<std::string> series;
  if (!info.GetSeriesList(&series)) {
    std::cerr << "prninstall: " << Tr("目录文件 " + info.settingsPath + " 中没有列出任何系列") << "\n";
    return 1;
  }
  std::string out;
  for (const std::string& s : series) {
    out += ForTerminal(s) + "\n";
    std::vector<std::string> models;
    info.GetModelList(s, &models);
    for (const std::string& m : models) {
      std::string name;
      const bool named = info.GetPrinterName(m, &name);
      const int pins = named ? info.GetPinType(name) : installer::kPinNone;
      out += "  " + ForTerminal(m) + "\t" + (named ? ForTerminal(name) : Tr("（没有打印机名称）")) + "\t" +
             Tr(pins == installer::kPin24 ? "24针" : pins == installer::kPin9 ? "9针" : "没有针数类型") + "\n";
    }
  }
  std::cout << out;
  return 0;
}

int Detect(installer::CInstallInfo& info) {
  installer::CUSBPort usb;
  std::string port;
  const bool found = usb.FindPortName(&port);
  usb.CloseDevice();
  if (!found) {
    std::cout << Tr("没有找到USB打印机。") << "\n";
    return 1;
  }
  std::string model, makerModel, vid, pid, uri, series, why;
  const bool read = info.ReadUsbModel(&model);
  if (info.CatalogueState(&why) != plat::Err::Ok) std::cerr << "prninstall: " << why << "\n";
  if (usb.OpenFirstPrinter(&vid, &pid)) usb.IsOwnMaker(&makerModel);
  usb.CloseDevice();
  usb.DeviceUriOfPort(port, &uri);
  if (!read) {
    std::cout << Tr("端口：" + port) << "\n";
    std::cerr << Tr("未能正确获取连接打印机信息") << "\n";
    return 1;
  }
  std::cout << Tr("型号：" + ForTerminal(model));
  if (info.FindSeriesOfModel(model, &series)) std::cout << Tr("（系列 " + ForTerminal(series) + "）");
  else std::cout << Tr("（不在目录中）");
  std::cout << "\n" << Tr("制造商：" + (makerModel.empty() ? Tr("不是 Norvik 系列的打印机") : ForTerminal(makerModel))) << "\n";
  std::cout << Tr("端口：" + port + (uri.empty() ? "" : " (" + uri + ")")) << "\n";
  std::cout << Tr("USB 标识：VID " + vid + "，PID " + pid) << "\n";
  return 0;
}

int Ports(installer::CInstallInfo& info) {
  std::vector<installer::PortEntry> ports;
  if (!info.ListPorts(&ports)) {
    if (!info.Problem().empty()) std::cerr << "prninstall: " << Tr(info.Problem()) << "\n";
    std::cout << Tr("打印系统没有列出端口；可以指定以下端口：") << "\n";
    for (const char* p : installer::kFallbackPorts)
      std::cout << "  " << p << "\t" << installer::DeviceUriForPort(p) << "\n";
    return 0;
  }
  for (const auto& p : ports) std::cout << "  " << p.name << "\t" << p.uri << "\n";
  return 0;
}

int Install(installer::CInstallInfo& info, const std::string& typed, std::string port, bool makeDefault,
            bool testPage) {
  if (!CatalogueUsable(info)) return 1;
  TerminalView view;
  installer::CInstallController controller(info, view);
  controller.SetPasswordQuestion([](const std::string& prompt, std::string* password) {
    return plat::world().desktop().AskPassword(prompt, password);
  });
  installer::InstallRequest req;
  req.model = ResolveModel(info, typed);
  req.makeDefault = makeDefault;
  req.testPage = testPage;
  if (port.empty()) {
    // The attached USB printer, as the window's detection chooses it.
    installer::CUSBPort usb;
    usb.FindPortName(&port);
    usb.CloseDevice();
    if (port.empty()) {
      std::cerr << Tr(installer::kMsgChoosePort) << Tr("（没有找到USB打印机：请用 --port 指定端口；参见 --ports）") << "\n";
      return 1;
    }
  }
  req.port = port;
  std::cout << Tr("打印系统：" + plat::world().printers().ServerName()) << "\n";
  std::cout << Tr("正在把 " + req.model + " 安装到 " + req.port) << "\n";
  const int r = controller.RunHere(req);
  if (r != 1) {
    if (!controller.Problem().empty()) std::cerr << "prninstall: " << Tr(controller.Problem()) << "\n";
    return 1;
  }
  // The queue this installation made, not others that carry the same description.
  std::vector<plat::PrintQueue> queues;
  plat::world().printers().ListQueues(&queues);
  for (const auto& q : queues) {
    if (q.name != info.NewQueue()) continue;
    std::cout << Tr("打印机：" + q.ShownName() + "（队列 " + q.name + "，" + q.deviceUri + "）")
              << (q.isDefault ? Tr("，默认打印机") : "") << (q.enabled && q.accepting ? Tr("，就绪") : "") << "\n";
    std::vector<plat::PrintJob> jobs;
    plat::world().printers().ListJobs(q.name, &jobs);
    for (const auto& j : jobs) std::cout << "  " << Tr("任务 " + std::to_string(j.id) + "：" + j.name) << "\n";
  }
  if (!controller.Problem().empty()) std::cerr << Tr("注意：" + Tr(controller.Problem())) << "\n";
  return 0;
}

struct Options {
  std::string command, model, port, server, data;
  uint32_t cupsTimeoutMs = 0;  // 0: the printing system's default
  bool makeDefault = false, testPage = false;
  apps::VirtualPrinterOptions printer;
  prninstall::WindowOptions window;
};

std::optional<int> ReadCommandLine(int argc, char** argv, Options* o) {
  apps::CommandLine args(kProgram, argc, argv);
  auto setCommand = [&](const std::string& c) {
    if (o->command.empty()) o->command = c;
    else args.Error("one command at a time");
  };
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
        if (v.empty() || *end != '\0' || !(seconds > 0) || seconds > 3600)
          args.Error("--cups-timeout takes seconds, more than 0 and at most 3600");
        else
          o->cupsTimeoutMs = std::max<uint32_t>(1, static_cast<uint32_t>(seconds * 1000 + 0.5));
      }
      continue;
    }
    if (args.Shared(&o->printer)) continue;
    if (args.Is("--list") || args.Is("--detect") || args.Is("--ports")) {
      setCommand(args.Arg().substr(2));
    } else if (args.Is("--install") || args.Is("--manual")) {
      setCommand(args.Arg().substr(2));
      args.Value(&o->model, "a model");
    } else if (args.Is("--port")) {
      args.Value(&o->port, "a port");
    } else if (args.Is("--default")) {
      o->makeDefault = true;
    } else if (args.Is("--test-page")) {
      o->testPage = true;
    } else if (args.Is("--data")) {
      args.Value(&o->data, "a folder");
    } else if (args.Is("--screenshot")) {
      args.Value(&o->window.screenshot, "a file");
    } else if (args.Is("--page")) {
      std::string page;
      if (args.Value(&page, "a page") && !prninstall::ParsePage(page, &o->window.page))
        args.Error("--page takes install, manual or firmware");
    } else {
      args.Unknown();
    }
  }
  if (auto rc = args.Finish()) return rc;
  if (o->command.empty() && !prninstall::kHasWindow)
    return apps::UsageError(kProgram, "no command (--list, --detect, --ports, --install or --manual); this build has no window");
  if (!o->command.empty() && (!o->window.screenshot.empty() || o->window.page != 0))
    return apps::UsageError(kProgram, "--screenshot and --page go with the window (no command)");
  if ((o->command == "install" || o->command == "manual") && o->model.empty())
    return apps::UsageError(kProgram, "--" + o->command + " needs a model");
  if (o->command != "install" && (!o->port.empty() || o->makeDefault || o->testPage))
    return apps::UsageError(kProgram, "--port, --default and --test-page go with --install");
  return std::nullopt;
}

int Manual(installer::CInstallInfo& info, const std::string& typed, bool simulated) {
  if (!CatalogueUsable(info)) return 1;
  TerminalView view;
  const std::string m = ResolveModel(info, typed);
  plat::Err viewer = plat::Err::Ok;
  std::string path;
  if (!installer::OpenManual(info, view, m, &viewer, &path)) return 1;
  if (viewer != plat::Err::Ok) {
    std::cerr << "prninstall: " << Tr("无法启动查看程序打开 " + path)
              << Tr(viewer == plat::Err::FileNotFound ? "（没有安装 xdg-open）" : "（桌面的打开程序失败）") << "\n";
    return 1;
  }
  std::cout << Tr("已打开 " + path) << (simulated ? Tr("（由模拟桌面记录）") : "") << "\n";
  return 0;
}

int RunCommand(const Options& o, bool simulated) {
  // The world's data folder, as the window uses it: the shipped one, also with a
  // virtual printer (an installed program's is not beside it).
  installer::CInstallInfo info(o.data);
  if (o.command == "list") return List(info);
  if (o.command == "detect") return Detect(info);
  if (o.command == "ports") return Ports(info);
  if (o.command == "manual") return Manual(info, o.model, simulated);
  return Install(info, o.model, o.port, o.makeDefault, o.testPage);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (auto rc = ReadCommandLine(argc, argv, &o)) return *rc;
  apps::ProgramWorld world;
  std::string error;
  // A virtual printer goes into a real CUPS server when one is named (-h, $CUPS_SERVER).
  const bool namedServer = !o.server.empty() || std::getenv("CUPS_SERVER");
  // The window opens manuals with the desktop's viewer, also beside a virtual printer.
  const bool window = o.command.empty();
  if (!world.Select({o.printer, /*realProgramFolder=*/true, namedServer, window}, &error))
    return apps::UsageError(kProgram, error);
  if (!o.server.empty()) plat::world().printers().SetServer(o.server);
  if (o.cupsTimeoutMs) plat::world().printers().SetDeadline(o.cupsTimeoutMs);
  if (!o.command.empty()) return RunCommand(o, world.Simulated());
  o.window.dataFolder = o.data;
  return prninstall::RunWindow(argc, argv, o.window, world.printer());
}
