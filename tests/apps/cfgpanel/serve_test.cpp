// cfgpanel --serve --virtual-printer as a user runs it, driven by an HTTP client the way a
// browser drives it: the printed address, the home page and its frames, a setting that
// restarts the printer, the configuration saved, a firmware file sent, hostile requests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "child_process.h"
#include "http_flood.h"
#include "configtool/messages.h"
#include "vprinter/formats.h"

namespace bridge_test {
namespace {

std::string Text(configtool::MsgId id) {
  configtool::SetLanguage(1);
  return configtool::MessageText(id);
}

// Text for a regular expression.
std::string Quote(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("cfgpanel-e2e-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    // The clock runs 20 times faster: the printer's restart and the tool's countdown take
    // about a second. The status lines are the tool's Chinese texts, whatever the locale.
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        KP_CFGPANEL, "--serve", "--virtual-printer", "--time-scale", "20", "--folder", folder_.string(), "--lang", "zh"});
    ASSERT_TRUE(child_->Started());
    const int line = child_->WaitForLine(R"(http://127\.0\.0\.1:\d+/\?key=[0-9a-f]+)", kWait);
    ASSERT_GE(line, 0) << child_->Output();
    std::smatch m;
    const std::string text = child_->Lines()[static_cast<size_t>(line)];
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/\?key=[0-9a-f]+))")));
    port_ = std::stoi(m[1]);
    entry_ = m[2];
    ASSERT_GE(child_->WaitForLine("status: " + Quote(Text(configtool::MsgConnected)), kWait), 0) << child_->Output();
  }
  void TearDown() override {
    if (child_) {
      child_->Send("quit");
      EXPECT_EQ(child_->Wait(kWait), 0) << child_->Output();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(60));
    return c;
  }
  httplib::Headers Nav(const std::string& dest = "iframe") {
    httplib::Headers h = {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", dest}};
    if (!cookie_.empty()) h.emplace("Cookie", cookie_);
    return h;
  }
  void Login() {
    auto c = Client();
    auto r = c.Get(entry_);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 303);
    const std::string setCookie = r->get_header_value("Set-Cookie");
    cookie_ = setCookie.substr(0, setCookie.find(';'));
  }
  int StatusOf(const std::string& path, const std::string& dest = "iframe") {
    auto c = Client();
    auto r = c.Get(path, Nav(dest));
    return r ? r->status : -1;
  }
  // The restart wait prints its last status line (the page it fetched again) just before
  // its last step frees navigation; until then the tool refuses a navigation with 204 and
  // changes nothing, as for a click in that moment. A request sent on that line is
  // therefore repeated while it is refused (bounded).
  httplib::Result GetOnceFree(httplib::Client& c, const std::string& path) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    for (;;) {
      httplib::Result r = c.Get(path, Nav());
      if (!r || r->status != 204 || std::chrono::steady_clock::now() > end) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Waits for a status line printed after output line `from`.
  int WaitStatus(const std::string& text, size_t from) {
    return child_->WaitForLine("^status: " + Quote(text) + "$", kWait, from);
  }

  static constexpr int kWait = 60000;
  std::filesystem::path folder_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  std::string entry_, cookie_;
};

