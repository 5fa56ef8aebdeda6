// The installation worker end to end against a private CUPS scheduler started here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "installer/install_info.h"
#include "installer/install_worker.h"
#include "fake_ipp_server.h"
#include "installer_fixture.h"
#include "platform/linux/linux_world.h"
#include "private_cupsd.h"
#include "vprinter/sim_setup.h"

namespace {

using installer::CInstallInfo;
using installer::InstallRequest;
using kp_test::PrivateCupsd;
using kp_test::RecordingView;

// Fixture for the worker tests. The private cupsd is a local of each test, so it must be built
// before SetUpWorld and ends with the test body, before TearDown drops the world. Nothing in
// TearDown may therefore need a server that answers.
class CupsWorker : public ::testing::Test {
 protected:
  // A simulated machine (with the virtual printer on USB when asked) and the private cupsd.
  void SetUpWorld(bool withUsbPrinter, PrivateCupsd& cupsd) {
    ASSERT_TRUE(cupsd.Running()) << cupsd.Error();
    plat::sim::SimOptions so;
    so.timeScale = 1;  // real time: the 500 ms device-ID limit stays well above scheduling noise
    std::unique_ptr<plat::sim::SimWorld> sim =
        withUsbPrinter ? vprinter::MakeSimWorldWithPrinter(nullptr, so) : std::make_unique<plat::sim::SimWorld>(so);
    auto cups = plat::linux_world::MakeLinuxPrinterSystem();
    ASSERT_TRUE(cups);
    // Set before the world is put in place, so code that reaches the printers through
    // plat::world() finds the private socket already chosen.
    cups->SetServer(cupsd.Socket());
    auto w = std::make_unique<kp_test::WorldWithPrinters>(std::move(sim), std::move(cups));
    scoped_ = std::make_unique<plat::ScopedWorld>(std::move(w));
  }
  void TearDown() override { scoped_.reset(); }

