// The installation worker, its controller and the manual page in the simulated world
// (in-memory printing system, recording desktop, virtual printer on USB when attached).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "installer/install_info.h"
#include "installer/install_worker.h"
#include "installer_fixture.h"
#include "vprinter/sim_setup.h"
#include "wait.h"

namespace {

using installer::CInstallInfo;
using installer::InstallRequest;
using kp_test::RecordingView;

// Puts a simulated world in place for each test, runs installer code against it and compares what
// that world and the recording view have logged. Use installs the world, Run drives the worker to
// its end on the calling thread, and problem_ keeps the failure text of the latest run. sim_ only
// borrows the world that scoped_ keeps in place. A test that needs the USB printer calls
// WithUsbPrinter first, because queues added earlier would stay behind in the replaced world.
class SimWorker : public ::testing::Test {
 protected:
  void Use(std::unique_ptr<plat::sim::SimWorld> w) {
    // The pointer is taken before the move below, which leaves w empty.
    sim_ = w.get();
    // Without this reset, the assignment would build the new ScopedWorld first and destroy the old
    // one after it, undoing the two in the wrong order.
    scoped_.reset();  // the world before this one comes back first
    scoped_ = std::make_unique<plat::ScopedWorld>(std::move(w));
  }
  void SetUp() override {
    plat::sim::SimOptions so;
    so.timeScale = 1;  // real time: the 500 ms device-ID limit stays well above scheduling noise
    Use(std::make_unique<plat::sim::SimWorld>(so));
  }
  void WithUsbPrinter() {
    plat::sim::SimOptions so;
    so.timeScale = 1;  // real time: the 500 ms device-ID limit stays well above scheduling noise
    Use(vprinter::MakeSimWorldWithPrinter(nullptr, so));
  }
  plat::MemPrinterSystem& printers() { return sim_->memPrinters(); }
  // The pin count selects the driver folder: Ppd("nlm7625p.ppd", "24") ends in "Norvik
  // 24pin/nlm7625p.ppd".
  std::string Ppd(const char* file, const char* pins = "9") {
    std::string path = kp_test::ShippedData();
    path.append("/NorvikDriver/NorvikDriver/Norvik ").append(pins).append("pin/").append(file);
    return path;
  }
  // Each run gets a fresh CInstallInfo, but view_ keeps collecting, so a test that checks messages
  // per run must clear it. The worker reports through the atomic: 1 is success, -1 failure.
  int Run(InstallRequest r, const std::string& folder = kp_test::ShippedData()) {
    CInstallInfo info(folder);
    std::atomic<int> result{0};
    installer::InstallWorker(info, view_, r, result);
    problem_ = info.Problem();
    return result.load();
  }
  // Searches by the name a user sees, not the queue name. The result points into qs, so qs must
  // outlive it; null means no match.
  const plat::PrintQueue* Shown(const std::vector<plat::PrintQueue>& qs, const std::string& name) {
    auto it = std::find_if(qs.begin(), qs.end(), [&](const plat::PrintQueue& q) { return q.ShownName() == name; });
    return it == qs.end() ? nullptr : &*it;
  }
  std::vector<plat::PrintQueue> Queues() {
    std::vector<plat::PrintQueue> q;
    printers().ListQueues(&q);
    return q;
  }