TEST_F(ServeTest, BrowseChangeRestartSaveAndSendFirmware) {
  Login();
  auto c = Client();
  auto root = c.Get("/", Nav("document"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->get_header_value("Location"), "/homepage.html");
  auto home = c.Get("/homepage.html", Nav("document"));
  ASSERT_TRUE(home);
  EXPECT_NE(home->body.find("<frameset"), std::string::npos);
  for (const char* frame : {"/logo.htm", "/banner.htm", "/toc.htm", "/welcome.htm", "/tgnet.htm"}) {
    auto r = c.Get(frame, Nav());
    ASSERT_TRUE(r) << frame;
    EXPECT_EQ(r->status, 200) << frame;
  }
  auto css = c.Get("/css.css", httplib::Headers{{"Cookie", cookie_}, {"Sec-Fetch-Mode", "no-cors"}});
  ASSERT_TRUE(css);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css");

  // A setting without restart.
  auto printerPage = c.Get("/printer.htm", Nav());
  ASSERT_TRUE(printerPage);
  EXPECT_NE(printerPage->body.find("prsprinter.htm"), std::string::npos);
  httplib::Headers post = Nav();
  post.emplace("Origin", "http://127.0.0.1:" + std::to_string(port_));
  auto posted = c.Post("/prsprinter.htm", post, "print_speed=quiet", "application/x-www-form-urlencoded");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 303);
  auto saved = c.Get("/prsprinter.htm", Nav());
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->body.find("The settings were saved."), std::string::npos);

  // A setting that restarts the printer: countdown, then the tool is back by itself.
  ASSERT_EQ(c.Get("/svcfg.htm", Nav())->status, 200);
  size_t mark = child_->Lines().size();
  auto restart = c.Post("/prssvcfg.htm", post, "slot=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->status, 204);
  const int last = WaitStatus(Text(configtool::MsgResetPending) + " 1", mark);
  ASSERT_GE(last, 0) << child_->Output();
  ASSERT_GE(WaitStatus(Text(configtool::MsgConnected), static_cast<size_t>(last)), 0) << child_->Output();
  EXPECT_GE(WaitStatus("/svcfg.htm" + Text(configtool::MsgLoaded), static_cast<size_t>(last)), 0);

  // The configuration file as the browser's download.
  auto conf = GetOnceFree(c, "/conf.cfg");
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->status, 200);
  EXPECT_EQ(conf->get_header_value("Content-Disposition"), "attachment; filename=\"conf.cfg\"");
  std::string content;
  const std::vector<uint8_t> confBytes(conf->body.begin(), conf->body.end());
  ASSERT_TRUE(vprinter::CheckConfigFile(confBytes, &content));
  EXPECT_NE(content.find("print_speed=quiet"), std::string::npos);

  // A firmware file with the printer's own form: 100 steps, then the tool lets go.
  const auto fw = vprinter::MakeFirmwareFile("FRM", std::vector<uint8_t>(20000, 0x33), "V3.00");
  mark = child_->Lines().size();
  httplib::MultipartFormDataItems items = {
      {"fwfile", std::string(fw.begin(), fw.end()), "fw-v3.mot", "application/octet-stream"}};
  auto sent = c.Post("/prsfwdld.htm", post, items);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 204);
  const std::string prefix = Quote(Text(configtool::MsgSendingProgress));
  for (int i = 1; i <= 100; ++i) {
    const int l = child_->WaitForLine("^status: " + prefix + std::to_string(i) + "/100$", kWait, mark);
    ASSERT_GE(l, 0) << "step " << i << "\n" << child_->Output();
    mark = static_cast<size_t>(l);
  }
  ASSERT_GE(WaitStatus(Text(configtool::MsgFirmwareDone), mark), 0);
  ASSERT_GE(WaitStatus(Text(configtool::MsgNotConnected), mark), 0);

  // Connect again from the console once the printer has taken its new firmware (a user
  // tries again while it restarts); the browser's next navigation goes to the home page.
  bool back = false;
  for (int attempt = 0; attempt < 20 && !back; ++attempt) {
    mark = child_->Lines().size();
    child_->Send("connect");
    const int l = child_->WaitForLine("^(status( \\(alert\\))?: (" + Quote(Text(configtool::MsgConnected)) + "|" +
                                          Quote(Text(configtool::MsgConnectFailed)) + ")|connect: already connected.*)$",
                                      kWait, mark);
    ASSERT_GE(l, 0) << child_->Output();
    back = child_->Lines()[static_cast<size_t>(l)].find(Text(configtool::MsgConnected)) != std::string::npos;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(back) << child_->Output();
  auto moved = c.Get("/toc.htm", Nav());
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->body.find("top.location.replace(\"/homepage.html\")"), std::string::npos);
}

