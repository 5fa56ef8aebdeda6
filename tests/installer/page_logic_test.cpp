// The installer window's page logic without a toolkit, on a view that records every
// control: what each page shows (with and without a detected USB printer), the port
// preselection, reset per page, the guards while a worker runs, the worker's boxes
// carried to the window's thread, and the bad inputs (no printing system, an empty
// catalogue, a model without a manual, a failing installation).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "fake_ipp_server.h"
#include "installer/prninstall_dlg.h"
#include "installer_fixture.h"
#include "platform/linux/linux_world.h"
#include "vprinter/sim_setup.h"
#include "vprinter/vp_fixture.h"

namespace {

using namespace installer;
namespace fs = std::filesystem;

// Drives CPrnInstallDlg by calling its handlers as a toolkit would, then checks the state it
// leaves in a fake view. Control holds the state of one control; the dialog writes to it, and a
// test changes selections, radios and texts there in place of a user. A worker thread does the
// installation and signals through WakeForWorker, while its boxes and its result reach the view
// when the test's own thread runs OnInstallTimer. The fixture needs a world in place before the
// dialog opens, and takes the dialog down before that world.
struct Control {
  bool visible = true;  // as a dialog's controls start
  bool enabled = true;
  std::string text;
  std::vector<std::string> entries;
  int selection = -1;
  int radio = -1;
};

// Stands in for both the download view and the install view. Controls come into being in the map
// at their first use, with the defaults of Control. The wake counter is atomic because the worker
// raises it from its own thread; the other members have no lock and belong to the test's thread.
class FakeView final : public IPrnInstallView {
 public:
  std::map<int, Control> c;
  std::vector<std::string> messages;  // "caption|text"
  int faces = -1;
  bool installTimer = false, downloadTimer = false, ended = false;
  int repaints = 0, progressPos = -1;
  std::atomic<int> wakes{0};
  // Left empty, it makes AskPassword return false, which is how a test cancels the question.
  std::function<bool(const std::string&, std::string*)> password;
  std::function<void(const std::string&)> onMessage;  // runs inside the box (modal)

  std::set<int> Visible() const {
    std::set<int> s;
    // Controls that belong to no page are left out, so the result can be compared directly with
    // PageControls. An id that no call has touched is not in the map and does not count either.
    for (const auto& [id, ctl] : c)
      if (ctl.visible && AllPageControls().count(id)) s.insert(id);
    return s;
  }
  std::string Last() const { return messages.empty() ? "" : messages.back(); }

  // IDownloadView
  std::string ImagePathText() override { return c[ctl::kImagePath].text; }
  void SetImagePathText(const std::string& t) override { c[ctl::kImagePath].text = t; }
  void SetProgressRange(int, int) override {}
  void SetProgressPos(int pos) override { progressPos = pos; }
  void SetProgressPrefix(const std::string&) override {}
  // The download part's start and cancel buttons are the window's Next and Reset, so one pair of
  // flags shows the guards of both kinds of work.
  void EnableStartAndCancel(bool e) override { c[ctl::kNext].enabled = c[ctl::kReset].enabled = e; }
  void StartTimer(uint32_t) override { downloadTimer = true; }
  void StopTimer() override { downloadTimer = false; }
  void Message(const std::string& text, const std::string& caption, lpt::MsgIcon) override {
    // Recorded before the callback runs, so boxes raised from inside the callback come later in
    // the list.
    messages.push_back(caption + "|" + text);
    if (onMessage) onMessage(text);
  }
  bool AskYesNo(const std::string& text, const std::string&) override {
    // The answer is always yes; a test sees from the recorded text whether it was asked.
    questions.push_back(text);
    return true;
  }
  std::vector<std::string> questions;
  std::optional<std::string> ChooseOpenFile(const std::string&, const std::string&) override { return chosen; }
  // Empty unless a test sets it, which reads as a cancelled file dialog.
  std::optional<std::string> chosen;
  // IPrnInstallView
  void ShowControl(int id, bool show) override { c[id].visible = show; }
  void SetControlText(int id, const std::string& t) override { c[id].text = t; }
  void SetPageFaces(int current) override { faces = current; }
  void SetEntries(int id, const std::vector<std::string>& e) override {
    c[id].entries = e;
    // New entries drop the old selection, so the dialog has to select again after each refill or
    // Selection gives -1.
    c[id].selection = -1;
  }
  void SetSelection(int id, int i) override { c[id].selection = i; }
  int Selection(int id) override { return c[id].selection; }
  void SetRadio(int id, int v) override { c[id].radio = v; }
  int Radio(int id) override { return c[id].radio; }
  void StartInstallTimer(uint32_t ms) override {
    EXPECT_EQ(ms, 50u);
    installTimer = true;
  }
  void StopInstallTimer() override { installTimer = false; }
  void RepaintAll() override { ++repaints; }
  void EndDialog(bool ok) override { ended = ok; }
  bool AskPassword(const std::string& prompt, std::string* out) override {
    // Prompts go into the same list as the boxes, which lets a test check the order of the two.
    messages.push_back("password|" + prompt);
    return password ? password(prompt, out) : false;
  }
  void WakeForWorker() override { ++wakes; }

