// The whole tool without a screen: the window logic and the browser wrapper on a simulated
// world with the virtual printer on USB, LPT1 and COM1, and a data folder prepared from the
// shipped page folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "configtool/headless_view.h"
#include "configtool/main_controller.h"
#include "configtool/messages.h"
#include "platform/world.h"
#include "vprinter/sim_setup.h"
#include "wait.h"

namespace bridge_test {

// Runs the tool's window and browser logic against a simulated printer, with the test playing both
// the user and the browser. Open prepares the window, Choose and the window's own handlers act as
// the user, and Get and Post hand requests straight to the explorer with the headers a browser
// would send. What came of it is read from the view's status history, the settings file, the
// printer and PanelState. The window has to be made first, normally by Open, since dlg is empty
// until then.
class ToolFixture : public ::testing::Test {
 protected:
  explicit ToolFixture(double timeScale = 20.0, vprinter::PrinterConfig cfg = {})
      : world_(MakeWorld(timeScale, std::move(cfg), &printer)) {
    // The world is already current here, because world_ is set up in the initializer list.
    // copy_file throws when the target exists, so this counts on a new tool folder.
    folder_ = std::filesystem::path(plat::world().folders().ProgramFolder()) / "tool";
    std::filesystem::create_directories(folder_ / "p1");
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(KP_SOURCE_DIR) / "data" / "p1"))
      std::filesystem::copy_file(e.path(), folder_ / "p1" / e.path().filename());
  }
  ~ToolFixture() override { dlg.reset(); }

  static std::unique_ptr<plat::World> MakeWorld(double scale, vprinter::PrinterConfig cfg,
                                                std::shared_ptr<vprinter::VirtualPrinter>* printer) {
    plat::sim::SimOptions o;
    o.timeScale = scale;
    return vprinter::MakeSimWorldWithPrinter(printer, o, std::move(cfg));
  }

  // Opens the window (after an optional settings file).
  void Open(const std::string& settingsText = "") {
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // window reads it.
    if (!settingsText.empty()) std::ofstream(folder_ / "sysinfo.inf", std::ios::binary) << settingsText;
    dlg = std::make_unique<configtool::ClkDlg>(view);
    dlg->UseFolders(folder_.string(), "", true);
    // The same number stands in the Host and Origin headers of Request and in addresses the tests
    // expect.
    dlg->Explorer().SetPort(4321);
    dlg->OnInitDialog();
  }
  void Choose(int kind, int port) {
    view.SetListSelection(configtool::kIdInterfaceList, kind);
    dlg->OnSelchangeInterface();
    // Ports count from 1 and rows from 0. The row is set last, because OnSelchangeInterface
    // selects the saved port itself.
    view.SetListSelection(configtool::kIdPortList, port - 1);
  }
  std::string Settings() {
    std::ifstream in(folder_ / "sysinfo.inf", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const auto& [text, alert] : view.StatusHistory()) out.push_back(text);
    return out;
  }
  bool SawStatus(const std::string& text) {
    const auto s = Statuses();
    return std::find(s.begin(), s.end(), text) != s.end();
  }
  bool WaitForStatus(const std::string& text, int ms = 20000) {
    // Searches the whole history, so a text shown before the call also counts.
    return view.WaitForStatus(
        [&](const auto& h) {
          for (const auto& [t, a] : h)
            if (t == text) return true;
          return false;
        },
        ms);
  }
  static std::string Text(configtool::MsgId id) { return configtool::MessageText(id); }

  // ---- requests of a browser (no sockets) ----
  configtool::BridgeRequest Request(const std::string& method, const std::string& target,
                                    const std::string& dest = "iframe") {
    configtool::BridgeRequest r;
    r.method = method;
    r.target = target;
    // Cookie has to stay second: a test erases it by position.
    r.headers = {{"Host", "127.0.0.1:4321"},
                 {"Cookie", std::string(configtool::kBridgeCookieName) + "=" + dlg->Explorer().Identity().secret}};
    if (!dest.empty()) {
      const bool nav = dest == "document" || dest == "iframe" || dest == "frame";
      r.headers.emplace_back("Sec-Fetch-Mode", nav ? "navigate" : "no-cors");
      r.headers.emplace_back("Sec-Fetch-Dest", dest);
    }
    if (method == "POST") r.headers.emplace_back("Origin", "http://127.0.0.1:4321");
    return r;
  }
  configtool::BridgeResponse Get(const std::string& target, const std::string& dest = "iframe") {
    return dlg->Explorer().HandleRequest(Request("GET", target, dest));
  }
  configtool::BridgeResponse Post(const std::string& target, const std::string& body,
                                  const std::string& type = "application/x-www-form-urlencoded") {
    auto r = Request("POST", target);
    r.headers.emplace_back("Content-Type", type);
    r.body.assign(body.begin(), body.end());
    return dlg->Explorer().HandleRequest(r);
  }
  // The text in before goes in front unchanged, so it has to bring its own boundary lines; XyZ has
  // to match kMultipartType.
  static std::string Multipart(const std::string& field, const std::string& fileName,
                               const std::vector<uint8_t>& bytes, const std::string& before = "") {
    std::string body = before + "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                       fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body.append(bytes.begin(), bytes.end());
    body += "\r\n--XyZ--\r\n";
    return body;
  }
  static constexpr const char* kMultipartType = "multipart/form-data; boundary=XyZ";

  // Connects over USB and loads the home page with its five frames, as a browser would.
  void ConnectAndLoadHome() {
    Open();
    Choose(tool::kKindUsb, 1);
    dlg->OnConnect();
    ASSERT_FALSE(view.ControlEnabled(configtool::kIdConnect)) << view.StatusText();
    ASSERT_EQ(Get("/homepage.html", "document").status, 200);
    for (const char* f : {"/logo.htm", "/banner.htm", "/toc.htm", "/welcome.htm", "/tgnet.htm"})
      ASSERT_EQ(Get(f).status, 200) << f;
    // The phase returns to 0 once the home page's five frames have been fetched; later clicks in
    // the tests start from there.
    ASSERT_EQ(dlg->PanelState().framesetPhase.load(), 0);
  }
  bool WaitFor(const std::function<bool()>& pred, int ms = 20000) {
    return kp_test::WaitUntil(pred, std::chrono::milliseconds(ms));
  }

  // Declared before world_, whose initializer stores the printer through a pointer to this member;
  // the other way round the member's own construction would wipe it.
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  plat::ScopedWorld world_;
  std::filesystem::path folder_;
  configtool::CHeadlessView view;
  std::unique_ptr<configtool::ClkDlg> dlg;
};

}  // namespace bridge_test
