// The installation worker end to end against a private CUPS scheduler started here.
#include <gtest/gtest.h>

#include <algorithm>

#include "installer/install_info.h"
#include "installer/install_worker.h"
#include "installer_fixture.h"
#include "platform/linux/linux_world.h"
#include "private_cupsd.h"
#include "vprinter/sim_setup.h"

namespace {

using installer::CInstallInfo;
using installer::InstallRequest;
using kptest::PrivateCupsd;
using kptest::RecordingView;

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
    cups->SetServer(cupsd.Socket());
    auto w = std::make_unique<kptest::WorldWithPrinters>(std::move(sim), std::move(cups));
    scoped_ = std::make_unique<plat::ScopedWorld>(std::move(w));
  }
  void TearDown() override { scoped_.reset(); }

  plat::PrinterSystem& cups() { return plat::world().printers(); }

  std::vector<plat::PrintQueue> Queues() {
    std::vector<plat::PrintQueue> q;
    EXPECT_EQ(cups().ListQueues(&q), plat::Err::Ok) << cups().LastErrorText();
    return q;
  }
  const plat::PrintQueue* Shown(const std::vector<plat::PrintQueue>& qs, const std::string& shown) {
    auto it = std::find_if(qs.begin(), qs.end(), [&](const plat::PrintQueue& q) { return q.ShownName() == shown; });
    return it == qs.end() ? nullptr : &*it;
  }
  std::string Ppd(const char* pinFolder, const char* file) {
    return kptest::ShippedData() + "/NorvikDriver/NorvikDriver/" + pinFolder + "/" + file;
  }
  int Run(const InstallRequest& r, RecordingView& view) {
    CInstallInfo info(kptest::ShippedData());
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
  ASSERT_EQ(cups().AddQueue({"Till", "Norvik 澜光7614 shop till", "file:///dev/null", Ppd("Norvik 9pin", "nlm7614.ppd")}),
            plat::Err::Ok);
  int oldJob = 0;
  ASSERT_EQ(cups().PrintTestPage("Norvik_LM-7614", &oldJob), plat::Err::Ok) << cups().LastErrorText();

  RecordingView view;
  EXPECT_EQ(Run({"澜光7614", "file:///dev/null", true, true}, view), 1) << problem_ << cupsd.Log();
  EXPECT_EQ(view.statuses, (std::vector<std::string>{"正在安装打印机驱动", "打印机驱动安装成功", "正在设置为默认打印机",
                                                     "正在打印测试页", "打印机驱动安装过程完成"}));
  EXPECT_EQ(view.messages, std::vector<std::string>{"OK|打印机驱动安装成功！"});

  const auto qs = Queues();
  ASSERT_EQ(qs.size(), 2u);
  const plat::PrintQueue* q = Shown(qs, "Norvik 澜光7614");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "Norvik_LM-7614");
  EXPECT_TRUE(q->isDefault);
  EXPECT_TRUE(q->enabled);
  EXPECT_TRUE(q->accepting);
  EXPECT_NE(q->makeModel.find("Norvik LM-7614"), std::string::npos) << q->makeModel;
  EXPECT_TRUE(Shown(qs, "Norvik 澜光7614 shop till")) << "a name that only begins the same is left alone";

  std::vector<plat::PrintJob> jobs;
  ASSERT_EQ(cups().ListJobs(q->name, &jobs), plat::Err::Ok);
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
  EXPECT_EQ(q->deviceUri, "usb://Norvik/LM-7614?serial=VP000001");

  // A driver that does not fit the attached printer is not installed on it.
  RecordingView view2;
  EXPECT_EQ(Run({"NX-2480", "COM1:", false, false}, view2), -1);
  EXPECT_NE(problem_.find("does not fit"), std::string::npos) << problem_;
  EXPECT_FALSE(Shown(Queues(), "Norvik NX-2480"));
}

TEST_F(CupsWorker, RefusedAuthorisationFailsAndLeavesTheOlderQueueAsItWas) {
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
  EXPECT_GE(asked, 1);
  EXPECT_NE(problem_.find("not authorised"), std::string::npos) << problem_;
  EXPECT_EQ(view.messages, std::vector<std::string>{"OK|打印机驱动安装失败！|error"});
  EXPECT_EQ(Queues().size(), before.size()) << "nothing half-installed";
}

TEST_F(CupsWorker, ServerThatDoesNotAnswerFailsWithAClearReason) {
  PrivateCupsd cupsd;
  SetUpWorld(false, cupsd);
  cups().SetServer(cupsd.Folder() + "/no-such.sock");
  RecordingView view;
  EXPECT_EQ(Run({"NX-2480", "file:///dev/null", true, false}, view), -1);
  EXPECT_NE(problem_.find("does not answer"), std::string::npos) << problem_;
  EXPECT_EQ(view.statuses.back(), "打印机驱动安装失败");
}

TEST_F(CupsWorker, QueueOfAnotherPrinterWithTheSameQueueNameIsLeftAlone) {
  PrivateCupsd cupsd;
  SetUpWorld(false, cupsd);
  ASSERT_EQ(cups().AddQueue({"Norvik_DP-930", "Front desk", "file:///dev/null", Ppd("Norvik 9pin", "ndp930.ppd")}),
            plat::Err::Ok);
  RecordingView view;
  EXPECT_EQ(Run({"DP-930", "file:///dev/null", false, false}, view), 1) << problem_;
  const auto qs = Queues();
  ASSERT_TRUE(Shown(qs, "Front desk"));
  EXPECT_EQ(Shown(qs, "Front desk")->name, "Norvik_DP-930");
  ASSERT_TRUE(Shown(qs, "Norvik DP-930"));
  EXPECT_EQ(Shown(qs, "Norvik DP-930")->name, "Norvik_DP-930_2");
}

}  // namespace