  // Looks up the current world on each call, so it is usable only between SetUpWorld and TearDown.
  plat::PrinterSystem& cups() { return plat::world().printers(); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // test is marked failed and the caller still gets whatever the list holds.
  std::vector<plat::PrintQueue> Queues() {
    std::vector<plat::PrintQueue> q;
    EXPECT_EQ(cups().ListQueues(&q), plat::Err::Ok) << cups().LastErrorText();
    return q;
  }
  // Compares the whole shown name, not the queue name. The result points into the caller's vector,
  // so that vector must outlive it; null means no such queue.
  const plat::PrintQueue* Shown(const std::vector<plat::PrintQueue>& qs, const std::string& shown) {
    auto it = std::find_if(qs.begin(), qs.end(), [&](const plat::PrintQueue& q) { return q.ShownName() == shown; });
    return it == qs.end() ? nullptr : &*it;
  }
  std::string Ppd(const char* pinFolder, const char* file) {
    return kp_test::ShippedData() + "/NorvikDriver/NorvikDriver/" + pinFolder + "/" + file;
  }
  // Runs the worker in the calling thread with a fresh CInstallInfo. The reason is copied to
  // problem_ before info goes out of scope, and each run overwrites it, so a check on problem_
  // speaks of the latest run.
  int Run(const InstallRequest& r, RecordingView& view) {
    CInstallInfo info(kp_test::ShippedData());
    // Starts at 0, which is neither the 1 nor the -1 the tests expect, so a worker that stores no
    // outcome fails the check.
    std::atomic<int> result{0};
    installer::InstallWorker(info, view, r, result);
    problem_ = info.Problem();
    return result.load();
  }

  std::unique_ptr<plat::ScopedWorld> scoped_;
  std::string problem_;
};

TEST_F(CupsWorker, LmModelReplacesItsOlderQueueIsDefaultShownByItsChineseNameAndPrintsTheTestPage) {
  PrivateCupsd cupsd;
  SetUpWorld(false, cupsd);
  // An earlier installation (already renamed), with a job waiting, and a printer whose
  // name only begins with the same text.
  ASSERT_EQ(cups().AddQueue({"Norvik_LM-7614", "Norvik 澜光7614", "file:///dev/null", Ppd("Norvik 9pin", "nlm7614.ppd")}),
            plat::Err::Ok)
      << cups().LastErrorText();
  // Same driver and device as the older queue and a name that starts alike, so only a comparison
  // of the full name keeps the two apart.
  ASSERT_EQ(cups().AddQueue({"Till", "Norvik 澜光7614 shop till", "file:///dev/null", Ppd("Norvik 9pin", "nlm7614.ppd")}),
            plat::Err::Ok);
  // The id is not used later; the job only has to exist, so that the count at the end can tell
  // whether the older queue's jobs went with it.
  int oldJob = 0;
  ASSERT_EQ(cups().PrintTestPage("Norvik_LM-7614", &oldJob), plat::Err::Ok) << cups().LastErrorText();

  RecordingView view;
  EXPECT_EQ(Run({"澜光7614", "file:///dev/null", true, true}, view), 1) << problem_ << cupsd.Log();
  // The whole vector is compared, so a missing, extra or reordered status fails. With both flags
  // set, the default printer and test page steps appear between the driver's success and the end.
  EXPECT_EQ(view.statuses, (std::vector<std::string>{"正在安装打印机驱动", "打印机驱动安装成功", "正在设置为默认打印机",
                                                     "正在打印测试页", "打印机驱动安装过程完成"}));
  EXPECT_EQ(view.messages, std::vector<std::string>{"OK|打印机驱动安装成功！"});

  const auto qs = Queues();
  // Two queues before and two after: the older one is replaced and the till stays. Three would
  // mean the new queue was added beside the older one.
  ASSERT_EQ(qs.size(), 2u);
  const plat::PrintQueue* q = Shown(qs, "Norvik 澜光7614");
  ASSERT_TRUE(q);
  // The older queue's name is used again, with no numeric suffix.
  EXPECT_EQ(q->name, "Norvik_LM-7614");
  EXPECT_TRUE(q->isDefault);
  EXPECT_TRUE(q->enabled);
  EXPECT_TRUE(q->accepting);
  EXPECT_NE(q->makeModel.find("Norvik LM-7614"), std::string::npos) << q->makeModel;
  EXPECT_TRUE(Shown(qs, "Norvik 澜光7614 shop till")) << "a name that only begins the same is left alone";

  std::vector<plat::PrintJob> jobs;
  ASSERT_EQ(cups().ListJobs(q->name, &jobs), plat::Err::Ok);
  // The server runs with PreserveJobHistory Yes, so a finished test page stays on record. Two jobs
  // here would mean the older queue's job had survived under the reused name.
  ASSERT_EQ(jobs.size(), 1u) << "the old queue's job was purged with it";
  EXPECT_EQ(jobs[0].name, "Test Page");
}

TEST_F(CupsWorker, NonLmModelKeepsItsPrinterNameAndIsNotMadeDefaultUnlessAsked) {
  PrivateCupsd cupsd;
  SetUpWorld(false, cupsd);
  RecordingView view;
  EXPECT_EQ(Run({"NX-2480", "file:///dev/null", false, false}, view), 1) << problem_;
  const auto qs = Queues();
  const plat::PrintQueue* q = Shown(qs, "Norvik NX-2480");
  ASSERT_TRUE(q);
  // CUPS queue names cannot hold a space, so the shown name "Norvik NX-2480" appears here with an
  // underscore.
  EXPECT_EQ(q->name, "Norvik_NX-2480");
  EXPECT_FALSE(q->isDefault);
  EXPECT_NE(q->makeModel.find("Norvik NX-2480"), std::string::npos) << q->makeModel;
}

TEST_F(CupsWorker, AttachedPrinterOfTheMakerGetsAQueueOnItsOwnDeviceWhateverPortWasChosen) {
  PrivateCupsd cupsd;
  SetUpWorld(true, cupsd);
  RecordingView view;
  EXPECT_EQ(Run({"澜光7614", "COM1:", false, false}, view), 1) << problem_ << cupsd.Log();
  const plat::PrintQueue* q = nullptr;
  const auto qs = Queues();
  q = Shown(qs, "Norvik 澜光7614");
  ASSERT_TRUE(q);
  // COM1: was requested, yet the queue must point at the simulated USB printer, down to its serial
  // number.
  EXPECT_EQ(q->deviceUri, "usb://Norvik/LM-7614?serial=VP000001");

  // A driver that does not fit the attached printer is not installed on it.
  RecordingView view2;
  // Runs against the same world and server as the first installation, so the attached printer is
  // still the LM-7614 and the NX-2480 driver must be turned down.
  EXPECT_EQ(Run({"NX-2480", "COM1:", false, false}, view2), -1);
  EXPECT_NE(problem_.find("does not fit"), std::string::npos) << problem_;
  EXPECT_FALSE(Shown(Queues(), "Norvik NX-2480"));
}

TEST_F(CupsWorker, RefusedAuthorisationFailsAndLeavesTheOlderQueueAsItWas) {
  // The password rule covers adding, changing, deleting, setting the default and purging. Listing
  // falls under the open rule, so the queues can still be counted before and after.
  PrivateCupsd cupsd(/*requireAuth=*/true);
  SetUpWorld(false, cupsd);
  std::vector<plat::PrintQueue> before = Queues();
  int asked = 0;
  cups().SetPasswordQuestion([&](const std::string&, std::string*) {
    ++asked;
    return false;  // the user declines
  });
  RecordingView view;
  EXPECT_EQ(Run({"澜光7625", "file:///dev/null", true, true}, view), -1);
  // At least one question proves the refusal went through the password path; how often it is
  // repeated is left open.
  EXPECT_GE(asked, 1);
  EXPECT_NE(problem_.find("not authorised"), std::string::npos) << problem_;
  EXPECT_EQ(view.messages, std::vector<std::string>{"OK|打印机驱动安装失败！|error"});
  EXPECT_EQ(Queues().size(), before.size()) << "nothing half-installed";
}

TEST_F(CupsWorker, ServerThatDoesNotAnswerFailsWithAClearReason) {
  PrivateCupsd cupsd;
  SetUpWorld(false, cupsd);
  // Nothing listens on this path, although the private cupsd itself is up. The folder belongs to
  // this test, so no other server can be behind the name.
  cups().SetServer(cupsd.Folder() + "/no-such.sock");
  RecordingView view;
  EXPECT_EQ(Run({"NX-2480", "file:///dev/null", true, false}, view), -1);
  EXPECT_NE(problem_.find("does not answer"), std::string::npos) << problem_;
  EXPECT_EQ(view.statuses.back(), "打印机驱动安装失败");
}

TEST_F(CupsWorker, QueueOfAnotherPrinterWithTheSameQueueNameIsLeftAlone) {
  PrivateCupsd cupsd;
  SetUpWorld(false, cupsd);
  // Takes the queue name the worker would choose for DP-930 but carries another description, so
  // the two kinds of name disagree.
  ASSERT_EQ(cups().AddQueue({"Norvik_DP-930", "Front desk", "file:///dev/null", Ppd("Norvik 9pin", "ndp930.ppd")}),
            plat::Err::Ok);
  RecordingView view;
  EXPECT_EQ(Run({"DP-930", "file:///dev/null", false, false}, view), 1) << problem_;
  const auto qs = Queues();
  ASSERT_TRUE(Shown(qs, "Front desk"));
  EXPECT_EQ(Shown(qs, "Front desk")->name, "Norvik_DP-930");
  ASSERT_TRUE(Shown(qs, "Norvik DP-930"));
  // The plain name is taken, so the new queue gets the suffix _2 while the shown name stays
  // unchanged.
  EXPECT_EQ(Shown(qs, "Norvik DP-930")->name, "Norvik_DP-930_2");
}

// CUPS finds queue names without regard to case, and a description is only a label: a
// user's queue whose name differs from ours only in case, or that carries our printer's
// description (even with our driver), keeps its description, device, driver and jobs.
TEST_F(CupsWorker, UsersQueuesAreNeitherTakenOverNorDeleted) {
  PrivateCupsd cupsd;
  SetUpWorld(false, cupsd);
  // Differs from Norvik_NX-2480 only in case and uses the DP-930 driver, so a takeover would show
  // in the description, the device or the model.
  ASSERT_EQ(cups().AddQueue({"norvik_nx-2480", "Accounting", "socket://127.0.0.1:9", Ppd("Norvik 9pin", "ndp930.ppd")}),
            plat::Err::Ok)
      << cups().LastErrorText();
  // Has the description and driver of our DP-960 but no mark, the field that reads "prninstall" on
  // a queue the worker made.
  ASSERT_EQ(cups().AddQueue({"OtherQ", "Norvik DP-960", "file:///dev/null", Ppd("Norvik 9pin", "ndp960.ppd")}),
            plat::Err::Ok);
  int job = 0;
  ASSERT_EQ(cups().PrintTestPage("OtherQ", &job), plat::Err::Ok) << cups().LastErrorText();

  RecordingView view;
  EXPECT_EQ(Run({"NX-2480", "file:///dev/null", false, false}, view), 1) << problem_;
  EXPECT_EQ(Run({"DP-960", "file:///dev/null", false, false}, view), 1) << problem_;

  const auto qs = Queues();
  // Searches by exact queue name, because after the runs two queues share the description "Norvik
  // DP-960" and Shown would return just the first.
  auto named = [&](const std::string& n) -> const plat::PrintQueue* {
    auto it = std::find_if(qs.begin(), qs.end(), [&](const plat::PrintQueue& q) { return q.name == n; });
    return it == qs.end() ? nullptr : &*it;
  };
  const plat::PrintQueue* accounting = named("norvik_nx-2480");
  ASSERT_TRUE(accounting);
  EXPECT_EQ(accounting->info, "Accounting");
  EXPECT_EQ(accounting->deviceUri, "socket://127.0.0.1:9");
  EXPECT_EQ(accounting->makeModel, "Norvik DP-930");
  ASSERT_TRUE(named("Norvik_NX-2480_2"));
  EXPECT_EQ(named("Norvik_NX-2480_2")->info, "Norvik NX-2480");
  EXPECT_EQ(named("Norvik_NX-2480_2")->mark, "prninstall");

  const plat::PrintQueue* other = named("OtherQ");
  ASSERT_TRUE(other) << "a queue that only carries the description is not ours";
  std::vector<plat::PrintJob> jobs;
  ASSERT_EQ(cups().ListJobs("OtherQ", &jobs), plat::Err::Ok);
  EXPECT_EQ(jobs.size(), 1u);
  // OtherQ shares only the description, not the queue name, so the plain name is free and no
  // suffix is needed.
  ASSERT_TRUE(named("Norvik_DP-960"));

  // Installing again replaces only the queue of ours.
  EXPECT_EQ(Run({"DP-960", "file:///dev/null", false, false}, view), 1) << problem_;
  const auto again = Queues();
  // Four queues both times: the two of the user and the two installed here. A fifth would mean the
  // second run had added a queue instead of replacing its own.
  EXPECT_EQ(again.size(), qs.size());
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const plat::PrintQueue& q) { return q.name == "OtherQ"; }), 1);
}