TEST_F(ServeTest, HostileRequestsAreRefused) {
  auto c = Client();
  // Without the cookie of the run.
  auto anon = c.Get("/toc.htm", Nav("document"));
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 403);
  auto guess = c.Get("/?key=0123", Nav("document"));
  ASSERT_TRUE(guess);
  EXPECT_EQ(guess->status, 403);
  Login();
  // A page of another site that rebound its name to this address.
  httplib::Headers rebound = Nav("document");
  rebound.emplace("Host", "attacker.example:" + std::to_string(port_));
  auto r1 = c.Get("/homepage.html", rebound);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 403);
  // A form of another site.
  httplib::Headers foreign = Nav();
  foreign.emplace("Origin", "http://attacker.example");
  auto r2 = c.Post("/prsprinter.htm", foreign, "print_speed=high", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 403);
  // Names that would leave the page folder, by any spelling.
  for (const char* path : {"/..", "/a/..", "/x?y=/../../etc/passwd"}) {
    auto r = c.Get(path, Nav());
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
  // Escaped separators stay part of one file name of the page folder.
  for (const char* path : {"/..%2fsysinfo.inf", "/..%5csysinfo.inf"}) {
    auto r = c.Get(path, Nav());
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body.find("LANG="), std::string::npos) << path;
  }
  EXPECT_TRUE(std::filesystem::exists(folder_ / "sysinfo.inf"));
  // Bounded form data.
  httplib::Headers post = Nav();
  post.emplace("Origin", "http://127.0.0.1:" + std::to_string(port_));
  auto big = c.Post("/prsprinter.htm", post, std::string(100 * 1024, 'a'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // The bridge answers on 127.0.0.1 only.
  httplib::Client other("127.0.0.2", port_);
  other.set_connection_timeout(std::chrono::seconds(2));
  EXPECT_FALSE(other.Get("/"));
  // Still serving afterwards.
  EXPECT_EQ(StatusOf("/homepage.html", "document"), 200);
}

// Clients without the key that send endless heads, trickle them or send nothing: the tool's
// memory stays flat, each of them is cut off, a keyed request is answered throughout, and
// quit ends the tool with all of them still connected.
TEST_F(ServeTest, HostileConnectionsNeitherGrowMemoryNorBlockTheKeyedClient) {
  Login();
  double ms = 0;
  ASSERT_EQ(KeyedGet(port_, cookie_, "/css.css", &ms), 200);
  const long before = ResidentKb(child_->Pid());
  ASSERT_GT(before, 0);
  std::atomic<bool> flooding{true};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), ResidentKb(child_->Pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const size_t sent = FloodHeaderLines(port_, 10u * 1024u * 1024u);
  flooding = false;
  sampler.join();
  EXPECT_GE(sent, 10u * 1024u * 1024u);
  // Before the mend 10 MB of header lines took the tool from 9 MB to 153 MB.
  EXPECT_LT(peak - before, 32 * 1024) << "KiB before " << before << ", peak " << peak;
  EXPECT_EQ(KeyedGet(port_, cookie_, "/css.css", &ms), 200);

  // More silent and trickling connections than the tool has threads.
  HostileClients hostile(port_, 20, 8, std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double slowest = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(KeyedGet(port_, cookie_, "/css.css", &ms), 200) << i;
    slowest = std::max(slowest, ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Generous for loaded and sanitizer runs; the benchmark holds the tight figure.
  EXPECT_LT(slowest, 3000.0);
  // A trickled head has a deadline for the whole of it, not only for silence.
  for (int i = 0; i < 200 && hostile.SlowClosed() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(hostile.SlowClosed(), 0);
  EXPECT_LT(hostile.LongestSlowSeconds(), 20.0);

  const auto t0 = std::chrono::steady_clock::now();
  child_->Send("quit");
  EXPECT_EQ(child_->Wait(kWait), 0) << child_->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  child_.reset();
  hostile.Stop();
}

// One answer read from a connection that stays open: head, then as many body bytes as
// its Content-Length says. The status, or -1; *head gets the head.
int ReadOneAnswer(int fd, std::string* head) {
  std::string in;
  char buf[4096];
  size_t end = std::string::npos;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    in.append(buf, static_cast<size_t>(n));
  }
  *head = in.substr(0, end);
  std::smatch m;
  if (!std::regex_search(*head, m, std::regex(R"(Content-Length: (\d+))"))) return -1;
  size_t body = in.size() - end - 4;
  while (body < std::stoul(m[1])) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, std::stoul(m[1]) - body), 0);
    if (n <= 0) return -1;
    body += static_cast<size_t>(n);
  }
  return std::stoi(head->substr(9, 3));
}

