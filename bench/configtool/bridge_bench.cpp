// Figures of the configuration tool's page bridge, measured in one run at real-time clock:
//  1. a cached page: request to last byte through the loopback server (50th percentile);
//  2. an uncached page: its time through the bridge minus the time of the same exchange
//     made directly on the port (the virtual link's own transfer time), at 1 MB/s;
//  3. the resident memory of cfgpanel --serve --virtual-printer after a browsing session.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "configtool/headless_view.h"
#include "configtool/main_controller.h"
#include "configtool/server/bridge_server.h"
#include "platform/world.h"
#include "vprinter/sim_setup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The tool with its server on a simulated world with the virtual printer, connected over USB.
class Tool {
 public:
  explicit Tool(vprinter::PrinterConfig cfg) : world_(MakeWorld(std::move(cfg), &printer)) {
    folder_ = fs::path(plat::world().folders().ProgramFolder()) / "tool";
    fs::create_directories(folder_ / "p1");
    for (const auto& e : fs::directory_iterator(fs::path(KP_SOURCE_DIR) / "data" / "p1"))
      fs::copy_file(e.path(), folder_ / "p1" / e.path().filename());
    dlg_ = std::make_unique<configtool::ClkDlg>(view_);
    dlg_->UseFolders(folder_.string(), "", true);
    server_ = std::make_unique<configtool::CBridgeServer>(dlg_->Explorer());
    server_->Start();
    dlg_->OnInitDialog();
    dlg_->OnConnect();
    cookie_ = std::string(configtool::kBridgeCookieName) + "=" + dlg_->Explorer().Identity().secret;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
    Get("/homepage.html", "document");
    for (const char* f : {"/logo.htm", "/banner.htm", "/toc.htm", "/welcome.htm", "/tgnet.htm"}) Get(f);
  }
  ~Tool() {
    client_.reset();
    server_->Stop();
    dlg_->OnDisconnect();
    server_.reset();
    dlg_.reset();
  }
  static std::unique_ptr<plat::World> MakeWorld(vprinter::PrinterConfig cfg,
                                                std::shared_ptr<vprinter::VirtualPrinter>* printer) {
    return vprinter::MakeSimWorldWithPrinter(printer, {}, std::move(cfg));
  }

