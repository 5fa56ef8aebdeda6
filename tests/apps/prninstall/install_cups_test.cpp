// One installation through the installer's window, end to end: the virtual printer on
// USB is detected at start, "下一步" installs it into a private CUPS scheduler as the
// default printer with CUPS's test page, the worker's box arrives on the window's thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <algorithm>

#include "apps/prninstall/prninstall_window.h"
#include "installer_fixture.h"
#include "platform/linux/linux_world.h"
#include "private_cupsd.h"
#include "vprinter/sim_setup.h"

namespace prninstall {
namespace {

namespace ctl = installer::ctl;

TEST(WindowOnCups, DetectedUsbPrinterIsInstalledAsTheDefaultWithATestPage) {
  kp_test::PrivateCupsd cupsd;
  ASSERT_TRUE(cupsd.Running()) << cupsd.Error();
  plat::sim::SimOptions so;
  so.timeScale = 1;  // real time: the 500 ms device-ID limit stays well above scheduling noise
  auto cups = plat::linux_world::MakeLinuxPrinterSystem();
  ASSERT_TRUE(cups);
  cups->SetServer(cupsd.Socket());
  plat::ScopedWorld world(std::make_unique<kp_test::WorldWithPrinters>(
      vprinter::MakeSimWorldWithPrinter(nullptr, so), std::move(cups)));

  PrnInstallWindow window(kp_test::ShippedData());
  std::vector<QString> messages;
  window.SetMessageHook([&](const QString& t, const QString& c, lpt::MsgIcon) { messages.push_back(c + "|" + t); });
  window.Start();
  window.show();
  ASSERT_TRUE(messages.empty()) << messages.back().toStdString();
  EXPECT_TRUE(window.control(ctl::kUsbMessage)->isVisible());
  ASSERT_EQ(window.modelList()->count(), 1);

  QTest::mouseClick(qobject_cast<QRadioButton*>(window.control(ctl::kTestPageYes)), Qt::LeftButton);
  QTest::mouseClick(window.nextButton(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!window.InstallTimerActive(), 120000);
  EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("OK|打印机驱动安装成功！")}) << cupsd.Log();

  std::vector<plat::PrintQueue> queues;
  ASSERT_EQ(plat::world().printers().ListQueues(&queues), plat::Err::Ok);
  auto q = std::find_if(queues.begin(), queues.end(),
                        [](const plat::PrintQueue& p) { return p.ShownName() == "Norvik 澜光7614"; });
  ASSERT_NE(q, queues.end());
  EXPECT_EQ(q->deviceUri.rfind("usb://Norvik/LM-7614", 0), 0u) << q->deviceUri;
  EXPECT_TRUE(q->isDefault);
  std::vector<plat::PrintJob> jobs;
  ASSERT_EQ(plat::world().printers().ListJobs(q->name, &jobs), plat::Err::Ok);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "Test Page");
  EXPECT_TRUE(window.nextButton()->isEnabled());
  EXPECT_TRUE(window.close());
}

}  // namespace
}  // namespace prninstall
