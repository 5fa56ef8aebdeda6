// Test doubles for the page bridge: a port that plays the printer's web panel (pages by
// name, restart markers, failures) and records what crosses it, and a window that
// re-enters the navigation handler from Navigate as the browser control does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "configtool/headless_view.h"
#include "configtool/page_bridge.h"
#include "configtool/panel_state.h"
#include "configtool/sys_info.h"
#include "platform/sim/sim_world.h"
#include "platform/world.h"
#include "transport/tool/iface.h"
#include "wait.h"

namespace bridge_test {

// The printer behind a fake port: answers every request frame with the page of its name.
class FakePanelPort : public tool::CIface {
 public:
  // The kind is just passed to the base class; the fake behaves the same for each kind.
  explicit FakePanelPort(uint8_t kind = tool::kKindUsb) : tool::CIface(kind) {}

  struct Page {
    std::string body;
    bool marker = false;  // the answer announces a restart
  };

  // ---- programming the printer ----
  void SetPage(const std::string& path, std::string body, bool marker = false) {
    std::lock_guard<std::mutex> lock(mu);
    // Replaces an earlier page of the same path. The path must equal the one in the request line
    // character for character, query included.
    pages[path] = Page{std::move(body), marker};
  }
  // Counts only writes made in panel mode. Download writes are made to fail through
  // failDownloadWriteAt.
  void FailNextExchanges(int n) {
    std::lock_guard<std::mutex> lock(mu);
    failExchanges = n;
  }
  // Results of the next EnterPanelMode calls (then `enterOk`).
  void QueueEnterResults(std::vector<bool> results) {
    std::lock_guard<std::mutex> lock(mu);
    // Added behind results that are still waiting, so two calls in a row run one after the other.
    for (bool r : results) enterResults.push_back(r);
  }

  // Holds the next LeavePanelMode (the restart wait's first step) until Release.
  void Hold() {
    // Uses its own mutex and not mu, so a LeavePanelMode that is being held does not block the
    // other methods of the port.
    std::lock_guard<std::mutex> gate(gateMu);
    held = true;
  }
  void Release() {
    {
      // The inner block frees gateMu before the notify, so the woken thread can take it at once.
      std::lock_guard<std::mutex> gate(gateMu);
      held = false;
    }
    gateCv.notify_all();
  }

