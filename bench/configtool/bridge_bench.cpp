// Figures of the configuration tool's page bridge, measured in one run at real-time clock:
//  1. a cached page: request to last byte through the loopback server (50th percentile);
//  2. an uncached page: its time through the bridge minus the time of the same exchange
//     made directly on the port (the virtual link's own transfer time), at 1 MB/s;
//  3. cfgpanel --serve --virtual-printer: start to the address printed against the start
//     of `vprinter --version` (paired runs), and its resident memory after 200 and after
//     2000 fetches;
//  4. many requests at once: 200 keyed requests all answered, and 100 navigations that
//     each need the printer, at once against one after another (they share one cable);
//  5. hostile clients: memory and the keyed client's wait during floods and slow heads.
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

#include "bench_report.h"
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

// Sorts its own copy, so the caller's samples keep their order, and takes the value at index p *
// (n - 1), rounded down, without interpolation. For 300 samples and p = 0.5 that is 149.5, so
// v[149]. The list must not be empty, since size() - 1 would wrap round; Median tests for that
// first.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The tool with its server on a simulated world with the virtual printer, connected over USB.
class Tool {
 public:
  // world_ is set up first, because plat::world() in the body must already answer for the
  // simulated world. The server is built on the dialog's explorer, so the dialog comes before it,
  // and the client needs the port of the started server. The closing fetches load the home page
  // and its five frames, so measurements begin with a tool that has already shown them.
  explicit Tool(vprinter::PrinterConfig cfg) : world_(MakeWorld(std::move(cfg), &printer)) {
    folder_ = fs::path(plat::world().folders().ProgramFolder()) / "tool";
    fs::create_directories(folder_ / "p1");
    // copy_file without options throws when the target exists, so the folder must not already hold
    // copies of these files.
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
    // One kept connection serves every Get, so the figures leave out the cost of connecting. With
    // TCP_NODELAY small requests are not held back to be merged, which would distort a figure
    // judged against 0.1 ms.
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
    Get("/homepage.html", "document");
    for (const char* f : {"/logo.htm", "/banner.htm", "/toc.htm", "/welcome.htm", "/tgnet.htm"}) Get(f);
  }
  // Takes things down from the outside in: the client's connection first, then the server, then
  // the printer link. The server was built on the dialog's explorer and so goes before the dialog.
  // world_ is destroyed only after this body, so the simulated world is still there for
  // OnDisconnect.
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
    // The cookie carries the key; the two Sec-Fetch headers imitate what a browser sends when it
    // loads a document or a frame.
    const httplib::Headers h = {{"Cookie", cookie_}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", dest}};
    const auto start = Clock::now();
    auto r = client_->Get(path, h);
    const double ms = Ms(Clock::now() - start);
    // A failure is only printed: the time is returned all the same, and *bytes keeps its old value
    // when there was no response at all.
    if (!r || r->status != 200) std::fprintf(stderr, "GET %s failed\n", path.c_str());
    if (bytes != nullptr && r) *bytes = r->body.size();
    return ms;
  }
  // The same exchange made directly on the port, as the bridge makes it.
  double RawExchange(const std::string& page) {
    configtool::CPanelState& ps = dlg_->PanelState();
    // The lock is taken before the clock starts, so waiting for another holder of the window is
    // not counted as exchange time. It stays held until the exchange is over, because the panel
    // state is used throughout.
    std::lock_guard<std::recursive_mutex> window(dlg_->WindowLock());
    const auto start = Clock::now();
    ps.BuildRequest(page, configtool::kRequestGet, nullptr, 0);
    if (!ps.Transact()) std::fprintf(stderr, "exchange failed\n");
    return Ms(Clock::now() - start);
  }

