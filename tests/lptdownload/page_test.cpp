// The download page and the updater's window logic against the virtual printer's
// register model (and a register peer of the test's for stalls): the start checks, the
// worker's result codes, the stall rule and a new download after it, the close guard.
// Ticks are driven by the test, not by a timer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "fake_view.h"
#include "lptdownload/fwupdate_dlg.h"
#include "platform/sim/sim_world.h"
#include "vprinter/sim_setup.h"
#include "vprinter/vp_fixture.h"
#include "wait.h"

namespace lpt {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testing::FakeView;

// A printer of the test's: ready unless told otherwise; after `stallAt` bytes it stays
// busy (a pulled cable), and says so once the host has looked at the busy status.
class StallingPeer : public plat::sim::SimRegisterPeer {
 public:
  explicit StallingPeer(uint64_t stallAt) : stallAt_(stallAt) {}
  uint8_t ReadStatus() override {
    std::lock_guard<std::mutex> g(mu_);
    if (received_.size() < stallAt_) return 0x98;
    seenBusy_ = true;
    cv_.notify_all();
    return 0x78;  // every line floating: no cable
  }
  uint8_t ReadControl() override { return control_; }
  uint8_t ReadData() override { return data_; }
  void WriteData(uint8_t v) override { data_ = v; }
  void WriteControl(uint8_t v) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!(control_ & 1) && (v & 1)) received_.push_back(data_);
    control_ = v;
  }
  void AwaitHostSeesBusy() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return seenBusy_; });
  }
  void Reconnect(uint64_t stallAt) {
    std::lock_guard<std::mutex> g(mu_);
    received_.clear();
    stallAt_ = stallAt;
    seenBusy_ = false;
  }
  size_t Received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t stallAt_;
  bool seenBusy_ = false;
  Bytes received_;
  std::atomic<uint8_t> control_{0x04}, data_{0};
};

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("lpt_page_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    fs::path p = folder_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

  // Lets the worker finish, then ticks until the window has shown the result. Ticks do
  // not wait for real time, so the worker gets to its end first (the stall rule has a
  // test of its own).
  static void TickToEnd(CFwUpdateDlg& dlg, FakeView& view) {
    ASSERT_TRUE(kp_test::WaitUntil(
        [&] { return dlg.page().DownloadResult.load() != kResultRunning; }, std::chrono::minutes(2)));
    while (view.timerRunning) dlg.OnTimer();
  }

  fs::path folder_;
};

// With the virtual printer in download mode.
class VirtualPrinterPage : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    world_ = std::make_unique<plat::ScopedWorld>(vprinter::MakeSimWorldWithPrinter(&printer_, {.timeScale = 20.0}));
    printer_->EnterLptDownloadMode();
  }
  void TearDown() override {
    world_.reset();
    PageTest::TearDown();
  }
  std::shared_ptr<vprinter::VirtualPrinter> printer_;
  std::unique_ptr<plat::ScopedWorld> world_;
};

TEST_F(VirtualPrinterPage, ChooseConfirmAndTheBarRunsToSuccess) {
  FakeView view;
  CLptDownload engine;
  CFwUpdateDlg dlg(view, engine);
  dlg.OnInitDialog();
  EXPECT_EQ(view.ports, std::vector<std::string>{"并口"});
  EXPECT_EQ(view.portSelected, 0);
  EXPECT_EQ(view.warnings[2], "才能按“下一步”进行版本更新");
  EXPECT_EQ(view.aboutMenu, "&About FwUpdate...");

  Bytes image = vprinter::testing::SRecordImage("V5.00", 300);
  view.chosenFile = WriteFile("new.mot", image);
  dlg.OnBrowse();
  EXPECT_EQ(view.dialogInitial, "*.mot");
  EXPECT_EQ(view.pathBox, *view.chosenFile);
  dlg.OnStart();
  ASSERT_EQ(view.questions.size(), 1u);
  EXPECT_EQ(view.questions[0], "确定要进行版本升级？确保打印机与主机的缆线已接好，并且打印机已进入下载模式！");
  ASSERT_TRUE(view.timerRunning);
  EXPECT_EQ(view.timerMs, 100u);
  EXPECT_EQ(view.prefix, "当前进度：");
  EXPECT_FALSE(view.buttonsEnabled);
  EXPECT_FALSE(dlg.OnCloseRequest());
  EXPECT_EQ(view.LastMessage(), "正在下载打印机版本，请稍后再关闭！");
  dlg.OnStart();  // a second start while running changes nothing
  EXPECT_EQ(view.questions.size(), 1u);

  TickToEnd(dlg, view);
  ASSERT_FALSE(view.messages.empty());
  EXPECT_EQ(view.messages.back().text, "打印机版本更新成功！");
  EXPECT_EQ(view.messages.back().caption, "OK");
  EXPECT_TRUE(view.buttonsEnabled);
  EXPECT_EQ(view.pos, 0);
  // The last tick showed 100 %, then the bar went back to 0.
  ASSERT_GE(view.positions.size(), 2u);
  EXPECT_EQ(view.positions[view.positions.size() - 2], 100);
  EXPECT_FALSE(engine.driverReady);
  EXPECT_FALSE(dlg.page().WorkerRunning());
  EXPECT_EQ(printer_->LastFirmwareImage(), image);
  EXPECT_TRUE(dlg.OnCloseRequest());
}

