// Figures of the configuration tool's page bridge, measured in one run at real-time clock:
//  1. a cached page: request to last byte through the loopback server (50th percentile);
//  2. an uncached page: its time through the bridge minus the time of the same exchange
//     made directly on the port (the virtual link's own transfer time), at 1 MB/s;
//  3. the resident memory of cfgpanel --serve --virtual-printer after a browsing session.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "http_flood.h"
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
    Row("cached page: ratio to the style sheet (the server's own cost)", p50 / Percentile(toolPage, 0.5), "x", "-",
        true);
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
    Row("uncached page: ratio to the link's own exchange", Percentile(bridge, 0.5) / Percentile(raw, 0.5), "x",
        "-", true);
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


  {
    const fs::path folder = fs::temp_directory_path() / ("cfgpanel-flood-" + std::to_string(::getpid()));
    bridge_test::ChildProcess child({KP_CFGPANEL, "--serve", "--virtual-printer", "--folder", folder.string()});
    const int line = child.WaitForLine(R"(http://127\.0\.0\.1:(\d+)/\?key=([0-9a-f]+))", 30000);
    bool ok = line >= 0 && child.WaitForLine("^page: .*homepage.html", 30000) >= 0;
    if (ok) {
      std::smatch m;
      const std::string text = child.Lines()[static_cast<size_t>(line)];
      std::regex_search(text, m, std::regex(R"(:(\d+)/\?key=([0-9a-f]+))"));
      const int port = std::stoi(m[1]);
      const std::string cookie = std::string(configtool::kBridgeCookieName) + "=" + m[2].str();
      const int pid = child.Pid();
      double ms = 0;
      bridge_test::KeyedGet(port, cookie, "/css.css", &ms);
      for (const size_t mb : {size_t{10}, size_t{50}}) {
        const long before = bridge_test::ResidentKb(pid);
        std::atomic<bool> flooding{true};
        std::atomic<long> peak{before};
        std::vector<double> keyed;
        std::thread sampler([&] {
          while (flooding) {
            peak = std::max(peak.load(), bridge_test::ResidentKb(pid));
            double one = 0;
            ok &= bridge_test::KeyedGet(port, cookie, "/css.css", &one) == 200;
            keyed.push_back(one);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        });
        const auto start = Clock::now();
        const size_t sent = bridge_test::FloodHeaderLines(port, mb * 1024 * 1024);
        const double floodMs = Ms(Clock::now() - start);
        flooding = false;
        sampler.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const long after = bridge_test::ResidentKb(pid);
        std::printf("  (%zu MB of header lines sent in %.0f ms)\n", sent >> 20, floodMs);
        const std::string what = std::to_string(mb) + " MB header flood: resident before / peak / after";
        std::printf("  %-58s %5.1f / %5.1f / %5.1f MB\n", what.c_str(), static_cast<double>(before) / 1024.0,
                    static_cast<double>(peak.load()) / 1024.0, static_cast<double>(after) / 1024.0);
        const double growth = static_cast<double>(peak.load() - before) / 1024.0;
        Row("  growth during the flood", growth, "MB", "< 8 MB", growth < 8.0);
        const double slowest = keyed.empty() ? 0 : *std::max_element(keyed.begin(), keyed.end());
        Row("  slowest keyed request during the flood", slowest, "ms", "<= 100 ms", slowest <= 100.0);
        allMet &= growth < 8.0 && slowest <= 100.0;
      }
      {
        // The same requests without hostile clients, for comparison.
        std::vector<double> quiet;
        const auto end = Clock::now() + std::chrono::seconds(4);
        while (Clock::now() < end) {
          double one = 0;
          ok &= bridge_test::KeyedGet(port, cookie, "/css.css", &one) == 200;
          quiet.push_back(one);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Row("no hostile connections: keyed request, max", *std::max_element(quiet.begin(), quiet.end()), "ms",
            "-", true);
      }
      {
        bridge_test::HostileClients hostile(port, 20, 8, std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<double> keyed;
        const auto end = Clock::now() + std::chrono::seconds(8);
        while (Clock::now() < end) {
          double one = 0;
          ok &= bridge_test::KeyedGet(port, cookie, "/css.css", &one) == 200;
          keyed.push_back(one);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Row("20 idle + 8 slow-head connections: keyed request, max", *std::max_element(keyed.begin(), keyed.end()),
            "ms", "<= 100 ms", *std::max_element(keyed.begin(), keyed.end()) <= 100.0);
        Row("  keyed request, p50", Percentile(keyed, 0.5), "ms", "-", true);
        allMet &= *std::max_element(keyed.begin(), keyed.end()) <= 100.0;
        hostile.Stop();
        Row("  slow heads cut off (8 s), longest held", hostile.LongestSlowSeconds(), "s", "<= 5 s",
            hostile.SlowClosed() > 0 && hostile.LongestSlowSeconds() <= 5.0);
        allMet &= hostile.SlowClosed() > 0 && hostile.LongestSlowSeconds() <= 5.0;
      }
    }
    const auto t0 = Clock::now();
    child.Send("quit");
    child.Wait(30000);
    Row("quit to exit", Ms(Clock::now() - t0), "ms", "-", true);
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ok) std::printf("  flood section: a keyed request FAILED\n");
    allMet &= ok;
  }

  std::printf("%s\n", allMet ? "All targets met." : "Some targets MISSED.");
  return allMet ? 0 : 1;
}