  // Declared before world_ because members are constructed in this order: MakeWorld fills this
  // pointer while world_ is being initialised, so it must already exist by then.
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

// Finds the line of /proc/<pid>/status that starts with `key` and returns its number. For "VmRSS:
// 9216 kB" stol skips the blanks, stops at the unit and gives 9216. Returns -1 when the process
// has no such file or the file no such line, so `key` must include the colon.
long ProcKb(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// The port and the cookie from the address cfgpanel printed.
bool AddressOf(kp_test::ChildProcess& child, int line, int* port, std::string* cookie) {
  // A negative index means that the wait for the address line found nothing. On either false
  // return *port and *cookie are left as they were.
  if (line < 0) return false;
  std::smatch m;
  const std::string text = child.Lines()[static_cast<size_t>(line)];
  if (!std::regex_search(text, m, std::regex(R"(:(\d+)/\?key=([0-9a-f]+))"))) return false;
  *port = std::stoi(m[1]);
  *cookie = std::string(configtool::kBridgeCookieName) + "=" + m[2].str();
  return true;
}

// One navigation of a frame on a fresh connection, read to its close: the status or -1.
int NavigationGet(int port, const std::string& cookie, const std::string& path) {
  return bridge_test::GetToClose(port, cookie, path, "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe", nullptr);
}

// `n` requests on `n` connections at once from this thread; the number answered 200.
int ManyAtOnce(int port, const std::string& cookie, const std::string& path, bool navigation, int n) {
  // "Connection: close" matters to the loop below, which takes the end of the stream as the end of
  // an answer and does not parse lengths.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nCookie: " + cookie +
                          (navigation ? "\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe"
                                      : "\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: style") +
                          "\r\nConnection: close\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = bridge_test::ConnectLoopback(port);
    // A failed connect ends the opening, and the requests already possible are still sent. The
    // result then stays below n, which the callers' comparison with the expected count shows.
    if (fd < 0) break;
    fds.push_back(fd);
  }
  // MSG_NOSIGNAL keeps a connection already closed by the server from ending the benchmark with
  // SIGPIPE. The result is dropped on purpose: a request that did not go out simply yields no 200
  // in the count.
  for (int fd : fds) (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<std::string> answers(fds.size());
  // Entry i here, answers[i] and fds[i] belong to the same connection. Finished entries are
  // therefore not erased but get fd -1, which poll ignores.
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back({fd, POLLIN, 0});
  const auto end = Clock::now() + std::chrono::seconds(30);
  size_t left = fds.size();
  char buf[16384];
  while (left > 0 && Clock::now() < end) {
    // The wait of at most 1 s brings the loop back to its 30 s deadline even when no connection
    // has anything to say.
    if (::poll(open.data(), open.size(), 1000) <= 0) continue;
    for (size_t i = 0; i < open.size(); ++i) {
      // Hang-ups and errors are also passed to recv, which then returns 0 or -1 and leads to the
      // close below. Without them such a connection would keep `left` above 0 until the deadline.
      if (open[i].fd < 0 || !(open[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::recv(open[i].fd, buf, sizeof buf, 0);
      // One read per ready connection and round, so a long answer does not hold up the others;
      // poll reports the remainder again.
      if (got > 0) {
        answers[i].append(buf, static_cast<size_t>(got));
        continue;
      }
      ::close(open[i].fd);
      open[i].fd = -1;
      --left;
    }
  }
  // Only connections cut off by the deadline are still open here. What they received so far stays
  // in answers.
  for (const auto& p : open)
    if (p.fd >= 0) ::close(p.fd);
  int ok = 0;
  // Only the start of the status line is tested, so an answer counts as soon as that part has
  // arrived, whatever its body.
  for (const auto& a : answers) ok += a.rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
  return ok;
}

// Milliseconds from the start of `args` to its exit, or to its first line matching `pattern`.
double StartTime(const std::vector<std::string>& args, const std::string& pattern) {
  // Taken before the child is constructed, so creating the process is part of the figure.
  const auto start = Clock::now();
  kp_test::ChildProcess child(args);
  double ms = -1;
  if (pattern.empty()) {
    // An exit code other than 0 leaves the result at -1, which the caller treats as a failed run.
    if (child.Wait(30000) == 0) ms = Ms(Clock::now() - start);
  } else {
    if (child.WaitForLine(pattern, 30000) >= 0) ms = Ms(Clock::now() - start);
    // The time is already taken, so shutting the program down is not counted; the wait makes sure
    // it has ended before the caller removes its folder.
    child.Send("quit");
    child.Wait(30000);
  }
  return ms;
}

// With seven samples this is the fourth smallest; with an even number it is the lower of the two
// middle ones, not their mean.
double Median(std::vector<double> v) { return v.empty() ? -1 : Percentile(std::move(v), 0.5); }

}  // namespace

// Runs the measurements one after another, each in its own block, so that a Tool and its simulated
// world, or a child process, are gone before the next block starts. The first two blocks run the
// tool inside this process and the later ones start cfgpanel as a child, reading its port and key
// from its output. Results gather in `report`, whose Finish gives the exit code.
int main() {
  kpbench::Report report("configtool_bridge_bench");
  std::printf("Configuration tool page bridge (real-time clock, loopback, keep-alive client)\n");

  {
    Tool tool({});
    tool.Get("/printer.htm");  // fetched once; from now on a kept copy
    std::vector<double> cached, toolPage;
    for (int i = 0; i < 2000; ++i) cached.push_back(tool.Get("/printer.htm"));
    for (int i = 0; i < 2000; ++i) toolPage.push_back(tool.Get("/css.css", "style"));
    const double p50 = Percentile(cached, 0.5);
    report.Figure("cached page, request to last byte, p50", p50, "ms", "<= 0.1 ms", p50 <= 0.1);
    report.Info("cached page, p90", Percentile(cached, 0.9), "ms");
    report.Info("style sheet (no navigation), p50", Percentile(toolPage, 0.5), "ms");
  }

  {
    vprinter::PrinterConfig cfg;
    cfg.unlimitedRate = false;  // USB at its 1 MB/s
    Tool tool(cfg);
    std::vector<double> bridge, raw;
    size_t bytes = 0;
    for (int i = 0; i < 300; ++i) {
      // The two ways alternate within one loop, so a slow spell of the machine touches both series
      // alike and largely cancels in the difference below.
      bridge.push_back(tool.Get("/status.htm", "iframe", &bytes));  // a page fetched at every visit
      raw.push_back(tool.RawExchange("/status.htm"));
    }
    // A difference of two medians: with 4.3 ms through the bridge and 4.0 ms on the port the
    // overhead is 0.3 ms.
    const double overhead = Percentile(bridge, 0.5) - Percentile(raw, 0.5);
    std::printf("  (page of %zu bytes on a 1 MB/s USB link)\n", bytes);
    report.Info("uncached page through the bridge, p50", Percentile(bridge, 0.5), "ms");
    report.Info("the same exchange directly on the port, p50", Percentile(raw, 0.5), "ms");
    report.Figure("uncached page: cost above the link's own exchange", overhead, "ms", "<= 0.5 ms", overhead <= 0.5);
  }

  {
    // Paired runs: the tool's start to its address, the virtual printer's start to its exit.
    std::vector<double> tool, printer, above;
    for (int i = 0; i < 7; ++i) {
      // The name is the same in each round, which is why the folder is removed at the end of the
      // round: every start then begins without files of the one before.
      const fs::path folder = fs::temp_directory_path() / ("cfgpanel-start-" + std::to_string(::getpid()));
      const double v = StartTime({KP_VPRINTER, "--version"}, "");
      const double t = StartTime({KP_CFGPANEL, "--serve", "--virtual-printer", "--no-connect", "--folder",
                                  folder.string()},
                                 R"(http://127\.0\.0\.1:\d+/\?key=)");
      std::error_code ec;
      fs::remove_all(folder, ec);
      // A pair with one failed half is dropped whole, so the three lists stay equally long and
      // describe the same runs.
      if (v < 0 || t < 0) continue;
      printer.push_back(v);
      tool.push_back(t);
      // The median of these differences is not the difference of the medians. For printer times
      // 10, 20, 30 and tool times 50, 55, 90 the differences are 40, 35, 60 with median 40, while
      // the medians differ by 35.
      above.push_back(t - v);
    }
    if (above.empty()) {
      report.Failed("cfgpanel --serve: start to the address printed");
    } else {
      report.Info("vprinter --version: start to exit, median", Median(printer), "ms");
      report.Info("cfgpanel --serve: start to the address printed, median", Median(tool), "ms");
      report.Figure("  above vprinter --version's start (median of paired runs)", Median(above), "ms", "<= 50 ms",
                    Median(above) <= 50.0);
    }
  }

  {
    const fs::path folder = fs::temp_directory_path() / ("cfgpanel-bench-" + std::to_string(::getpid()));
    kp_test::ChildProcess child(
        {KP_CFGPANEL, "--serve", "--virtual-printer", "--folder", folder.string()});
    const int line = child.WaitForLine(R"(http://127\.0\.0\.1:(\d+)/\?key=([0-9a-f]+))", 30000);
    int port = 0;
    std::string cookie;
    // -1 stands for "not measured". The values stay so when the child never gets to its home page,
    // and the block then reports a failure instead of a figure.
    long early = -1, rss = -1, peak = -1;
    // The address alone is not enough: the wait for the home page line keeps the fetches from
    // starting before the tool has got that far.
    if (AddressOf(child, line, &port, &cookie) && child.WaitForLine("^page: .*homepage.html", 30000) >= 0) {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      const httplib::Headers h = {{"Cookie", cookie}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}};
      c.Get("/homepage.html", h);
      static const char* const kPages[] = {"/logo.htm", "/banner.htm", "/toc.htm",    "/welcome.htm",
                                           "/tgnet.htm", "/printer.htm", "/status.htm", "/font.htm",
                                           "/report.htm", "/conf.cfg",   "/css.css"};
      const int pid = child.Pid();
      for (int fetch = 1; fetch <= 2000; ++fetch) {
        // The 11 must equal the number of entries in kPages. Fetch 1 takes "/banner.htm" and fetch
        // 11 wraps to "/logo.htm"; by the 200th fetch the whole list has been through 18 times.
        c.Get(kPages[fetch % 11], h);
        // The base for the growth is read only after 200 fetches, so memory taken up by the first
        // visits to the pages does not count as growth.
        if (fetch == 200) early = ProcKb(pid, "VmRSS:");
      }
      rss = ProcKb(pid, "VmRSS:");
      // VmHWM is the kernel's own high-water mark, so it also covers peaks between the two
      // readings of VmRSS.
      peak = ProcKb(pid, "VmHWM:");
    }
    child.Send("quit");
    child.Wait(30000);
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (rss <= 0 || early <= 0) {
      report.Failed("cfgpanel --serve: resident memory while browsing");
    } else {
      // Both readings are in KiB: 10240 now and 9984 at the 200th fetch give 10 MB and a growth of
      // 0.25 MB. The growth is negative if memory shrank, which meets the target.
      const double mb = static_cast<double>(rss) / 1024.0, growth = static_cast<double>(rss - early) / 1024.0;
      report.Figure("cfgpanel --serve --virtual-printer, resident after 2000 fetches", mb, "MB", "<= 12 MB",
                    mb <= 12.0);
      report.Figure("  growth from the 200th to the 2000th fetch", growth, "MB", "<= 0.5 MB", growth <= 0.5);
      report.Info("  peak resident", static_cast<double>(peak) / 1024.0, "MB");
    }
  }

  {
    const fs::path folder = fs::temp_directory_path() / ("cfgpanel-many-" + std::to_string(::getpid()));
    kp_test::ChildProcess child(
        {KP_CFGPANEL, "--serve", "--virtual-printer", "--folder", folder.string()});
    const int line = child.WaitForLine(R"(http://127\.0\.0\.1:(\d+)/\?key=([0-9a-f]+))", 30000);
    int port = 0;
    std::string cookie;
    if (AddressOf(child, line, &port, &cookie) && child.WaitForLine("^page: .*homepage.html", 30000) >= 0) {
      // Loads the home page and its frames before anything is timed, as the Tool constructor does
      // for the runs inside this process.
      NavigationGet(port, cookie, "/homepage.html");
      for (const char* f : {"/logo.htm", "/banner.htm", "/toc.htm", "/welcome.htm", "/tgnet.htm"})
        NavigationGet(port, cookie, f);
      // n requests at once from one client thread, as a browser sends them: every
      // connection opened, every request sent, then the answers read as they come.
      auto atOnce = [&](int n, bool navigation, int* answered) {
        // The time covers opening the connections as well as the answers. The sequential runs also
        // connect afresh for each request, so both sides of the ratio carry that cost.
        const auto t0 = Clock::now();
        *answered = ManyAtOnce(port, cookie, navigation ? "/status.htm" : "/css.css", navigation, n);
        return Ms(Clock::now() - t0);
      };
      int answered = 0;
      // Only the count matters here; the returned time is ignored.
      atOnce(200, false, &answered);
      report.Figure("200 keyed requests at once: answered", answered, "", "= 200", answered == 200);
      // The same 100 navigations (each an exchange with the printer) one after another.
      const auto start = Clock::now();
      int sequentialOk = 0;
      for (int i = 0; i < 100; ++i) sequentialOk += NavigationGet(port, cookie, "/status.htm") == 200 ? 1 : 0;
      const double sequential = Ms(Clock::now() - start);
      // Overwrites `answered`, which held the count of the 200 style sheet requests, with that of
      // these 100 navigations. The sum further down relies on this.
      const double concurrent = atOnce(100, true, &answered);
      report.Info("100 navigations to the printer one after another", sequential, "ms");
      report.Info("the same 100 at once", concurrent, "ms");
      // With one cable to share, sending at once cannot be expected to gain much; the figure
      // limits what the crowding may cost. 400 ms in sequence and 500 ms at once give 1.25.
      report.Figure("  at once against one after another", concurrent / sequential, "x", "<= 1.5",
                    concurrent / sequential <= 1.5);
      report.Figure("  answered 200 (one after another + at once)", sequentialOk + answered, "", "= 200",
                    sequentialOk + answered == 200);
    } else {
      report.Failed("many requests at once");
    }
    child.Send("quit");
    child.Wait(30000);
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  {
    const fs::path folder = fs::temp_directory_path() / ("cfgpanel-flood-" + std::to_string(::getpid()));
    kp_test::ChildProcess child(
        {KP_CFGPANEL, "--serve", "--virtual-printer", "--folder", folder.string()});
    const int line = child.WaitForLine(R"(http://127\.0\.0\.1:(\d+)/\?key=([0-9a-f]+))", 30000);
    // Collects the outcome of the whole block: it starts as "the tool came up" and turns false for
    // good at the first counted keyed request that is not answered 200.
    bool ok = line >= 0 && child.WaitForLine("^page: .*homepage.html", 30000) >= 0;
    if (ok) {
      std::smatch m;
      const std::string text = child.Lines()[static_cast<size_t>(line)];
      std::regex_search(text, m, std::regex(R"(:(\d+)/\?key=([0-9a-f]+))"));
      const int port = std::stoi(m[1]);
      const std::string cookie = std::string(configtool::kBridgeCookieName) + "=" + m[2].str();
      const int pid = child.Pid();
      double ms = 0;
      // One request before the measurements, so that the first one's extra cost falls into no
      // figure; its status is not counted.
      bridge_test::KeyedGet(port, cookie, "/css.css", &ms);
      for (const size_t mb : {size_t{10}, size_t{50}}) {
        // Read anew for each size, so the 50 MB round is measured against the level the 10 MB
        // round left behind.
        const long before = bridge_test::ResidentKb(pid);
        std::atomic<bool> flooding{true};
        // Starts at the level before the flood, so the growth cannot come out negative. Only the
        // sampler writes it, so its separate load and store lose no update.
        std::atomic<long> peak{before};
        std::vector<double> keyed;
        // The sampler plays the ordinary client while this thread sends the flood. It alone
        // touches `keyed` and `ok` until the join, which is why neither needs a lock.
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
        // Must be cleared before the join, as the sampler leaves its loop only on this flag.
        flooding = false;
        sampler.join();
        // Gives the tool time to let go of the flood's connection and memory, so that `after`
        // shows what remains and not the tail of the flood.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const long after = bridge_test::ResidentKb(pid);
        // The shift turns bytes into MB: 52428800 >> 20 is 50.
        std::printf("  (%zu MB of header lines sent in %.0f ms)\n", sent >> 20, floodMs);
        const std::string what = std::to_string(mb) + " MB header flood: resident before / peak / after";
        std::printf("  %-58s %5.1f / %5.1f / %5.1f MB\n", what.c_str(), static_cast<double>(before) / 1024.0,
                    static_cast<double>(peak.load()) / 1024.0, static_cast<double>(after) / 1024.0);
        const double growth = static_cast<double>(peak.load() - before) / 1024.0;
        report.Figure("  growth during the flood", growth, "MB", "< 8 MB", growth < 8.0);
        const double slowest = keyed.empty() ? 0 : *std::max_element(keyed.begin(), keyed.end());
        report.Figure("  slowest keyed request during the flood", slowest, "ms", "<= 100 ms", slowest <= 100.0);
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
        report.Info("no hostile connections: keyed request, max", *std::max_element(quiet.begin(), quiet.end()), "ms");
      }
      {
        bridge_test::HostileClients hostile(port, 20, 8, std::chrono::milliseconds(50));
        // Lets the other connections get established first, so the keyed requests are timed with
        // them in place.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<double> keyed;
        // Eight seconds is longer than the 5 s allowed for a slow head, so a cut at the limit
        // falls within the measurement.
        const auto end = Clock::now() + std::chrono::seconds(8);
        while (Clock::now() < end) {
          double one = 0;
          ok &= bridge_test::KeyedGet(port, cookie, "/css.css", &one) == 200;
          keyed.push_back(one);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        report.Figure("20 idle + 8 slow-head connections: keyed request, max",
                      *std::max_element(keyed.begin(), keyed.end()), "ms", "<= 100 ms",
                      *std::max_element(keyed.begin(), keyed.end()) <= 100.0);
        report.Info("  keyed request, p50", Percentile(keyed, 0.5), "ms");
        // The clients are stopped before their results are read for the figure.
        hostile.Stop();
        report.Figure("  slow heads cut off (8 s), longest held", hostile.LongestSlowSeconds(), "s", "<= 5 s",
                      hostile.SlowClosed() > 0 && hostile.LongestSlowSeconds() <= 5.0);
      }
    }
    // Outside the test of `ok`, so the child is told to quit and waited for even when it never
    // showed its home page.
    const auto t0 = Clock::now();
    child.Send("quit");
    child.Wait(30000);
    report.Info("quit to exit", Ms(Clock::now() - t0), "ms");
    std::error_code ec;
    fs::remove_all(folder, ec);
    // When the tool did not come up, the figures above are missing and this one, with `ok` false,
    // is what makes the failure visible.
    report.Figure("keyed requests answered during the floods", ok ? 1 : 0, "", "all", ok);
  }

  return report.Finish();
}