TEST_F(VirtualPrinterPage, StartChecksAndTheirMessages) {
  FakeView view;
  CLptDownload engine;
  CFwUpdateDlg dlg(view, engine);
  dlg.OnInitDialog();
  dlg.OnStart();
  EXPECT_EQ(view.LastMessage(), "请选择打印机版本文件！");
  EXPECT_EQ(view.messages.back().caption, "FwUpdate");
  EXPECT_TRUE(view.questions.empty());

  view.pathBox = WriteFile("typed.mot", {1, 2, 3});  // typed, not browsed
  view.answerYes = false;
  dlg.OnStart();
  EXPECT_EQ(view.questions.size(), 1u);
  EXPECT_FALSE(view.timerRunning);
  EXPECT_EQ(dlg.page().imagePath, view.pathBox);

  // A printer that left its download mode fails the probe; the port is given back.
  printer_->Restart();
  view.answerYes = true;
  dlg.OnStart();
  EXPECT_EQ(view.LastMessage(), "打印机与主机的缆线没连接好，或者打印机没有进入下载模式！");
  EXPECT_FALSE(engine.driverReady);
  EXPECT_FALSE(view.timerRunning);

  dlg.OnReset();
  EXPECT_EQ(view.pathBox, "");
  EXPECT_EQ(view.pos, 0);
}

TEST_F(PageTest, NoPortGivesThePortMessageWithTheReason) {
  FakeView view;
  CLptDownload engine([] {
    return plat::MakeRawParallelPortIo([](std::unique_ptr<plat::RawParallel>*, plat::PortIoProblem* why) {
      why->device = "/dev/parport0";
      why->group = "lp";
      return plat::Err::AccessDenied;
    });
  });
  CFwUpdateDlg dlg(view, engine);
  view.pathBox = WriteFile("a.mot", {1});
  dlg.OnStart();
  ASSERT_FALSE(view.messages.empty());
  EXPECT_EQ(view.LastMessage().rfind("当前端口无效！\n", 0), 0u) << view.LastMessage();
  EXPECT_NE(view.LastMessage().find("“lp”组"), std::string::npos);
  EXPECT_FALSE(view.timerRunning);

  CLptDownload none([] { return std::unique_ptr<plat::PortIo>(); });
  CFwUpdateDlg dlg2(view, none);
  dlg2.OnStart();
  EXPECT_EQ(view.LastMessage().rfind("当前端口无效！", 0), 0u);
}

TEST_F(VirtualPrinterPage, ResultCodesOfTheWorker) {
  fs::create_directories(folder_ / "dir.mot");
  std::string big = (folder_ / "big.mot").string();
  { std::ofstream(big, std::ios::binary).put('x'); }
  fs::resize_file(big, kMaxImageBytes);  // sparse: costs no disk
  struct Case {
    std::string path;
    int result;
    const char* text;
  };
  const Case cases[] = {
      {(folder_ / "missing.mot").string(), kResultOpenFailed, "打开版本文件失败！"},
      {(folder_ / "dir.mot").string(), kResultOpenFailed, "打开版本文件失败！"},
      {"/dev/zero", kResultOpenFailed, "打开版本文件失败！"},
      {big, kResultNoMemory, "其他错误发生！"},
      {WriteFile("empty.mot", {}), kResultSuccess, "打印机版本更新成功！"},
  };
  for (const Case& c : cases) {
    FakeView view;
    CLptDownload engine;
    CFwUpdateDlg dlg(view, engine);
    view.pathBox = c.path;
    dlg.OnStart();
    ASSERT_TRUE(view.timerRunning) << c.path << " " << view.LastMessage();
    TickToEnd(dlg, view);
    EXPECT_EQ(view.LastMessage(), c.text) << c.path;
    EXPECT_EQ(view.messages.back().caption, c.result == kResultSuccess ? "OK" : "ERROR");
    EXPECT_EQ(view.messages.back().icon, c.result == kResultSuccess ? MsgIcon::None : MsgIcon::Error);
    EXPECT_EQ(dlg.page().DownloadResult.load(), 0);
    EXPECT_FALSE(engine.driverReady) << c.path;
  }
  EXPECT_EQ(printer_->GetCounters().bytesFromHost, 0u);
  EXPECT_STREQ(ResultMessageFor(-2).text, "读取版本文件失败！");
  EXPECT_STREQ(ResultMessageFor(-7).text, "其他错误发生！");
}