  // ---- what crossed ----
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu);
    return requests;
  }
  std::vector<std::string> RequestLines() {
    std::vector<std::string> out;
    // Requests takes mu and returns a copy. mu is not recursive, so a caller must not hold it
    // here.
    for (const auto& r : Requests()) out.push_back(r.substr(0, r.find("\r\n")));
    return out;
  }
  size_t Count(const std::string& requestLine) {
    size_t n = 0;
    // Adds 1 for each line that is equal as a whole, including the method and the protocol
    // version.
    for (const auto& l : RequestLines()) n += l == requestLine;
    return n;
  }
  std::vector<uint8_t> DownloadBytes() {
    std::lock_guard<std::mutex> lock(mu);
    return download;
  }
  std::vector<size_t> DownloadWrites() {
    std::lock_guard<std::mutex> lock(mu);
    // One length for each accepted write outside panel mode, which shows how the data was cut into
    // pieces; DownloadBytes has the same data joined.
    return downloadWrites;
  }
  std::vector<int> Leaves() {
    std::lock_guard<std::mutex> lock(mu);
    return leaves;
  }
  int Calls(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    // Indexing creates a zero entry for a name not seen yet, so an uncalled method gives 0. It can
    // change the map and needs the lock for that reason too.
    return calls[what];
  }

  // ---- CIface ----
  bool EnterPanelMode() override {
    std::lock_guard<std::mutex> lock(mu);
    ++calls["enter"];
    // Queued results are used up first; once they are gone, enterOk decides.
    bool ok = enterOk;
    if (!enterResults.empty()) {
      ok = enterResults.front();
      enterResults.pop_front();
    }
    // The port counts as open even when panel mode is refused, so writes after a failed entry are
    // taken as download data.
    open = true;
    panel = ok;
    return ok;
  }
  bool LeavePanelMode(uint8_t how) override {
    {
      std::unique_lock<std::mutex> gate(gateMu);
      // Waits before taking mu, so the test can go on calling the fake while a worker is held
      // here. The predicate covers a Release that came first as well as spurious wake-ups.
      gateCv.wait(gate, [&] { return !held; });
    }
    std::lock_guard<std::mutex> lock(mu);
    // Recorded behind the gate, so a call that is still held does not appear in Leaves yet.
    leaves.push_back(how);
    const bool wasOpen = open;
    panel = false;
    // The value 3 leaves panel mode but keeps the port open, so the writes that follow go to the
    // download. With another value they fail until the port is opened again. The result tells
    // whether the port was open before.
    if (how != 3) open = false;
    return wasOpen;
  }
  bool Open() override {
    std::lock_guard<std::mutex> lock(mu);
    ++calls["open"];
    // Opening does not turn panel mode on. After a Close, writes count as download data until
    // EnterPanelMode succeeds.
    open = openOk;
    return open;
  }
  bool Close() override {
    // Succeeds on a closed port as well. Shutdown has the same effect but its own counter, so a
    // test can tell which of the two was called.
    std::lock_guard<std::mutex> lock(mu);
    ++calls["close"];
    open = false;
    panel = false;
    return true;
  }
  bool Shutdown() override {
    std::lock_guard<std::mutex> lock(mu);
    ++calls["shutdown"];
    open = false;
    panel = false;
    return true;
  }
  // The meaning depends on the state: a closed port fails, outside panel mode the bytes are
  // collected as download data, and in panel mode the buffer must be one whole request frame,
  // whose answer then waits for ReadBlock.
  bool Write(const uint8_t* buffer, int length) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!open) return false;
    if (!panel) {
      // The index is the number of writes accepted so far. A failed write is not recorded, so a
      // retry meets the same index and fails again until the test changes the setting.
      if (failDownloadWriteAt >= 0 && static_cast<int>(downloadWrites.size()) == failDownloadWriteAt) return false;
      downloadWrites.push_back(static_cast<size_t>(length));
      download.insert(download.end(), buffer, buffer + length);
      return true;
    }
    if (failExchanges > 0) {
      --failExchanges;
      // Drops an answer not yet read, so a ReadBlock after the failed write fails too and does not
      // return the page of an earlier request.
      answer.reset();
      return false;
    }
    // A request frame: head of 12 bytes, the text, ESC backslash.
    EXPECT_GE(length, 14);
    EXPECT_EQ(buffer[9], 0x7A);
    // The length stands in two bytes, high byte first: 01 2C is 300, so the whole frame has to be
    // 314 bytes long.
    const size_t textLength = static_cast<size_t>(buffer[10]) << 8 | buffer[11];
    EXPECT_EQ(textLength + 14, static_cast<size_t>(length));
    EXPECT_EQ(buffer[length - 2], 0x1B);
    EXPECT_EQ(buffer[length - 1], 0x5C);
    std::string text(reinterpret_cast<const char*>(buffer + 12), textLength);
    requests.push_back(text);
    const std::string line = text.substr(0, text.find("\r\n"));
    // The path lies between the first and the last blank. In "GET /toc.htm HTTP/1.1" these are at
    // 3 and 12, which leaves the 8 characters of /toc.htm.
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    const std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto it = pages.find(path);
    // An unknown path gets a small page that names it, so a test programs just the pages whose
    // content or marker matters to it.
    answer = it != pages.end() ? it->second : Page{"<html><body>page " + path + "</body></html>", false};
    return true;
  }
  bool ReadBlock(uint8_t* buffer, int* length) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!answer) return false;
    const Page page = *answer;
    // An answer can be read once. It is cleared before the size check, so a buffer that is too
    // small loses the page.
    answer.reset();
    // The length goes in as the room in the buffer and comes out as the size of the page.
    if (static_cast<int>(page.body.size()) > *length) return false;
    std::memcpy(buffer, page.body.data(), page.body.size());
    *length = static_cast<int>(page.body.size());
    // Set on each successful read, so a page without a marker clears the mark left by the one
    // before.
    markerSeen = page.marker ? 1 : 0;
    return true;
  }

  // Guards held alone. No method holds gateMu and mu at the same time, so the two cannot deadlock
  // against each other.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool held = false;
  // Guards the state below it, which is touched by the test as well as by the restart and download
  // threads.
  std::mutex mu;
  std::map<std::string, Page> pages;
  std::optional<Page> answer;
  std::vector<std::string> requests;
  std::vector<uint8_t> download;
  std::vector<size_t> downloadWrites;
  std::vector<int> leaves;
  std::map<std::string, int> calls;
  std::deque<bool> enterResults;
  bool enterOk = true;
  bool openOk = true;
  // Starts open and in panel mode, so a test can request pages without connecting first.
  bool open = true;
  bool panel = true;
  int failExchanges = 0;
  // Negative means that no download write is made to fail.
  int failDownloadWriteAt = -1;
};

