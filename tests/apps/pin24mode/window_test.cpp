// Pin24Mode's window on the offscreen platform: its colours and button, a click that
// reaches the virtual printer, and a failure shown while the window stays usable; the
// window and its failure in English.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "apps/pin24mode/pin24_window.h"
#include "platform/sim/sim_world.h"
#include "vprinter/sim_setup.h"
#include "scoped_language.h"

namespace pin24app {
namespace {

// Clicks through a Pin24Window over a simulated world and checks what the user sees and how the
// virtual printer ends up. The world goes in before the window is built, so the window's work
// meets the simulated ports. A click returns before the outcome is known, so the tests wait on the
// button and the logic, or on the texts the message hook collects. Taking lpt1 out of the
// simulated world brings about the failure.
TEST(Pin24Window, ClickSwitchesThePrinterAndFailuresKeepTheWindowUsable) {
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  plat::ScopedWorld world(vprinter::MakeSimWorldWithPrinter(&printer, {.timeScale = 50.0}));
  Pin24Window w;
  std::vector<QString> shown;
  w.SetMessageHook([&](const QString& t) { shown.push_back(t); });
  w.show();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("KD-529地税专用"));
  EXPECT_EQ(w.palette().color(QPalette::Window), QColor(255, 255, 192));
  EXPECT_EQ(w.button()->text(), QStringLiteral("Pin24Mode"));

  QTest::mouseClick(w.button(), Qt::LeftButton);
  // The wait runs the event loop, so work that ends after the click can still report back; Pins()
  // read any earlier could show the old setting.
  QTRY_VERIFY_WITH_TIMEOUT(w.button()->isEnabled() && !w.logic().Busy(), 20000);
  EXPECT_EQ(printer->Pins(), 24);
  EXPECT_TRUE(shown.empty());

  // A cast to a reference throws when the installed world is not the simulated one, so the test
  // cannot go on with the port still present.
  dynamic_cast<plat::sim::SimWorld&>(plat::world()).Port("lpt1")->SetPresent(false);
  QTest::mouseClick(w.button(), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(shown.size(), size_t(1), 20000);
  EXPECT_TRUE(w.button()->isEnabled());
}

TEST(Pin24Window, ButtonPlacedFromTheClientAreaAndTheCaptionFollowsTheVirtualPrinterRule) {
  Pin24Window plain;
  // 840, 720, 2295 and 1095 twips from the client area's corner, 15 twips a pixel.
  EXPECT_EQ(plain.button()->geometry(), QRect(56, 48, 153, 73));
  // The right edge is at 56 + 153 = 209 and the bottom at 48 + 73 = 121, which the client area
  // must hold.
  EXPECT_TRUE(plain.rect().contains(plain.button()->geometry()));
  EXPECT_EQ(plain.windowTitle(), QStringLiteral("KD-529地税专用"));
  Pin24Window simulated(true);
  EXPECT_EQ(simulated.windowTitle(), QStringLiteral("KD-529地税专用 — 虚拟打印机"));
}

TEST(Pin24Window, InEnglishTheTitleAndTheFailureAreEnglish) {
  // Declared first and so destroyed last: English is in force for the window's whole life.
  kp_test::ScopedLanguage english("pin24mode", KP_LOCALE, apps::Language::English);
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  plat::ScopedWorld world(vprinter::MakeSimWorldWithPrinter(&printer, {.timeScale = 50.0}));
  Pin24Window w;
  std::vector<QString> shown;
  w.SetMessageHook([&](const QString& t) { shown.push_back(t); });
  w.show();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("KD-529 for the local tax office"));
  dynamic_cast<plat::sim::SimWorld&>(plat::world()).Port("lpt1")->SetPresent(false);
  QTest::mouseClick(w.button(), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(shown.size(), size_t(1), 20000);
  // A time-out above returns from the test, so shown[0] exists here. The wording is left free.
  EXPECT_FALSE(shown[0].isEmpty());
  EXPECT_FALSE(kp_test::HasIdeograph(shown[0])) << shown[0].toStdString();
}

}  // namespace
}  // namespace pin24app
