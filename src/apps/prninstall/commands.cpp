/*
 * Carries out prninstall's commands on the terminal. RunCommand builds one CInstallInfo on the
 * chosen data folder and hands it to the function for the command, whose return value is 0 for
 * success and 1 for failure. Listing, detection and manuals read through that object, while an
 * installation goes through CInstallController, or straight to the printing system for a
 * driverless queue. Results go to standard output and most error texts to standard error.
 */
#include "apps/prninstall/commands.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "apps/common/translation.h"
#include "installer/install_info.h"
#include "installer/install_worker.h"
#include "installer/name_table.h"
#include "installer/prninstall_dlg.h"
#include "platform/world.h"
#include "transport/installer/usb_port.h"

namespace prninstall {

namespace {

using apps::Tr;

// Prints the worker's status texts and message boxes as they come; a box's caption is
// the window's business, not the terminal's.
class TerminalView final : public installer::IInstallView {
 public:
  void SetStatus(const std::string& text) override {
    // An empty status prints nothing. std::endl flushes, so progress shows while the work is still
    // going on.
    if (!text.empty()) std::cout << Tr("状态：" + Tr(text)) << std::endl;
  }
  void ShowMessage(const std::string& text, const std::string& caption,
                   installer::MessageKind kind) override {
    (void)caption;
    (kind == installer::MessageKind::Error ? std::cerr : std::cout) << Tr(text) << std::endl;
  }
};

// Text from the catalogue as the terminal should get it: control characters (C0, DEL,
// C1) shown as \xNN escapes instead of reaching the terminal raw.
std::string ForTerminal(const std::string& s) {
  // Works on bytes: an ESC byte becomes the four characters \x1B. Tabs and line feeds are escaped
  // too, so a name can't break the columns and lines that List prints.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // In UTF-8 the C1 controls are 0xC2 followed by 0x80 to 0x9F. The lead byte has to be tested,
    // because bytes of that range also occur inside other characters, such as Chinese ones, which
    // must pass unchanged.
    const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(s[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      // For C1 the second byte is the code, and ++i consumes it: C2 9B is written as \x9B once,
      // not as two escapes.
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
    std::cerr << "prninstall: " << Tr("目录文件 " + info.settingsPath + " 中没有列出任何系列")
              << "\n";
    return 1;
  }
  // The list is collected first and written in one go.
  std::string out;
  for (const std::string& s : series) {
    out += ForTerminal(s) + "\n";
    std::vector<std::string> models;
    info.GetModelList(s, &models);
    for (const std::string& m : models) {
      std::string name;
      // A model without a printer name is still listed, with a note in the name column. The pin
      // type is looked up by printer name, so such a model shows none.
      const bool named = info.GetPrinterName(m, &name);
      const int pins = named ? info.GetPinType(name) : installer::kPinNone;
      out += "  " + ForTerminal(m) + "\t" + (named ? ForTerminal(name) : Tr("（没有打印机名称）")) +
             "\t" +
             Tr(pins == installer::kPin24  ? "24针"
                : pins == installer::kPin9 ? "9针"
                                           : "没有针数类型") +
             "\n";
    }
  }
  std::cout << out;
  return 0;
}

int Detect(installer::CInstallInfo& info) {
  installer::CUSBPort usb;
  std::string port;
  const bool found = usb.FindPortName(&port);
  // The port search is over, so the device is released before info reads the model from the same
  // printer; usb opens it again further down.
  usb.CloseDevice();
  if (!found) {
    std::cout << Tr("没有找到USB打印机。") << "\n";
    return 1;
  }
  std::string model, makerModel, vid, pid, uri, series, why;
  // The result is kept and tested only after the port's URI has been asked for. An unreadable
  // printer still gets its port printed, and then the command fails.
  const bool read = info.ReadUsbModel(&model);
  // Only a notice here, unlike in List: a printer can be detected without a usable catalogue.
  if (info.CatalogueState(&why) != plat::Err::Ok) std::cerr << "prninstall: " << why << "\n";
  // makerModel stays empty when the printer can't be opened or isn't of the own maker; the output
  // below shows both cases as not a Norvik printer.
  if (usb.OpenFirstPrinter(&vid, &pid)) usb.IsOwnMaker(&makerModel);
  usb.CloseDevice();
  usb.DeviceUriOfPort(port, &uri);
  if (!read) {
    std::cout << Tr("端口：" + port) << "\n";
    std::cerr << Tr(installer::kMsgUsbUnreadable) << "\n";
    return 1;
  }
  std::cout << Tr("型号：" + ForTerminal(model));
  // A model missing from the catalogue is noted but isn't a failure; the command still returns 0.
  if (info.FindSeriesOfModel(model, &series))
    std::cout << Tr("（系列 " + ForTerminal(series) + "）");
  else
    std::cout << Tr("（不在目录中）");
  std::cout << "\n"
            << Tr("制造商：" +
                  (makerModel.empty() ? Tr("不是 Norvik 系列的打印机") : ForTerminal(makerModel)))
            << "\n";
  std::cout << Tr("端口：" + port + (uri.empty() ? "" : " (" + uri + ")")) << "\n";
  std::cout << Tr("USB 标识：VID " + vid + "，PID " + pid) << "\n";
  return 0;
}

int Ports(installer::CInstallInfo& info) {
  std::vector<installer::PortEntry> ports;
  if (!info.ListPorts(&ports)) {
    // Failing to list ports isn't an error of the command: the reason, if there is one, goes to
    // standard error, the fallback ports are printed with their URIs, and the result is 0.
    if (!info.Problem().empty()) std::cerr << "prninstall: " << Tr(info.Problem()) << "\n";
    std::cout << Tr("打印系统没有列出端口；可以指定以下端口：") << "\n";
    for (const char* p : installer::kFallbackPorts)
      std::cout << "  " << p << "\t" << installer::DeviceUriForPort(p) << "\n";
    return 0;
  }
  for (const auto& p : ports) std::cout << "  " << p.name << "\t" << p.uri << "\n";
  return 0;
}

int Install(installer::CInstallInfo& info, const std::string& typed, std::string port,
            bool makeDefault, bool testPage) {
  if (!CatalogueUsable(info)) return 1;
  // The controller is given the view by reference, so the view is declared first and destroyed
  // last.
  TerminalView view;
  installer::CInstallController controller(info, view);
  controller.SetPasswordQuestion([](const std::string& prompt, std::string* password) {
    return plat::world().desktop().AskPassword(prompt, password);
  });
  installer::InstallRequest req;
  // The typed text is resolved to a model first; the request and the messages below use the
  // result.
  req.model = installer::ResolveModel(info, typed);
  req.makeDefault = makeDefault;
  req.testPage = testPage;
  if (port.empty()) {
    // The attached USB printer, as the window's detection chooses it.
    installer::CUSBPort usb;
    // port is a by-value parameter, so the detected name can be filled in here. If it's still
    // empty, the installation stops before anything is set up.
    usb.FindPortName(&port);
    usb.CloseDevice();
    if (port.empty()) {
      std::cerr << Tr(installer::kMsgChoosePort)
                << Tr("（没有找到USB打印机：请用 --port 指定端口；参见 --ports）") << "\n";
      return 1;
    }
  }
  req.port = port;
  std::cout << Tr("打印系统：" + plat::world().printers().ServerName()) << "\n";
  std::cout << Tr("正在把 " + req.model + " 安装到 " + req.port) << "\n";
  const int r = controller.RunHere(req);
  // RunHere reports success as 1, the opposite of an exit status, so its result must not be
  // returned as it is.
  if (r != 1) {
    if (!controller.Problem().empty())
      std::cerr << "prninstall: " << Tr(controller.Problem()) << "\n";
    return 1;
  }
  // The queue this installation made, not others that carry the same description.
  std::vector<plat::PrintQueue> queues;
  // Listed after the installation so that the new queue's state and its jobs, such as a test page,
  // can be shown. This is a report only: if the queue isn't found, nothing is printed and the
  // result stays 0.
  plat::world().printers().ListQueues(&queues);
  for (const auto& q : queues) {
    if (q.name != info.NewQueue()) continue;
    std::cout << Tr("打印机：" + q.ShownName() + "（队列 " + q.name + "，" + q.deviceUri + "）")
              << (q.isDefault ? Tr("，默认打印机") : "")
              << (q.enabled && q.accepting ? Tr("，就绪") : "") << "\n";
    std::vector<plat::PrintJob> jobs;
    plat::world().printers().ListJobs(q.name, &jobs);
    for (const auto& j : jobs)
      std::cout << "  " << Tr("任务 " + std::to_string(j.id) + "：" + j.name) << "\n";
  }
  // After a successful run a problem text is a remark, so it doesn't change the result.
  if (!controller.Problem().empty()) std::cerr << Tr("注意：" + Tr(controller.Problem())) << "\n";
  return 0;
}

// A queue without a driver: CUPS asks the printer application's printer what it takes.
int InstallDriverless(installer::CInstallInfo& info, const std::string& typed, std::string uri,
                      bool makeDefault, bool testPage) {
  std::string name;
  // The catalogue supplies only the printer's name here; the queue's name and its description are
  // both derived from it.
  if (!info.GetPrinterName(installer::ResolveModel(info, typed), &name)) {
    std::cerr << "prninstall: " << typed << " is not a model of the catalogue (see --list)\n";
    return 1;
  }
  // The default is the printer application on this computer, at the port its help text gives.
  if (uri.empty()) uri = "ipp://localhost:8631/ipp/print";
  plat::PrinterSystem& cups = plat::world().printers();
  cups.SetPasswordQuestion([](const std::string& prompt, std::string* password) {
    return plat::world().desktop().AskPassword(prompt, password);
  });
  plat::NewQueue q;
  q.name = installer::QueueNameFor(name);
  q.info = installer::ShownNameOfPrinter(name);
  q.deviceUri = uri;
  q.driverless = true;
  std::cout << "printing system: " << cups.ServerName() << "\n";
  std::cout << "installing " << name << " as an IPP Everywhere queue to " << uri << "\n";
  // Each later step runs only if the one before it succeeded, so e holds the first error. A failed
  // default setting or test page returns 1, but the queue added here remains.
  plat::Err e = cups.AddQueue(q);
  if (e == plat::Err::Ok && makeDefault) e = cups.SetDefault(q.name);
  int job = 0;
  if (e == plat::Err::Ok && testPage) e = cups.PrintTestPage(q.name, &job);
  if (e != plat::Err::Ok) {
    std::cerr << "prninstall: " << cups.LastErrorText() << "\n";
    return 1;
  }
  std::cout << "printer: " << q.info << " (queue " << q.name << ", " << uri << ", driverless)\n";
  return 0;
}

int Manual(installer::CInstallInfo& info, const std::string& typed, bool simulated) {
  if (!CatalogueUsable(info)) return 1;
  TerminalView view;
  const std::string m = installer::ResolveModel(info, typed);
  plat::Err viewer = plat::Err::Ok;
  std::string path;
  // Two separate results: false means that OpenManual itself failed, while viewer tells whether
  // the program that shows the file could be started. Only the second is explained here, with a
  // text of its own for a missing xdg-open.
  if (!installer::OpenManual(info, view, m, &viewer, &path)) return 1;
  if (viewer != plat::Err::Ok) {
    std::cerr << "prninstall: " << Tr("无法启动查看程序打开 " + path)
              << Tr(viewer == plat::Err::FileNotFound ? "（没有安装 xdg-open）"
                                                      : "（桌面的打开程序失败）")
              << "\n";
    return 1;
  }
  std::cout << Tr("已打开 " + path) << (simulated ? Tr("（由模拟桌面记录）") : "") << "\n";
  return 0;
}

}  // namespace

// The named commands are tested before the driverless flag, so the flag has no effect on them. Any
// other command value ends in an installation, driverless or with a driver. An empty port is
// passed on as it is: Install then searches for a USB printer, and InstallDriverless uses its
// default URI.
int RunCommand(const CommandOptions& o, bool simulated) {
  // The world's data folder, as the window uses it: the shipped one, also with a
  // virtual printer (an installed program's is not beside it).
  installer::CInstallInfo info(o.data);
  if (o.command == "list") return List(info);
  if (o.command == "detect") return Detect(info);
  if (o.command == "ports") return Ports(info);
  if (o.command == "manual") return Manual(info, o.model, simulated);
  if (o.driverless) return InstallDriverless(info, o.model, o.port, o.makeDefault, o.testPage);
  return Install(info, o.model, o.port, o.makeDefault, o.testPage);
}

}  // namespace prninstall