  plat::sim::SimWorld* sim_ = nullptr;
  std::unique_ptr<plat::ScopedWorld> scoped_;
  RecordingView view_;
  std::string problem_;
};

TEST_F(SimWorker, Lm7625PlusIsMadeDefaultUnderItsAsciiNameThenRenamedAndGetsTheTestPage) {
  // Two earlier installations of ours go first (one with the installer's mark, one made
  // before the mark under our queue name); a printer that only begins the same, a user's
  // queue that only carries the same description, and one with another driver stay.
  printers().AddQueue({"Norvik_LM-7625+", "Norvik 澜光7625+", "file:/dev/null", Ppd("nlm7625p.ppd", "24"), "prninstall"});
  // No mark here, so the queue name with its number suffix has to identify it.
  printers().AddQueue({"Norvik_LM-7625+_3", "Norvik 澜光7625+", "file:/dev/null", Ppd("nlm7625p.ppd", "24")});
  // The mark alone is not enough: the description runs on after the model name.
  printers().AddQueue({"keep", "Norvik 澜光7625+ back office", "file:/dev/null", Ppd("nlm7625p.ppd", "24"), "prninstall"});
  printers().AddQueue({"OtherQ", "Norvik 澜光7625+", "socket://10.0.0.9", Ppd("nlm7625p.ppd", "24")});
  // Name and description both fit; only the driver file tells it apart.
  printers().AddQueue({"Norvik_LM-7625+_2", "Norvik 澜光7625+", "file:/dev/null", Ppd("nlm7614.ppd")});
  // This job takes number 1, which is why the test page below is job 2.
  printers().AddJob("OtherQ", "payroll");
  ASSERT_EQ(Run({"澜光7625+", "LPT1:", true, true}), 1) << problem_;
  // The log starts with the five adds above. Each old queue is purged before it is deleted, and
  // both are gone before the add, so the new queue can take the plain name again. The description
  // with the Chinese model name is set last.
  EXPECT_EQ(printers().Requests(),
            (std::vector<std::string>{"add Norvik_LM-7625+", "add Norvik_LM-7625+_3", "add keep", "add OtherQ",
                                      "add Norvik_LM-7625+_2", "purge Norvik_LM-7625+", "delete Norvik_LM-7625+",
                                      "purge Norvik_LM-7625+_3", "delete Norvik_LM-7625+_3", "add Norvik_LM-7625+",
                                      "default Norvik_LM-7625+", "info Norvik_LM-7625+"}));
  std::vector<plat::PrintJob> kept;
  printers().ListJobs("OtherQ", &kept);
  EXPECT_EQ(kept.size(), 1u) << "the user's queue keeps its jobs";
  const auto qs = Queues();
  // Five queues added, two deleted and one created leave four.
  ASSERT_EQ(qs.size(), 4u);
  // Looked up by queue name because two of the kept queues carry the same description.
  auto it = std::find_if(qs.begin(), qs.end(), [](const plat::PrintQueue& x) { return x.name == "Norvik_LM-7625+"; });
  ASSERT_NE(it, qs.end());
  const plat::PrintQueue* q = &*it;
  EXPECT_EQ(q->info, "Norvik 澜光7625+");
  EXPECT_EQ(q->mark, "prninstall");
  EXPECT_EQ(q->deviceUri, "parallel:/dev/lp0");
  EXPECT_EQ(q->makeModel, "Norvik LM-7625+") << "the driver's NickName, as CUPS shows it";
  EXPECT_TRUE(q->isDefault);
  std::vector<plat::PrintJob> jobs;
  printers().ListJobs(q->name, &jobs);
  EXPECT_EQ(jobs, (std::vector<plat::PrintJob>{{2, "Test Page", "Norvik_LM-7625+"}}));
}

TEST_F(SimWorker, FailuresStopBeforeAnythingChangesWithTheFailureTexts) {
  // Nameless has no PRINTER_NAME entry. WrongPins has one, but its type says 24 pins while the
  // shipped driver for that model lies in the 9-pin folder, so the lookup finds nothing.
  kp_test::CatalogueFolder noName(
      "[PRINTER_SERIES]\nS\n[S]\nNameless\nWrongPins\n[PRINTER_NAME]\nWrongPins=Norvik LM-7614\n"
      "[PRINTER_TYPE]\nNorvik LM-7614=24\n");
  printers().AddQueue({"old", "Norvik LM-7614", "file:/dev/null", Ppd("nlm7614.ppd")});
  struct Case {
    InstallRequest request;
    std::string folder;
    const char* problem;
  };
  const Case cases[] = {
      {{"Nameless", "LPT1:", true, false}, noName.path(), "PRINTER_NAME"},
      {{"WrongPins", "LPT1:", true, false}, noName.path(), "no driver for Norvik LM-7614"},
      {{"NX-2480", "PRN", true, false}, kp_test::ShippedData(), "unknown port PRN"},
      {{"NoSuchModel", "LPT1:", true, false}, kp_test::ShippedData(), "PRINTER_NAME"},
  };
  for (const Case& c : cases) {
    // The view is shared by all rows, and each row expects exactly one status and one message.
    view_.Clear();
    EXPECT_EQ(Run(c.request, c.folder), -1) << c.request.model;
    EXPECT_NE(problem_.find(c.problem), std::string::npos) << problem_;
    EXPECT_EQ(view_.statuses, std::vector<std::string>{"打印机驱动安装失败"});
    EXPECT_EQ(view_.messages, std::vector<std::string>{"OK|打印机驱动安装失败！|error"});
  }
  // The request log also shows a queue that was removed and put back, which a plain listing would
  // miss.
  EXPECT_EQ(printers().Requests(), std::vector<std::string>{"add old"}) << "nothing removed or added";
}

TEST_F(SimWorker, PasswordQuestionIsAskedAndARefusalLeavesNothingHalfDone) {
  printers().RequirePassword("secret");
  // Returning true hands over the password written to *p; returning false is the user's refusal.
  printers().SetPasswordQuestion([](const std::string&, std::string* p) {
    *p = "secret";
    return true;
  });
  EXPECT_EQ(Run({"DP-930", "COM1:", false, false}), 1) << problem_;
  printers().SetPasswordQuestion([](const std::string&, std::string*) { return false; });
  EXPECT_EQ(Run({"DP-960", "COM1:", false, false}), -1);
  EXPECT_NE(problem_.find("authorisation refused"), std::string::npos) << problem_;
  // Only the DP-930 queue exists; the refused DP-960 left none.
  EXPECT_EQ(Queues().size(), 1u);
  printers().SetDown(true);
  // The refusing question is still set, yet the problem named is the silent printing system, so
  // the two failures stay distinguishable.
  EXPECT_EQ(Run({"DP-960", "COM1:", false, false}), -1);
  EXPECT_NE(problem_.find("does not answer"), std::string::npos) << problem_;
}

TEST_F(SimWorker, AttachedPrinterOfTheMakerIsInstalledOnItsOwnDevice) {
  WithUsbPrinter();
  // COM3: is requested on purpose: the attached printer's own USB address must win over the chosen
  // port.
  ASSERT_EQ(Run({"澜光7614", "COM3:", true, false}), 1) << problem_;
  const auto qs = Queues();
  ASSERT_TRUE(Shown(qs, "Norvik 澜光7614"));
  EXPECT_EQ(Shown(qs, "Norvik 澜光7614")->deviceUri, "usb://Norvik/LM-7614?serial=VP000001");
  CInstallInfo info(kp_test::ShippedData());
  std::string model;
  EXPECT_TRUE(info.ReadUsbModel(&model));
  EXPECT_EQ(model, "澜光7614");
  std::vector<installer::PortEntry> ports;
  ASSERT_TRUE(info.ListPorts(&ports));
  EXPECT_EQ(ports.front().name, "Norvik LM-7614 (USB)");
}

TEST_F(SimWorker, WithoutAPrinterNoModelIsReadAndNoPortsAreListed) {
  CInstallInfo info(kp_test::ShippedData());
  // Starts non-empty to show that a failed read clears the output.
  std::string model = "x";
  EXPECT_FALSE(info.ReadUsbModel(&model));
  EXPECT_EQ(model, "");
  std::vector<installer::PortEntry> ports;
  EXPECT_FALSE(info.ListPorts(&ports));
}

TEST_F(SimWorker, ControllerRunsTheWorkerOnItsThreadAndHandsTheResultOverOnce) {
  CInstallInfo info(kp_test::ShippedData());
  installer::CInstallController c(info, view_);
  ASSERT_TRUE(c.Start({"NX-2490", "LPT2:", false, false}));
  EXPECT_FALSE(c.Start({"NX-2490", "LPT2:", false, false})) << "one installation at a time";
  // A result of 0 means no outcome yet, so any other value ends the wait. Two minutes is a
  // ceiling, not a delay.
  ASSERT_TRUE(kp_test::WaitUntil([&] { return c.InstallResult() != 0; }, std::chrono::minutes(2)));
  EXPECT_EQ(c.InstallResult(), 1);
  EXPECT_EQ(c.StatusText(), "打印机驱动安装过程完成");
  // Finish returns the result and resets it to 0, so the second call below has nothing left to
  // hand over.
  EXPECT_EQ(c.Finish(), 1);
  EXPECT_FALSE(c.Installing());
  EXPECT_EQ(c.InstallResult(), 0);
  EXPECT_EQ(c.Finish(), 0);
}

TEST_F(SimWorker, ManualsOpenWithTheDesktopViewerOrSayWhy) {
  CInstallInfo info(kp_test::ShippedData());
  EXPECT_TRUE(installer::OpenManual(info, view_, "澜光7614"));
  EXPECT_TRUE(installer::OpenManual(info, view_, "澜光7614+"));
  EXPECT_TRUE(installer::OpenManual(info, view_, "NX-2490"));  // no manual of its own
  EXPECT_FALSE(installer::OpenManual(info, view_, ""));
  kp_test::CatalogueFolder bare("[PRINTER_MAN]\nX=gone.pdf\n", false);
  EXPECT_FALSE(installer::OpenManual(CInstallInfo(bare.path()), view_, "X"));
  const std::string m = kp_test::ShippedData() + "/NorvikManual/";
  // Three entries for five calls: the plus model shares its manual with the 7614, NX-2490 falls
  // back to the general one, and the two failures reach no viewer.
  EXPECT_EQ(sim_->recordingDesktop().Opened(),
            (std::vector<std::string>{m + "LM-7614.pdf", m + "LM-7614.pdf", m + "Printer.PDF"}));
  EXPECT_EQ(view_.messages, (std::vector<std::string>{"PrnInstall|请选择打印机！", "PrnInstall|该机型pdf文件不存在"}));
}

// Only a readable file inside the manual folder is a manual: a folder, a path that leaves
// the folder by ".." or by a link, or a device is "not there" and goes to no viewer.
TEST_F(SimWorker, ManualOutsideItsFolderOrNotAFileIsNotOpened) {
  namespace fs = std::filesystem;
  // Surplus ".." steps stop at the root, so six reach /etc from a shallow temporary folder.
  // UpInside leaves and comes back, so the resolved place decides, not the dots.
  kp_test::CatalogueFolder f(
      "[PRINTER_MAN]\nGood=good.pdf\nFolder=folder.pdf\nUp=../../../../../../etc/passwd\nUpInside=../NorvikManual/good.pdf\n"
      "Link=link.pdf\nDevice=../../../../../../dev/zero\nAbsolute=/etc/passwd\n",
      false);
  // This also creates NorvikManual itself, so it must come before the file and the link below.
  fs::create_directories(f.path() + "/NorvikManual/folder.pdf");
  std::ofstream(f.path() + "/NorvikManual/good.pdf") << "%PDF-1.4\n";
  fs::create_symlink("/etc/passwd", f.path() + "/NorvikManual/link.pdf");
  const CInstallInfo info(f.path());
  struct Case {
    const char* model;
    bool opens;
  };
  for (const Case& c : {Case{"Good", true}, Case{"UpInside", true}, Case{"Folder", false}, Case{"Up", false},
                        Case{"Link", false}, Case{"Device", false}, Case{"Absolute", false}}) {
    view_.Clear();
    EXPECT_EQ(installer::OpenManual(info, view_, c.model), c.opens) << c.model;
    EXPECT_EQ(view_.messages, c.opens ? std::vector<std::string>{}
                                      : std::vector<std::string>{"PrnInstall|该机型pdf文件不存在"})
        << c.model;
  }
  // Good and UpInside; unlike the view, this record is not cleared between rows.
  EXPECT_EQ(sim_->recordingDesktop().Opened().size(), 2u);
}

}  // namespace