// The main window as the bridge sees it. Navigate re-enters the handler at once, as the
// browser control raises its event inside Navigate.
class FakeWindow : public configtool::IBridgeWindow {
 public:
  struct Navigation {
    std::string localPath;
    // True when the call came with an event to imitate.
    bool framed = false;
    // What the handler decided. It stays false when the handler was not entered at all.
    bool allowed = false;
  };

  void NavigateBrowser(const std::string& localPath, const configtool::NavigationEvent* like) override {
    Navigation n{localPath, like != nullptr, false};
    if (bridge != nullptr && reenter) {
      configtool::NavigationEvent event;
      // Just the part after the last slash is used, so a file in the page folder comes back as a
      // request for the page of that name. Without a slash rfind gives npos, and npos + 1 is 0,
      // which takes the whole text.
      event.url = "http://127.0.0.1:1/" + localPath.substr(localPath.rfind('/') + 1);
      if (like != nullptr) event.postData = like->postData;
      // OnBeforeNavigate returns true to cancel, hence the negation. mu is not held here because
      // the handler may call back into this window.
      n.allowed = !bridge->OnBeforeNavigate(event);
    }
    // Recorded after the handler has returned, so a navigation started from inside it comes
    // earlier in the list than the one that caused it.
    std::lock_guard<std::mutex> lock(mu);
    navigations.push_back(n);
  }
  void DisconnectAction() override {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++disconnects;
    }
    // Called after mu is free, so the callback may use Disconnects or Navigations without blocking
    // itself.
    if (onDisconnect) onDisconnect();
  }
  void EnableConnectButton() override {
    std::lock_guard<std::mutex> lock(mu);
    connectEnabled = true;
  }
  void BrowserClientSize(int* width, int* height) override {
    *width = browserWidth;
    *height = browserHeight;
  }
  std::optional<std::string> SaveAsDialog(const configtool::SaveAsRequest& request) override {
    std::lock_guard<std::mutex> lock(mu);
    saveAsRequests.push_back(request);
    // Without a value set by the test this is nullopt, so no file name is chosen.
    return saveAsAnswer;
  }
  configtool::AnswerButton AskOkCancel(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu);
    questions.push_back(text);
    return answer;
  }
  // Declines and records nothing.
  bool OfferDownload(const std::string&, const std::string&) override { return false; }
  std::optional<std::string> UploadedFile(const std::string& fileName) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = uploads.find(fileName);
    // The name must equal a key of uploads exactly.
    if (it == uploads.end()) return std::nullopt;
    return it->second;
  }
  // Separate from mu. Being recursive, it lets a thread that already holds it come back in through
  // the nested OnBeforeNavigate.
  std::recursive_mutex& WindowLock() override { return windowLock; }

  std::vector<Navigation> Navigations() {
    std::lock_guard<std::mutex> lock(mu);
    return navigations;
  }
  int Disconnects() {
    std::lock_guard<std::mutex> lock(mu);
    return disconnects;
  }

  configtool::CPageBridge* bridge = nullptr;
  // Set to false to have navigations recorded without entering the handler.
  bool reenter = true;
  std::function<void()> onDisconnect;
  std::mutex mu;
  std::recursive_mutex windowLock;
  std::vector<Navigation> navigations;
  int disconnects = 0;
  bool connectEnabled = false;
  int browserWidth = 1000, browserHeight = 550;
  std::vector<configtool::SaveAsRequest> saveAsRequests;
  std::optional<std::string> saveAsAnswer;
  std::vector<std::string> questions;
  configtool::AnswerButton answer = configtool::AnswerButton::Ok;
  std::map<std::string, std::string> uploads;
};