// A driver CUPS takes but cannot use (its filter is not there) fails the installation
// instead of a printer reported ready, and no queue stays.
TEST_F(CupsWorker, DriverCupsCannotUseFailsTheInstallationAndLeavesNoQueue) {
  PrivateCupsd cupsd;
  SetUpWorld(false, cupsd);
  std::ifstream shipped(Ppd("Norvik 9pin", "ndp960.ppd"));
  std::string good((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
  // Replaces the first line that begins with start and keeps the newlines around it. In "a\nbc\nd"
  // with start "b", at is 1 and end is 4, so two characters from position 2 are replaced. The
  // start must occur, and not on the first line, since the search needs a newline before it.
  auto replaceLine = [](std::string text, const std::string& start, const std::string& line) {
    const size_t at = text.find("\n" + start);
    const size_t end = text.find('\n', at + 1);
    return text.replace(at + 1, end - at - 1, line);
  };
  // The prefix also matches *cupsFilter2. The rest of the driver stays as shipped, so the filter
  // program that does not exist is what makes it unusable.
  std::string noFilter = replaceLine(good, "*cupsFilter", "*cupsFilter2: \"application/vnd.cups-raster application/vnd.cups-raster 0 kp-no-such-filter\"");
  // Gives the driver the same name that the catalogue below gives the model Broken.
  noFilter = replaceLine(noFilter, "*ModelName:", "*ModelName: \"Norvik Broken\"");
  kp_test::CatalogueFolder folder(
      "[PRINTER_SERIES]\nS\n[S]\nBroken\n[PRINTER_NAME]\nBroken=Norvik Broken\n[PRINTER_TYPE]\nNorvik Broken=9\n", false);
  const std::string drivers = folder.path() + "/NorvikDriver/NorvikDriver/Norvik 9pin";
  std::filesystem::create_directories(drivers);
  std::ofstream(drivers + "/Norvik.INF") << "// drivers\n";
  std::ofstream(drivers + "/broken.ppd") << noFilter;

  // Run reads the shipped data, so the worker is called directly here with the temporary
  // catalogue.
  CInstallInfo info(folder.path());
  RecordingView view;
  std::atomic<int> result{0};
  installer::InstallWorker(info, view, {"Broken", "file:///dev/null", true, false}, result);
  EXPECT_EQ(result.load(), -1);
  EXPECT_NE(info.Problem().find("cannot print: cups-missing-filter"), std::string::npos) << info.Problem();
  // The private server starts without queues, so an empty list shows that the failed one was
  // removed.
  EXPECT_TRUE(Queues().empty()) << "no unusable queue stays";
}

// A server that trickles, never answers, closes, answers garbage or answers without end:
// each operation ends by its deadline with the real reason, and an endless answer is cut.
TEST(CupsDeadline, MisbehavingServerEndsEachOperationWithItsReason) {
  using Mode = kp_test::FakeIppServer::Mode;
  struct Case {
    Mode mode;
    plat::Err err;
    const char* reason;
    uint32_t deadlineMs;
  };
  const std::string ppd =
      kp_test::ShippedData() + "/NorvikDriver/NorvikDriver/Norvik 9pin/ndp960.ppd";
  // A deadline of 1500 ms is reported as 2 s, in whole seconds. The endless answer gets 60 s, so
  // that the 16 MiB limit ends it and not the clock.
  for (const Case& c : {Case{Mode::Trickle, plat::Err::Timeout, "within 2 s (time-out)", 1500},
                        Case{Mode::Silent, plat::Err::Timeout, "within 2 s (time-out)", 1500},
                        Case{Mode::Close, plat::Err::Io, "closed the connection", 1500},
                        Case{Mode::Garbage, plat::Err::Io, "malformed answer", 1500},
                        Case{Mode::Endless, plat::Err::Io, "longer than 16 MiB", 60000}}) {
    // Each case has its own server and client, so a broken connection cannot carry over to the
    // next.
    kp_test::FakeIppServer server(c.mode);
    ASSERT_GT(server.Port(), 0);
    auto cups = plat::linux_world::MakeLinuxPrinterSystem();
    cups->SetServer(server.Server());
    cups->SetDeadline(c.deadlineMs);
    EXPECT_EQ(cups->ServerName(), server.Server()) << "the server with its port";
    std::vector<plat::PrintQueue> queues;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cups->ListQueues(&queues), c.err) << static_cast<int>(c.mode);
    EXPECT_NE(cups->LastErrorText().find(c.reason), std::string::npos) << static_cast<int>(c.mode) << ": " << cups->LastErrorText();
    // A request with a driver file to send; the endless answer is tried on a plain one.
    const plat::Err second = c.mode == Mode::Endless ? cups->SetDefault("q")
                                                     : cups->AddQueue({"q", "q", "file:///dev/null", ppd, "prninstall"});
    EXPECT_EQ(second, c.err) << static_cast<int>(c.mode);
    EXPECT_NE(cups->LastErrorText().find(c.reason), std::string::npos) << static_cast<int>(c.mode) << ": " << cups->LastErrorText();
    // "Success" is the system's text for error number 0; finding it would mean the reason came
    // from an error that was never set.
    EXPECT_EQ(cups->LastErrorText().find("Success"), std::string::npos);
    // Not a speed figure: an operation that had no end would never get here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(40)) << static_cast<int>(c.mode);
  }
}

}  // namespace