  std::string Selected(int id) {
    const Control& k = c[id];
    // No selection, or one past the end of a refilled list, gives an empty string instead of an
    // invalid access.
    return k.selection >= 0 && static_cast<size_t>(k.selection) < k.entries.size() ? k.entries[k.selection] : "";
  }
};

class PageLogic : public ::testing::Test {
 protected:
  void UseWorld(bool usbPrinter) {
    plat::sim::SimOptions so;
    so.timeScale = 1;  // the 500 ms device-ID limit in real time, well above scheduling noise
    std::unique_ptr<plat::sim::SimWorld> w =
        usbPrinter ? vprinter::MakeSimWorldWithPrinter(&printer_, so) : std::make_unique<plat::sim::SimWorld>(so);
    // Ownership moves into scoped_ below; this plain pointer stays valid for as long as that world
    // is in place.
    sim_ = w.get();
    dlg_.reset();
    if (printer_) printer_->Stop();  // a pending restart ends before its world goes
    // Assignment alone would build the new ScopedWorld while the old one still lives. The explicit
    // reset ends the old one first, which matters when a test calls UseWorld twice.
    scoped_.reset();
    scoped_ = std::make_unique<plat::ScopedWorld>(std::move(w));
  }
  // Needs a world in place. A test that opens a second time in the same world resets dlg_ first,
  // because make_unique would otherwise build the new dialog while the old one is still alive.
  void Open(const std::string& folder = kptest::ShippedData()) {
    dlg_ = std::make_unique<CPrnInstallDlg>(view_, folder);
    dlg_->OnInitDialog();
  }
  // The dialog goes first because its worker may still be using the world. Leaving this to the
  // members' destructors would end the world before the printer is stopped.
  void TearDown() override {
    dlg_.reset();
    if (printer_) printer_->Stop();  // a pending restart ends before its world goes
    scoped_.reset();
  }
  // Runs timer 1 until the worker's result is taken, answering its boxes on the way.
  void RunInstallToEnd() {
    // A worker that never finishes makes the test fail after 60 seconds instead of hanging the
    // run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (view_.installTimer && std::chrono::steady_clock::now() < deadline) {
      // Pumping is necessary, not just waiting: the worker blocks on its boxes until this call
      // shows and answers them.
      dlg_->OnInstallTimer();
      if (view_.installTimer) std::this_thread::yield();
    }
    ASSERT_FALSE(view_.installTimer);
  }
  plat::MemPrinterSystem& printers() { return sim_->memPrinters(); }

  FakeView view_;
  std::shared_ptr<vprinter::VirtualPrinter> printer_;
  plat::sim::SimWorld* sim_ = nullptr;
  std::unique_ptr<plat::ScopedWorld> scoped_;
  std::unique_ptr<CPrnInstallDlg> dlg_;
};