TEST_F(PageTest, StallRuleEndsTheDownloadAndANewOneStartsFromZero) {
  plat::sim::SimOptions opts;
  opts.timeScale = 20.0;
  auto sim = std::make_unique<plat::sim::SimWorld>(opts);
  auto peer = std::make_shared<StallingPeer>(500);
  sim->AttachRawParallel(1, peer);
  plat::ScopedWorld world(std::move(sim));

  FakeView view;
  CLptDownload engine;
  CFwUpdateDlg dlg(view, engine);
  view.pathBox = WriteFile("img.mot", Bytes(1000, 0x31));
  dlg.OnStart();
  ASSERT_TRUE(view.timerRunning);
  peer->AwaitHostSeesBusy();  // 500 bytes out, the worker waits
  dlg.OnTimer();              // the timer catches up with 50 %
  EXPECT_EQ(view.pos, 50);
  for (int i = 0; i < 200; ++i) dlg.OnTimer();
  EXPECT_TRUE(view.timerRunning) << "200 ticks without growth are not yet a stall";
  EXPECT_TRUE(view.messages.empty());
  dlg.OnTimer();  // the 201st
  EXPECT_FALSE(view.timerRunning);
  ASSERT_EQ(view.messages.size(), 1u);
  EXPECT_EQ(view.LastMessage(), "更新版本过程中有错误发生！");
  EXPECT_FALSE(dlg.page().WorkerRunning());  // the worker stopped waiting and ended
  EXPECT_FALSE(engine.driverReady);         // and gave the port back
  EXPECT_EQ(peer->Received(), 500u);
  EXPECT_FALSE(dlg.page().Downloading());

  // Cable back in: a new download counts its stall ticks from 0 and succeeds.
  peer->Reconnect(UINT64_MAX);
  dlg.OnStart();
  ASSERT_TRUE(view.timerRunning);
  EXPECT_EQ(dlg.page().stallTicks, 0u);
  EXPECT_EQ(dlg.page().maxProgress, 0);
  TickToEnd(dlg, view);
  EXPECT_EQ(view.LastMessage(), "打印机版本更新成功！");
  EXPECT_EQ(peer->Received(), 1000u);
}

TEST_F(PageTest, WindowGoingAwayEndsAWaitingWorker) {
  auto sim = std::make_unique<plat::sim::SimWorld>();
  auto peer = std::make_shared<StallingPeer>(10);
  sim->AttachRawParallel(1, peer);
  plat::ScopedWorld world(std::move(sim));
  FakeView view;
  CLptDownload engine;
  {
    CFwUpdateDlg dlg(view, engine);
    view.pathBox = WriteFile("img.mot", Bytes(100, 0x31));
    dlg.OnStart();
    peer->AwaitHostSeesBusy();
  }  // the window goes while its worker waits for the printer
  EXPECT_FALSE(engine.driverReady);
}

TEST(FileFilter, SplitsTheDialogsFilter) {
  auto f = ParseFileFilter(kImageFilter);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].label, "Edition Files (*.mot)");
  EXPECT_EQ(f[0].patterns, "*.mot");
  EXPECT_EQ(f[1].patterns, "*.data");
  EXPECT_EQ(f[2].patterns, "*.*");
  EXPECT_TRUE(ParseFileFilter("").empty());
  EXPECT_EQ(ParseFileFilter("A|*.a").size(), 1u);
}

}  // namespace
}  // namespace lpt