  // One navigation of a frame: milliseconds to the last byte, and the body size.
  double Get(const std::string& path, const std::string& dest = "iframe", size_t* bytes = nullptr) {
    const httplib::Headers h = {{"Cookie", cookie_}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", dest}};
    const auto start = Clock::now();
    auto r = client_->Get(path, h);
    const double ms = Ms(Clock::now() - start);
    if (!r || r->status != 200) std::fprintf(stderr, "GET %s failed\n", path.c_str());
    if (bytes != nullptr && r) *bytes = r->body.size();
    return ms;
  }
  // The same exchange made directly on the port, as the bridge makes it.
  double RawExchange(const std::string& page) {
    configtool::CPanelState& ps = dlg_->PanelState();
    std::lock_guard<std::recursive_mutex> window(dlg_->WindowLock());
    const auto start = Clock::now();
    ps.BuildRequest(page, configtool::kRequestGet, nullptr, 0);
    if (!ps.Transact()) std::fprintf(stderr, "exchange failed\n");
    return Ms(Clock::now() - start);
  }

  std::shared_ptr<vprinter::VirtualPrinter> printer;

 private:
  plat::ScopedWorld world_;
  fs::path folder_;
  configtool::CHeadlessView view_;
  std::unique_ptr<configtool::ClkDlg> dlg_;
  std::unique_ptr<configtool::CBridgeServer> server_;
  std::unique_ptr<httplib::Client> client_;
  std::string cookie_;
};

void Row(const char* what, double value, const char* unit, const char* target, bool met) {
  std::printf("  %-58s %9.3f %-3s  target %-10s %s\n", what, value, unit, target, met ? "met" : "MISSED");
}

long ProcKb(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

}  // namespace

int main() {
  bool allMet = true;
  std::printf("Configuration tool page bridge (real-time clock, loopback, keep-alive client)\n");

  {
    Tool tool({});
    tool.Get("/printer.htm");  // fetched once; from now on a kept copy
    std::vector<double> cached, toolPage;
    for (int i = 0; i < 2000; ++i) cached.push_back(tool.Get("/printer.htm"));
    for (int i = 0; i < 2000; ++i) toolPage.push_back(tool.Get("/css.css", "style"));
    const double p50 = Percentile(cached, 0.5);
    Row("cached page, request to last byte, p50", p50, "ms", "<= 2 ms", p50 <= 2.0);
    Row("cached page, p90", Percentile(cached, 0.9), "ms", "-", true);
    Row("style sheet (no navigation), p50", Percentile(toolPage, 0.5), "ms", "-", true);
    allMet &= p50 <= 2.0;
  }

  {
    vprinter::PrinterConfig cfg;
    cfg.unlimitedRate = false;  // USB at its 1 MB/s
    Tool tool(cfg);
    std::vector<double> bridge, raw;
    size_t bytes = 0;
    for (int i = 0; i < 300; ++i) {
      bridge.push_back(tool.Get("/status.htm", "iframe", &bytes));  // a page fetched at every visit
      raw.push_back(tool.RawExchange("/status.htm"));
    }
    const double overhead = Percentile(bridge, 0.5) - Percentile(raw, 0.5);
    std::printf("  (page of %zu bytes on a 1 MB/s USB link)\n", bytes);
    Row("uncached page through the bridge, p50", Percentile(bridge, 0.5), "ms", "-", true);
    Row("the same exchange directly on the port, p50", Percentile(raw, 0.5), "ms", "-", true);
    Row("uncached page: cost above the link's own exchange", overhead, "ms", "<= 5 ms", overhead <= 5.0);
    allMet &= overhead <= 5.0;
  }

  {
    const fs::path folder = fs::temp_directory_path() / ("cfgpanel-bench-" + std::to_string(::getpid()));
    bridge_test::ChildProcess child({KP_CFGPANEL, "--serve", "--virtual-printer", "--folder", folder.string()});
    const int line = child.WaitForLine(R"(http://127\.0\.0\.1:(\d+)/\?key=([0-9a-f]+))", 30000);
    long rss = -1, peak = -1;
    if (line >= 0 && child.WaitForLine("^page: .*homepage.html", 30000) >= 0) {
      std::smatch m;
      const std::string text = child.Lines()[static_cast<size_t>(line)];
      std::regex_search(text, m, std::regex(R"(:(\d+)/\?key=([0-9a-f]+))"));
      httplib::Client c("127.0.0.1", std::stoi(m[1]));
      c.set_keep_alive(true);
      const httplib::Headers h = {{"Cookie", std::string(configtool::kBridgeCookieName) + "=" + m[2].str()},
                                  {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}};
      c.Get("/homepage.html", h);
      for (int round = 0; round < 20; ++round)
        for (const char* p : {"/logo.htm", "/banner.htm", "/toc.htm", "/welcome.htm", "/tgnet.htm", "/printer.htm",
                              "/status.htm", "/font.htm", "/report.htm", "/conf.cfg", "/css.css"})
          c.Get(p, h);
      const int pid = child.Pid();
      rss = ProcKb(pid, "VmRSS:");
      peak = ProcKb(pid, "VmHWM:");
    }
    child.Send("quit");
    child.Wait(30000);
    std::error_code ec;
    fs::remove_all(folder, ec);
    const double mb = static_cast<double>(rss) / 1024.0;
    Row("cfgpanel --serve --virtual-printer, resident after browsing", mb, "MB", "< 30 MB", rss > 0 && mb < 30.0);
    Row("cfgpanel --serve --virtual-printer, peak resident", static_cast<double>(peak) / 1024.0, "MB", "< 30 MB",
        peak > 0 && peak < 30 * 1024);
    allMet &= rss > 0 && mb < 30.0 && peak < 30 * 1024;
  }

  std::printf("%s\n", allMet ? "All targets met." : "Some targets MISSED.");
  return allMet ? 0 : 1;
}