TEST_F(ServeTest, ConnectionsAreKeptAliveAndManyAtOnceAreAllAnswered) {
  Login();
  // Three requests on one connection; the last one asks to close it.
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  for (const char* connection : {"", "", "Connection: close\r\n"}) {
    const std::string req = "GET /css.css HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nCookie: " +
                            cookie_ + "\r\nSec-Fetch-Dest: style\r\n" + connection + "\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string head;
    ASSERT_EQ(ReadOneAnswer(fd, &head), 200) << head;
    EXPECT_NE(head.find(*connection ? "Connection: close" : "Connection: keep-alive"), std::string::npos) << head;
  }
  char b;
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);  // closed after the answer
  ::close(fd);

  // More connections at once than the workers and the old queue: each waits its turn.
  constexpr int kClients = 200;
  std::vector<int> status(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      double ms = 0;
      status[static_cast<size_t>(i)] = KeyedGet(port_, cookie_, i % 2 ? "/css.css" : "/title1.gif", &ms);
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), kClients);
}

TEST_F(ServeTest, CtrlCDisconnectsAndEnds) {
  child_->Signal(SIGINT);
  EXPECT_EQ(child_->Wait(kWait), 0) << child_->Output();
  EXPECT_GE(child_->WaitForLine("^status: " + Quote(Text(configtool::MsgConnected)), 1000), 0);
  child_.reset();
}

TEST_F(ServeTest, BannerFirstAddressOnceThenStatusLinesAndAStripInTheBrowser) {
  const auto lines = child_->Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], configtool::WindowTitle());
  int addresses = 0;
  for (const auto& l : lines) addresses += l.find("?key=") != std::string::npos;
  EXPECT_EQ(addresses, 1) << child_->Output();
  const int address = child_->WaitForLine("\\?key=", 1000);
  const int firstStatus = child_->WaitForLine("^status", 1000);
  EXPECT_LT(address, firstStatus);

  // The status text, for the strip the pages show at their bottom.
  Login();
  auto c = Client();
  auto status = c.Get("/kp-status", httplib::Headers{{"Cookie", cookie_}, {"Sec-Fetch-Mode", "cors"}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_NE(status->body.find("\"alert\":false"), std::string::npos) << status->body;
  auto noCookie = c.Get("/kp-status", httplib::Headers{{"Sec-Fetch-Mode", "cors"}});
  ASSERT_TRUE(noCookie);
  EXPECT_EQ(noCookie->status, 403);
  ASSERT_TRUE(c.Get("/", Nav("document")));
  auto welcome = c.Get("/welcome.htm", Nav());
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->status, 200);
  EXPECT_NE(welcome->body.find("kp-status"), std::string::npos);
  auto home = c.Get("/homepage.html", Nav("document"));
  ASSERT_TRUE(home);
  EXPECT_EQ(home->body.find("kp-status"), std::string::npos);  // a frame set has no body

  const size_t before = child_->Lines().size();
  child_->Send("quit");
  EXPECT_EQ(child_->Wait(kWait), 0);
  EXPECT_GE(child_->WaitForLine("^cfgpanel ended; the printer has left web-panel mode\\.$", 1000, before), 0)
      << child_->Output();
  child_.reset();
}