// The first set is taken by value, so the shared table that callers pass in stays unchanged.
std::set<int> Union(std::set<int> a, const std::set<int>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(PageTables, ControlsOfEachPageWithAndWithoutAUsbPrinter) {
  // Controls the install page shows in both states. The two rows differ just in the port controls,
  // 1015 and 1004, which give way to 1037 when a USB printer is found.
  const std::set<int> install = {1016, 1005, 1006, 1017, 1007, 1008, 1018, 1009, 1010, 1027, 1028};
  struct Row {
    int page;
    bool usb;
    std::set<int> shown;
  } rows[] = {
      {kInstallPage, false, Union(install, {1015, 1004})},
      {kInstallPage, true, Union(install, {1037})},
      {kManualPage, false, {1016, 1005, 1006, 1035, 1036}},
      {kManualPage, true, {1016, 1005, 1006, 1035, 1036}},
      {kUpdatePage, false, {1015, 1004, 1020, 1021, 1022, 1032, 1033, 1023, 1029, 1030, 1031, 1025, 1024}},
      {kUpdatePage, true, {1015, 1004, 1020, 1021, 1022, 1032, 1033, 1023, 1029, 1030, 1031, 1025, 1024}},
  };
  for (const Row& r : rows) EXPECT_EQ(PageControls(r.page, r.usb), r.shown) << r.page << " usb " << r.usb;
  // The always-shown controls belong to no page.
  for (int id : {1026, 1000, 1001, 1002, 1003, 1034, 1013, 1014}) EXPECT_FALSE(AllPageControls().count(id)) << id;
}

TEST(PageTables, PortPreselectionAndListOrder) {
  struct Row {
    std::vector<std::string> entries;
    int selected;
  } rows[] = {
      {{"LPT1:", "LPT2:", "COM1:"}, 0},
      {{"COM1:", "lpt1: (ECP)", "LPT1:"}, 1},  // prefix, without regard to case: the first that fits
      {{"COM1:", "USB001"}, 0},
      {{"LPT"}, 0},
      {{}, -1},
  };
  // "LPT" is shorter than the prefix and so does not match; it is chosen merely as the first
  // entry. An empty list gives -1, the value for no selection.
  for (const Row& r : rows) EXPECT_EQ(FindPrefixOrFirst(r.entries, "LPT1:"), r.selected);

  std::vector<std::string> models = {"NX-2490", "dp-960", "澜光7614+", "DP-930", "澜光7614"};
  // Case is ignored, so "dp-960" sorts between "DP-930" and "NX-2490". Chinese names follow the
  // Latin ones, and a name comes before its longer form with "+".
  SortLikeListBox(&models);
  EXPECT_EQ(models, (std::vector<std::string>{"DP-930", "dp-960", "NX-2490", "澜光7614", "澜光7614+"}));
}

TEST_F(PageLogic, StartWithoutUsbPrinterShowsTheInstallPageWithTheNineFixedPorts) {
  UseWorld(false);
  Open();
  EXPECT_EQ(view_.faces, ctl::kPageInstall);
  EXPECT_EQ(view_.c[ctl::kTitle].text, "驱动程序安装");
  EXPECT_EQ(view_.Visible(), PageControls(kInstallPage, false));
  EXPECT_TRUE(view_.messages.empty()) << view_.Last();
  // The in-memory printing system lists no devices: the nine fixed names, "LPT1:" chosen.
  EXPECT_EQ(view_.c[ctl::kPortBox].entries,
            (std::vector<std::string>{"LPT1:", "LPT2:", "LPT3:", "COM1:", "COM2:", "COM3:", "COM4:", "COM5:", "USB001"}));
  EXPECT_EQ(view_.Selected(ctl::kPortBox), "LPT1:");
  EXPECT_GT(view_.c[ctl::kSeriesBox].entries.size(), 1u);
  EXPECT_EQ(view_.c[ctl::kSeriesBox].selection, 0);
  auto models = view_.c[ctl::kModelList].entries;
  ASSERT_FALSE(models.empty());
  EXPECT_TRUE(std::is_sorted(models.begin(), models.end()));
  EXPECT_EQ(view_.c[ctl::kModelList].selection, 0);
  EXPECT_EQ(view_.c[ctl::kDefaultYes].radio, 0);
  EXPECT_EQ(view_.c[ctl::kTestPageYes].radio, 1);
  EXPECT_EQ(view_.c[ctl::kWarning3].text, "才能按“下一步”进行版本更新");
  EXPECT_EQ(view_.c[ctl::kManualHint2].text, "注意：此打印机说明书为PDF文件格式，阅览前请先安装PDF阅读软件");
}

TEST_F(PageLogic, PortsListedByThePrintingSystemComeInTheirOrderWithTheParallelPortChosen) {
  UseWorld(false);
  printers().AddDevice({"serial:/dev/ttyS0?baud=9600", "COM1: Serial Port #1", "", "", "serial"});
  printers().AddDevice({"parallel:/dev/lp0", "LPT1: Parallel Port #1", "", "", "direct"});
  Open();
  // The serial port stays first although the parallel one is selected: preselection does not
  // reorder the list.
  EXPECT_EQ(view_.c[ctl::kPortBox].entries,
            (std::vector<std::string>{"COM1: Serial Port #1", "LPT1: Parallel Port #1"}));
  EXPECT_EQ(view_.Selected(ctl::kPortBox), "LPT1: Parallel Port #1");
  // CUPS names its devices in words: the parallel port's device is preselected then.
  dlg_.reset();
  printers().AddDevice({"parallel:/dev/lp0", "Parallel Port #1", "", "", "direct"});
  Open();
  EXPECT_EQ(view_.Selected(ctl::kPortBox), "LPT1: Parallel Port #1") << "a name that begins with LPT1: first";
  UseWorld(false);
  printers().AddDevice({"serial:/dev/ttyS0?baud=9600", "Serial Port #1", "", "", "serial"});
  printers().AddDevice({"parallel:/dev/lp0", "Parallel Port #1", "", "", "direct"});
  Open();
  // Neither name begins with "LPT1:" and the first entry is the serial port, so this choice can
  // only come from the device URI.
  EXPECT_EQ(view_.Selected(ctl::kPortBox), "Parallel Port #1");
  // Moves the selection off the default, so the check after OnReset shows that the preselection is
  // made again.
  view_.c[ctl::kPortBox].selection = 0;
  dlg_->OnReset();
  EXPECT_EQ(view_.Selected(ctl::kPortBox), "Parallel Port #1");
  // The worker gets the listed port's device.
  view_.c[ctl::kModelList].selection = 0;
  dlg_->OnNext();
  RunInstallToEnd();
  std::vector<plat::PrintQueue> qs;
  printers().ListQueues(&qs);
  ASSERT_EQ(qs.size(), 1u) << view_.Last();
  EXPECT_EQ(qs[0].deviceUri, "parallel:/dev/lp0");
}

TEST_F(PageLogic, DetectedUsbPrinterReplacesThePortBoxAndNarrowsTheListsOnEveryReturn) {
  UseWorld(true);
  Open();
  EXPECT_TRUE(dlg_->usbDetected);
  EXPECT_EQ(dlg_->usbPortName, "USB001");
  EXPECT_EQ(view_.c[ctl::kUsbMessage].text, "软件自动检测到与打印机连接的USB端口为：USB001\n");
  EXPECT_EQ(view_.Visible(), PageControls(kInstallPage, true));
  // Called again after the return from the other pages, because the manual page has meanwhile
  // filled the same boxes with the full lists.
  auto narrowed = [&] {
    EXPECT_EQ(view_.c[ctl::kSeriesBox].entries.size(), 1u);
    EXPECT_EQ(view_.c[ctl::kModelList].entries, std::vector<std::string>{"澜光7614"});
    EXPECT_EQ(view_.Selected(ctl::kModelList), "澜光7614");
  };
  narrowed();

  dlg_->OnPageButton(ctl::kPageManual);
  EXPECT_EQ(view_.faces, ctl::kPageManual);
  EXPECT_EQ(view_.c[ctl::kTitle].text, "操作手册浏览");
  EXPECT_EQ(view_.Visible(), PageControls(kManualPage, true));
  EXPECT_GT(view_.c[ctl::kSeriesBox].entries.size(), 1u) << "the manual page lists every series";

  dlg_->OnPageButton(ctl::kPageUpdate);
  EXPECT_EQ(view_.c[ctl::kTitle].text, "下载升级程式");
  EXPECT_EQ(view_.Visible(), PageControls(kUpdatePage, true));
  EXPECT_EQ(view_.c[ctl::kPortBox].entries, std::vector<std::string>{"并口"});
  EXPECT_EQ(view_.c[ctl::kPortBox].selection, 0);

  dlg_->OnPageButton(ctl::kPageInstall);
  narrowed();
  // One repaint for each of the three page buttons pressed; opening the window adds none.
  EXPECT_EQ(view_.repaints, 3);

  // The installation uses the detected port whatever the port box says.
  dlg_->OnNext();
  RunInstallToEnd();
  EXPECT_EQ(dlg_->portChoice, "USB001");
  std::vector<plat::PrintQueue> qs;
  printers().ListQueues(&qs);
  ASSERT_EQ(qs.size(), 1u) << view_.Last();
  EXPECT_EQ(qs[0].deviceUri.rfind("usb://", 0), 0u) << qs[0].deviceUri;
}

// A USB printer whose device ID names its maker but no model.
class NoModelPeer : public plat::sim::SimPeer {
 public:
  void OnHostData(plat::sim::SimPort&, const uint8_t*, size_t) override {}
  plat::Err OnRequest(plat::sim::SimPort&, uint32_t code, const std::vector<uint8_t>&,
                      std::vector<uint8_t>* out) override {
    // Just the device-ID request is answered, so the printer counts as present but can tell
    // nothing more about itself.
    if (code != plat::req::kUsbGet1284Id) return plat::Err::InvalidFunction;
    // The answer puts a two-byte length, high byte first, before the text, and that length counts
    // its own two bytes: 21 characters give 23. The high byte can be a constant 0 because the text
    // is far shorter than 256.
    const std::string id = "MFG:Norvik;CMD:ESC/P;";
    *out = {0, static_cast<uint8_t>(id.size() + 2)};
    out->insert(out->end(), id.begin(), id.end());
    return plat::Err::Ok;
  }
};

TEST_F(PageLogic, UsbPrinterThatDoesNotSayItsModelIsReportedOnceAndTheFullListsStay) {
  UseWorld(false);
  sim_->AttachUsb(0x1FC9, 0x7614, "A1", std::make_shared<NoModelPeer>());
  Open();
  EXPECT_TRUE(dlg_->usbDetected);
  EXPECT_EQ(view_.messages, std::vector<std::string>{"PrnInstall|未能正确获取连接打印机信息"});
  // Without a model there is nothing to narrow the lists by, although a USB printer was detected.
  EXPECT_GT(view_.c[ctl::kSeriesBox].entries.size(), 1u);
  dlg_->OnPageButton(ctl::kPageManual);
  dlg_->OnPageButton(ctl::kPageInstall);
  EXPECT_EQ(view_.messages.size(), 1u) << "detection runs once";
}

TEST_F(PageLogic, InstallThroughTheWindowCarriesTheWorkersBoxToTheWindowsThread) {
  UseWorld(false);
  Open();
  // Value 0 is the yes button in both groups. The default queue and the single job checked at the
  // end follow from these two answers.
  view_.c[ctl::kDefaultYes].radio = 0;
  view_.c[ctl::kTestPageYes].radio = 0;
  // Choose 澜光7614 in its series.
  const auto& series = view_.c[ctl::kSeriesBox].entries;
  std::string s;
  ASSERT_TRUE(dlg_->info().FindSeriesOfModel("澜光7614", &s));
  // The model list depends on the series, so the series is selected and OnSeriesChanged run before
  // the model's index is looked up.
  view_.c[ctl::kSeriesBox].selection = static_cast<int>(std::find(series.begin(), series.end(), s) - series.begin());
  dlg_->OnSeriesChanged();
  const auto& models = view_.c[ctl::kModelList].entries;
  view_.c[ctl::kModelList].selection = static_cast<int>(std::find(models.begin(), models.end(), "澜光7614") - models.begin());

  bool busyInsideBox = false;
  view_.onMessage = [&](const std::string&) {
    view_.onMessage = nullptr;
    busyInsideBox = dlg_->Installing();
    // While the worker waits on its box the window's guards hold.
    dlg_->OnPageButton(ctl::kPageManual);
    dlg_->OnExit();
    EXPECT_FALSE(dlg_->OnCloseRequest());
    dlg_->OnReset();
  };
  dlg_->OnNext();
  EXPECT_TRUE(dlg_->Installing());
  EXPECT_TRUE(view_.installTimer);
  EXPECT_FALSE(view_.c[ctl::kNext].enabled);
  EXPECT_FALSE(view_.c[ctl::kReset].enabled);
  // The worker's box is shown only by the window's thread (timer 1 or the wake-up).
  while (view_.wakes.load() < 2) std::this_thread::yield();
  // The worker has signalled twice and still no box is up: a wake-up shows nothing until a handler
  // runs on the window's thread.
  EXPECT_TRUE(view_.messages.empty());
  RunInstallToEnd();
  EXPECT_TRUE(busyInsideBox);
  // The worker's own box comes first because it was recorded before the callback ran. Exit and
  // close each add a refusal, while the page button and Reset are ignored without a box.
  EXPECT_EQ(view_.messages, (std::vector<std::string>{"OK|打印机驱动安装成功！", "PrnInstall|正在安装打印机驱动，请稍后再退出！",
                                                      "PrnInstall|正在安装打印机驱动，请稍后再关闭！"}));
  EXPECT_EQ(view_.c[ctl::kStatus].text, "打印机驱动安装过程完成");
  EXPECT_EQ(view_.faces, ctl::kPageInstall);
  // The page button pressed during the box had no effect, not even a delayed one.
  EXPECT_EQ(dlg_->currentPage, kInstallPage);
  EXPECT_TRUE(view_.c[ctl::kNext].enabled);
  EXPECT_TRUE(view_.c[ctl::kReset].enabled);
  EXPECT_FALSE(dlg_->Busy());
  // The queue name is the printer name with its blank turned into "_".
  EXPECT_EQ(printers().DefaultQueue(), "Norvik_LM-7614");
  std::vector<plat::PrintJob> jobs;
  printers().ListJobs("Norvik_LM-7614", &jobs);
  EXPECT_EQ(jobs.size(), 1u);

  dlg_->OnExit();
  // The same call was refused while the worker ran; now that it has ended, the window closes.
  EXPECT_TRUE(view_.ended);
  EXPECT_EQ(view_.faces, ctl::kExit);
}

TEST_F(PageLogic, WindowThatGoesWhileTheWorkerWaitsOnItsBoxLetsItEnd) {
  UseWorld(false);
  printers().RequirePassword("s3cret");
  Open();
  dlg_->OnNext();
  // The worker waits for the window to ask the password; the window goes instead.
  while (view_.wakes.load() == 0) std::this_thread::yield();
  // Destroying the dialog has to release the worker from its wait. If it did not, the worker would
  // wait for an answer that nobody can give any more.
  dlg_.reset();
  EXPECT_TRUE(view_.messages.empty());
  // The printing system no longer calls into the window that went.
  printers().RequirePassword("other");
  // The changed password makes the system want to ask again. With the window gone there is nobody
  // to answer, so the request is denied; a question still bound to the old dialog would be called
  // here.
  EXPECT_EQ(printers().AddQueue({"q", "q", "file:/dev/null", ""}), plat::Err::AccessDenied);
}

// Closing the window while its installation waits on a server that never answers: the
// user is asked, the installation is abandoned at once, nothing more is done with it.
TEST_F(PageLogic, ClosingWhileTheServerDoesNotAnswerAbandonsTheInstallation) {
  kptest::FakeIppServer server(kptest::FakeIppServer::Mode::Silent);
  // The port stays 0 when the server could not set up its socket.
  ASSERT_GT(server.Port(), 0);
  auto cups = plat::linux_world::MakeLinuxPrinterSystem();
  ASSERT_TRUE(cups);
  // Ownership of the printing system moves into the world below, and the deadline has to be
  // changed after that, so a plain pointer is kept.
  plat::PrinterSystem* system = cups.get();
  system->SetServer(server.Server());
  system->SetDeadline(500);  // the window's start asks for ports: the fixed names soon
  plat::sim::SimOptions so;
  so.timeScale = 1;
  scoped_.reset();
  // This world is put in place without UseWorld, so sim_ stays null, and neither it nor printers()
  // may be used in this test.
  scoped_ = std::make_unique<plat::ScopedWorld>(
      std::make_unique<kptest::WorldWithPrinters>(std::make_unique<plat::sim::SimWorld>(so), std::move(cups)));
  Open();
  // With such a long deadline an early end can come just from the abandonment, not from a timeout.
  system->SetDeadline(600000);  // the installation would wait ten minutes
  dlg_->OnNext();
  ASSERT_TRUE(dlg_->Installing());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // on its way to the server
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(dlg_->OnCloseRequest());
  // The bound is generous for slow machines but still far below the ten-minute deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "not the ten minutes";
  // FakeView answers yes, which is why OnCloseRequest returned true.
  EXPECT_EQ(view_.questions, std::vector<std::string>{kAskAbandonInstall});
  EXPECT_FALSE(dlg_->Installing());
  EXPECT_FALSE(view_.installTimer);
  EXPECT_TRUE(view_.messages.empty()) << view_.Last();
  EXPECT_EQ(view_.c[ctl::kStatus].text, "打印机驱动安装失败");
  // No box was shown, so the reason is looked up in the controller, where it remains after the
  // worker has ended.
  EXPECT_NE(dlg_->controller().Problem().find("abandoned"), std::string::npos) << dlg_->controller().Problem();
}

TEST_F(PageLogic, FailingInstallationSaysWhyAndGivesTheButtonsBack) {
  UseWorld(false);
  // Set before the window opens, so the request for the port list already fails and the fixed
  // names have to step in.
  printers().SetDown(true);  // no CUPS server
  Open();
  EXPECT_EQ(view_.Selected(ctl::kPortBox), "LPT1:") << "no server: the fixed names";
  dlg_->OnNext();
  RunInstallToEnd();
  ASSERT_EQ(view_.messages.size(), 1u);
  // The text after the line break is the reason, which this test leaves open; the box must merely
  // begin this way.
  EXPECT_EQ(view_.Last().rfind("OK|打印机驱动安装失败！\n", 0), 0u) << view_.Last();
  EXPECT_EQ(view_.c[ctl::kStatus].text, "打印机驱动安装失败");
  EXPECT_TRUE(view_.c[ctl::kNext].enabled);
  EXPECT_FALSE(dlg_->Busy());
}

TEST_F(PageLogic, PasswordQuestionOfTheWorkerIsAskedByTheWindow) {
  UseWorld(false);
  printers().RequirePassword("s3cret");
  Open();
  view_.password = [](const std::string&, std::string* out) {
    *out = "s3cret";
    return true;
  };
  dlg_->OnNext();
  RunInstallToEnd();
  // Each administrative request asks; the success box comes between them.
  ASSERT_GE(view_.messages.size(), 2u);
  EXPECT_EQ(view_.messages[0].rfind("password|", 0), 0u) << view_.messages[0];
  EXPECT_EQ(std::count(view_.messages.begin(), view_.messages.end(), "OK|打印机驱动安装成功！"), 1);
  // No model was picked in this test, so the queue comes from the preselected first entries of the
  // lists.
  EXPECT_EQ(printers().DefaultQueue(), "Norvik_LM-7614");

  // Cancelled: the installation fails and says so.
  view_.messages.clear();
  // With no answer function AskPassword returns false, the same as a user pressing cancel.
  view_.password = nullptr;
  dlg_->OnNext();
  RunInstallToEnd();
  EXPECT_EQ(view_.Last().rfind("OK|打印机驱动安装失败！", 0), 0u) << view_.Last();
}

TEST_F(PageLogic, MissingSelectionsAndAnEmptyCatalogueAreReportedBeforeAnythingStarts) {
  UseWorld(false);
  kptest::CatalogueFolder empty("");
  Open(empty.path());
  EXPECT_TRUE(view_.c[ctl::kSeriesBox].entries.empty());
  EXPECT_TRUE(view_.c[ctl::kModelList].entries.empty());
  // The fixed port names are there even with an empty catalogue, so the port check passes and the
  // missing printer is reported.
  dlg_->OnNext();
  EXPECT_EQ(view_.Last(), "PrnInstall|请选择打印机！");
  EXPECT_FALSE(dlg_->Busy());
  view_.c[ctl::kPortBox].selection = -1;
  dlg_->OnNext();
  // Port and printer are both missing now, and the port is named: it is checked first.
  EXPECT_EQ(view_.Last(), "PrnInstall|请选择端口！");
  dlg_->OnPageButton(ctl::kPageManual);
  dlg_->OnNext();
  // The port is still not chosen, but the manual page does not need one and asks for the printer
  // right away.
  EXPECT_EQ(view_.Last(), "PrnInstall|请选择打印机！");
  // The refusals came before the worker started, so no request reached the printing system.
  EXPECT_TRUE(printers().Requests().empty());
}

TEST_F(PageLogic, ManualPageOpensTheModelsPdfOrSaysItIsMissing) {
  UseWorld(false);
  // Made without data so that the NorvikManual name is free for a real folder; a link to the
  // shipped manuals would already occupy it. DP-960 names a file that is never created.
  kptest::CatalogueFolder folder(
      "[PRINTER_SERIES]\nDP\n[DP]\nDP-930\nDP-960\n[PRINTER_MAN]\nDP-930=DP-930.pdf\nDP-960=NoSuch.pdf\n", false);
  fs::create_directory(folder.path() + "/NorvikManual");
  std::ofstream(folder.path() + "/NorvikManual/DP-930.pdf") << "%PDF-1.4\n";
  Open(folder.path());
  dlg_->OnPageButton(ctl::kPageManual);
  EXPECT_EQ(view_.c[ctl::kModelList].entries, (std::vector<std::string>{"DP-930", "DP-960"}));
  dlg_->OnNext();
  EXPECT_TRUE(view_.messages.empty()) << view_.Last();
  // The simulated desktop merely records what it is asked to open, so no viewer starts.
  ASSERT_EQ(sim_->recordingDesktop().Opened().size(), 1u);
  EXPECT_EQ(sim_->recordingDesktop().Opened()[0], folder.path() + "/NorvikManual/DP-930.pdf");
  view_.c[ctl::kModelList].selection = 1;
  dlg_->OnNext();
  EXPECT_EQ(view_.Last(), "PrnInstall|该机型pdf文件不存在");
  // Still one entry: the missing file was noticed before the desktop was asked.
  EXPECT_EQ(sim_->recordingDesktop().Opened().size(), 1u);
}

TEST_F(PageLogic, ResetRestoresEachPagesDefaults) {
  UseWorld(false);
  Open();
  struct Row {
    int button;
    int page;
  } rows[] = {{ctl::kPageInstall, kInstallPage}, {ctl::kPageManual, kManualPage}, {ctl::kPageUpdate, kUpdatePage}};
  // Each round moves the controls off their defaults and then resets, so a control that Reset
  // forgets shows up together with its page.
  for (const Row& r : rows) {
    dlg_->OnPageButton(r.button);
    view_.c[ctl::kDefaultYes].radio = 1;
    view_.c[ctl::kTestPageYes].radio = 0;
    view_.c[ctl::kImagePath].text = "/tmp/image.mot";
    if (!view_.c[ctl::kSeriesBox].entries.empty()) view_.c[ctl::kSeriesBox].selection = 1;
    dlg_->OnSeriesChanged();
    // Picks the last entry. On the update page the list has just one, so there the selection is
    // already the default.
    view_.c[ctl::kPortBox].selection = static_cast<int>(view_.c[ctl::kPortBox].entries.size()) - 1;
    view_.progressPos = 40;
    dlg_->OnReset();
    EXPECT_EQ(view_.c[ctl::kDefaultYes].radio, 0) << r.page;
    EXPECT_EQ(view_.c[ctl::kTestPageYes].radio, 1) << r.page;
    EXPECT_EQ(view_.c[ctl::kImagePath].text, "") << r.page;
    EXPECT_EQ(view_.progressPos, 0) << r.page;
    EXPECT_EQ(view_.c[ctl::kSeriesBox].selection, 0) << r.page;
    EXPECT_EQ(view_.c[ctl::kModelList].selection, 0) << r.page;
    EXPECT_EQ(view_.Selected(ctl::kPortBox), r.page == kUpdatePage ? "并口" : "LPT1:") << r.page;
    EXPECT_EQ(view_.c[ctl::kStatus].text, "") << r.page;
    EXPECT_EQ(dlg_->currentPage, r.page);
  }
}

TEST_F(PageLogic, FirmwarePageWithoutAParallelPortSaysSoAndStaysIdle) {
  UseWorld(false);  // a machine without LPT1
  Open();
  dlg_->OnPageButton(ctl::kPageUpdate);
  view_.c[ctl::kImagePath].text = "/tmp/image.mot";
  dlg_->OnNext();
  // The test creates no image file, yet the complaint is about the port, so the port is tried
  // before the image.
  EXPECT_EQ(view_.Last().rfind("PrnInstall|当前端口无效！", 0), 0u) << view_.Last();
  EXPECT_FALSE(dlg_->Busy());
  EXPECT_FALSE(view_.downloadTimer);
  EXPECT_TRUE(view_.c[ctl::kNext].enabled);
  view_.c[ctl::kImagePath].text.clear();
  dlg_->OnNext();
  // The port is still invalid here; the empty path is reported first because it is checked before
  // the port is tried.
  EXPECT_EQ(view_.Last(), "PrnInstall|请选择打印机版本文件！");
}

// Puts a virtual printer and a firmware image file in place for the download tests. SetUp installs
// the world itself with time running 20 times as fast, so a test calls Open directly and not
// UseWorld.
class FirmwarePage : public PageLogic {
 protected:
  void SetUp() override {
    plat::sim::SimOptions so;
    so.timeScale = 20;
    auto w = vprinter::MakeSimWorldWithPrinter(&printer_, so);
    sim_ = w.get();
    scoped_ = std::make_unique<plat::ScopedWorld>(std::move(w));
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's image.
    file_ = fs::temp_directory_path() / ("prninstall_fw_" + std::to_string(::getpid()) + ".mot");
    auto image = vprinter::testing::SRecordImage("V6.00", 200);
    std::ofstream(file_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  void TearDown() override {
    // The base class ends the dialog and the world first, so nothing is still reading the image
    // when it is deleted.
    PageLogic::TearDown();
    fs::remove(file_);
  }
  fs::path file_;
};

TEST_F(FirmwarePage, DownloadRunsWithItsGuardsAndEndsWithTheButtonsBack) {
  Open();
  dlg_->OnPageButton(ctl::kPageUpdate);
  // Not in download mode: the probe fails and nothing starts.
  view_.chosen = file_.string();
  dlg_->OnBrowse();
  EXPECT_EQ(view_.c[ctl::kImagePath].text, file_.string());
  dlg_->OnNext();
  EXPECT_EQ(view_.Last(), "PrnInstall|打印机与主机的缆线没连接好，或者打印机没有进入下载模式！");
  EXPECT_FALSE(dlg_->Busy());

  // The same path and the same button now succeed: after the failed probe the window can try again
  // without a reset.
  printer_->EnterLptDownloadMode();
  dlg_->OnNext();
  ASSERT_TRUE(dlg_->Downloading());
  EXPECT_TRUE(view_.downloadTimer);
  EXPECT_FALSE(view_.c[ctl::kNext].enabled);
  dlg_->OnPageButton(ctl::kPageInstall);
  // During a download the page button is ignored, while exit and close answer with a box.
  EXPECT_EQ(dlg_->currentPage, kUpdatePage);
  dlg_->OnExit();
  EXPECT_EQ(view_.Last(), "PrnInstall|正在下载打印机版本，请稍后再退出！");
  EXPECT_FALSE(dlg_->OnCloseRequest());
  EXPECT_EQ(view_.Last(), "PrnInstall|正在下载打印机版本，请稍后再关闭！");
  EXPECT_FALSE(view_.ended);
  while (dlg_->downloadPage().DownloadResult.load() == 0) std::this_thread::yield();
  // The result is already set, so a single tick has to show it, end the busy state and give the
  // buttons back.
  dlg_->OnDownloadTimer();
  EXPECT_EQ(view_.Last(), "OK|打印机版本更新成功！");
  EXPECT_FALSE(dlg_->Busy());
  EXPECT_TRUE(view_.c[ctl::kNext].enabled);
  // Asks the virtual printer itself, so success does not rest on the window's message alone.
  EXPECT_EQ(printer_->LastImageVerdict(), vprinter::ImageVerdict::Accepted);
  dlg_->OnExit();
  EXPECT_TRUE(view_.ended);
}

}  // namespace

// A password question that throws leaves the in-memory printing system's lock as it
// found it: the next request is asked again and goes through.
TEST(MemPrinterSystemLock, QuestionThatThrowsLeavesTheSystemUsable) {
  plat::MemPrinterSystem printers;
  printers.RequirePassword("s3cret");
  printers.SetPasswordQuestion([](const std::string&, std::string*) -> bool { throw std::runtime_error("gone"); });
  // The exception must reach the caller and not be turned into an error code.
  EXPECT_THROW(printers.SetInfo("q", "x"), std::runtime_error);
  printers.SetPasswordQuestion([](const std::string&, std::string* password) {
    *password = "s3cret";
    return true;
  });
  plat::NewQueue q;
  q.name = "q";
  q.deviceUri = "file:/dev/null";
  q.driverless = true;
  // If the lock were still held after the exception, this call would not return.
  EXPECT_EQ(printers.AddQueue(q), plat::Err::Ok);
  // The request whose question threw has left no entry; just the one that went through is listed.
  EXPECT_EQ(printers.Requests(), std::vector<std::string>{"add q"});
}