// A simulated world (scaled clock, nothing wired), a data folder with its page folder, and
// a page bridge on a fake port.
class BridgeFixture : public ::testing::Test {
 protected:
  // The longest protocol wait here is the 17 s countdown; at this scale it takes ~85 ms.
  static constexpr double kScale = 200.0;

  BridgeFixture() : world_(MakeWorld()) {
    // Asks the simulated world for its folder, so world_ must be in place before this body runs.
    folder_ = std::filesystem::path(plat::world().folders().ProgramFolder()) / "data";
    std::filesystem::create_directories(folder_ / "p1");
    settings.programFolder = folder_.string();
    settings.settingsPath = (folder_ / "sysinfo.inf").string();
    // The panel state keeps bare pointers to view, settings and port. They are declared before it
    // and therefore outlive it.
    ps.owner = &view;
    ps.settings = &settings;
    ps.ResetPanelState();
    ps.port.store(&port);
    // Closes the circle between window and bridge. The bridge is built last, from the window, so
    // the pointer back can be set only here.
    window.bridge = &bridge;
  }
  ~BridgeFixture() override {
    // Must come first: a restart thread held in LeavePanelMode would not get to look at its stop
    // flag, and the Join below would wait forever.
    port.Release();
    ps.stopRestartWait.store(1);
    ps.stopDownload.store(1);
    // Both stop flags are set before the first Join. The threads have to end here, while the port,
    // window and bridge they use still exist.
    ps.restartThread.Join();
    ps.downloadThread.Join();
  }

  // Static because it is called from the initializer list, before the fixture's own members exist.
  static std::unique_ptr<plat::World> MakeWorld() {
    plat::sim::SimOptions o;
    o.timeScale = kScale;
    return std::make_unique<plat::sim::SimWorld>(o);
  }

  // One navigation of the browser to `name` ("/toc.htm"); true when it was allowed.
  bool Go(const std::string& name, std::optional<std::string> post = std::nullopt) {
    configtool::NavigationEvent event;
    // The name is appended directly to the port, so it has to begin with a slash.
    event.url = "http://127.0.0.1:1" + name;
    if (post) event.postData = std::vector<uint8_t>(post->begin(), post->end());
    // A true result from the handler means cancel, so it is negated to mean allowed.
    return !bridge.OnBeforeNavigate(event);
  }
  // The state right after the window opened and connected: welcome page and home page
  // passed, frame phase running.
  void Connected() {
    // The order matters, as each navigation moves the bridge one step on. A failed ASSERT returns
    // from this helper only; the calling test keeps running.
    ASSERT_TRUE(Go("/welcome_local.htm"));
    ASSERT_TRUE(Go("/homepage.html"));
  }
  void LoadFrames(int n = 5) {
    // The order in which the frames are requested. n may be at most 5, the number of names here; a
    // smaller n stops in the middle of loading.
    static const char* const kFrames[] = {"/logo.htm", "/banner.htm", "/toc.htm", "/welcome.htm", "/tgnet.htm"};
    for (int i = 0; i < n; ++i) ASSERT_TRUE(Go(kFrames[i])) << kFrames[i];
  }
  std::string File(const std::string& name) {
    // A missing file also gives "", so use Exists where that difference matters.
    std::ifstream in(folder_ / "p1" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(folder_ / "p1" / name); }
  void WriteFile(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the bridge can look for it.
    std::ofstream(folder_ / "p1" / name, std::ios::binary) << content;
  }
  bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
    return kp_test::WaitUntil(pred, std::chrono::milliseconds(ms));
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    // Keeps the texts in order and drops the alert flag.
    for (const auto& [text, alert] : view.StatusHistory()) out.push_back(text);
    return out;
  }

  // Declared first and so destroyed last: the simulated world has to outlast everything below that
  // runs on it.
  plat::ScopedWorld world_;
  std::filesystem::path folder_;
  configtool::CHeadlessView view;
  configtool::CSysInfo settings;
  FakePanelPort port;
  FakeWindow window;
  configtool::CPanelState ps;
  configtool::CPageBridge bridge{ps, window};
};

}  // namespace bridge_test