// A serial printer that takes no bytes: Connect fails within one write time-out, and while
// it is still trying a second Ctrl+C ends the program at once.
TEST(Serve, StalledSerialPrinterAndASecondCtrlC) {
  constexpr int kWait = 60000;
  const auto folder = std::filesystem::temp_directory_path() / ("cfgpanel-stall-" + std::to_string(::getpid()));
  const auto run = [&](const std::string& scale) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        KP_CFGPANEL, "--serve", "--virtual-printer", "--fault", "stall", "--interface", "com", "--port", "1",
        "--time-scale", scale, "--folder", folder.string(), "--lang", "zh"});
  };
  // At 20 times the clock's pace the 10 s time-out is half a second.
  auto child = run("20");
  ASSERT_GE(child->WaitForLine("status.*: " + Quote(Text(configtool::MsgConnectFailed)), kWait), 0) << child->Output();
  child->Send("quit");
  EXPECT_EQ(child->Wait(kWait), 0) << child->Output();

  // At the real pace Connect would take its 10 s; two Ctrl+C end it long before.
  child = run("1");
  ASSERT_GE(child->WaitForLine("status: " + Quote(Text(configtool::MsgConnecting)), kWait), 0) << child->Output();
  const auto t0 = std::chrono::steady_clock::now();
  child->Signal(SIGINT);
  ASSERT_GE(child->WaitForLine("Ctrl\\+C again", kWait), 0) << child->Output();
  child->Signal(SIGINT);
  EXPECT_EQ(child->Wait(5000), 130) << child->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// A runtime folder that does not exist is no second copy: the tool says what is wrong.
TEST(Serve, ALockThatCannotBeMadeIsNamedNotTakenForASecondCopy) {
  const auto home = std::filesystem::temp_directory_path() / ("cfgpanel-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const std::string missing = (home / "no-such-folder").string();
  ChildProcess tool({"/usr/bin/env", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                     "XDG_DATA_HOME=" + (home / "data").string(), "XDG_RUNTIME_DIR=" + missing, KP_CFGPANEL,
                     "--serve", "--no-connect"});
  EXPECT_EQ(tool.Wait(20000), 1) << tool.Output();
  EXPECT_GE(tool.WaitForLine("cannot make the lock file " + missing + "/.*No such file or directory", 5000), 0)
      << tool.Output();
  EXPECT_EQ(tool.Output().find("One Program is running"), std::string::npos) << tool.Output();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

TEST(Serve, HelpAndBadOptions) {
  ChildProcess help({KP_CFGPANEL, "--help"});
  EXPECT_EQ(help.Wait(20000), 0);
  EXPECT_GE(help.WaitForLine("--virtual-printer", 5000), 0);
  EXPECT_GE(help.WaitForLine("Examples:", 5000), 0);
  ChildProcess bad({KP_CFGPANEL, "--serve", "--baud", "12345"});
  EXPECT_EQ(bad.Wait(20000), 2);
  // A --folder the tool cannot keep its files in is refused, nothing is written elsewhere.
  const auto file = std::filesystem::temp_directory_path() / ("cfgpanel-not-a-folder-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  ChildProcess badFolder({KP_CFGPANEL, "--serve", "--virtual-printer", "--folder", file.string()});
  EXPECT_EQ(badFolder.Wait(20000), 1);
  EXPECT_GE(badFolder.WaitForLine("--folder .*: it is not a folder$", 5000), 0) << badFolder.Output();
  std::filesystem::remove(file);
  // Without --serve the tool opens its window; without a display it says so and points to
  // --serve (the sanitizer builds have no window at all: a usage error).
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
  ChildProcess noDisplay({KP_CFGPANEL, "--virtual-printer"});
  EXPECT_GE(noDisplay.Wait(20000), 1);
  EXPECT_GE(noDisplay.WaitForLine("--serve", 5000), 0) << noDisplay.Output();
}

}  // namespace
}  // namespace bridge_test
