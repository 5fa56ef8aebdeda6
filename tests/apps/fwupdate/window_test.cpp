// The updater's Qt window on the offscreen platform against the virtual printer: Enter
// starts the download, the bar runs to 100 % under the window's own timer, closing and
// Escape are refused while it runs, a pulled cable ends in the stall message, reset; the
// window in English.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <optional>

#include "apps/fwupdate/fwupdate_window.h"
#include "apps/fwupdate/virtual_cable.h"
#include "controls/download_dialogs.h"
#include "controls/new_static.h"
#include "controls/text_progress.h"
#include "vprinter/sim_setup.h"
#include "vprinter/vp_fixture.h"
#include "scoped_language.h"
#include "wait.h"

namespace fwupdate {
namespace {

namespace fs = std::filesystem;

// Plays the user of FwUpdateWindow: keys and clicks go in, and the tests read back the widgets,
// the timer state and the virtual printer's verdict. SetUp builds a chain from the ground up:
// simulated world with printer, cable on its parallel port, download engine, window. Message and
// question boxes are replaced by hooks that record into the fixture, and answer_ decides what a
// question returns. The English variant wraps the same fixture in a language setting that must
// exist before the window does.
struct Seen {
  QString text, caption;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: it fills printer_, which the next line uses, and makes the simulated world
    // the one that plat::world() returns.
    world_ = std::make_unique<plat::ScopedWorld>(vprinter::MakeSimWorldWithPrinter(&printer_, {.timeScale = 20.0}));
    cable_ = std::make_shared<VirtualCable>(printer_->RegisterPeer());
    dynamic_cast<plat::sim::SimWorld&>(plat::world()).AttachRawParallel(1, cable_);
    printer_->EnterLptDownloadMode();
    engine_ = std::make_unique<lpt::CLptDownload>();
    window_ = std::make_unique<FwUpdateWindow>(*engine_);
    window_->SetMessageHook([this](const QString& t, const QString& c, lpt::MsgIcon) { messages_.push_back({t, c}); });
    // answer_ is read when the question comes, so a test can change it between two presses.
    window_->SetQuestionHook([this](const QString& t, const QString&) {
      questions_.push_back(t);
      return answer_;
    });
    window_->show();
    file_ = fs::temp_directory_path() / ("fwupdate_win_" + std::to_string(::getpid()) + ".mot");
    auto image = vprinter::testing::SRecordImage("V6.00", 200);
    std::ofstream(file_, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                  static_cast<std::streamsize>(image.size()));
  }
  void TearDown() override {
    // Takes the chain down in reverse: the window was given a reference to the engine, and the
    // engine was made inside the simulated world, so neither may outlive what it stands on.
    window_.reset();
    engine_.reset();
    world_.reset();
    fs::remove(file_);
  }
  QString LastMessage() const { return messages_.empty() ? QString() : messages_.back().text; }

  std::shared_ptr<vprinter::VirtualPrinter> printer_;
  std::unique_ptr<plat::ScopedWorld> world_;
  std::shared_ptr<VirtualCable> cable_;
  std::unique_ptr<lpt::CLptDownload> engine_;
  std::unique_ptr<FwUpdateWindow> window_;
  std::vector<Seen> messages_;
  std::vector<QString> questions_;
  bool answer_ = true;
  fs::path file_;
};

TEST_F(WindowTest, FormAsTheUserSeesIt) {
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("Norvik Printer 下载升级程式 V1.1"));
  ASSERT_EQ(window_->portBox()->count(), 1);
  EXPECT_EQ(window_->portBox()->currentText(), QStringLiteral("并口"));
  EXPECT_TRUE(window_->startButton()->isDefault());
  EXPECT_EQ(controls::QtFileFilters(lpt::kImageFilter),
            (QStringList{"Edition Files (*.mot)", "Data Files (*.data)", "All Files (*)"}));
}

TEST_F(WindowTest, TheFormKeepsItsFullSizeBelowTheMenuBar) {
  // 453 × 355 dialog units at 1.5 × 1.625 pixels each, with the virtual printer's menu and without.
  const QSize full(453 * 3 / 2, 355 * 13 / 8);
  auto check = [&](const char* when) {
    QApplication::processEvents();
    const QRect form = window_->form()->geometry();
    // The products come before the divisions, which drop the remainder: 1359 / 2 = 679 and 4615 /
    // 8 = 576. Dividing 3 / 2 first would give 1.
    EXPECT_EQ(form.size(), full) << when;
    // QRect::bottom() is the last row inside the rectangle: a bar 20 high at 0 ends at 19, and the
    // form may begin at 20.
    EXPECT_GE(form.top(), window_->menuBar()->geometry().bottom() + 1) << when;
    EXPECT_TRUE(window_->rect().contains(form)) << when;
    EXPECT_EQ(window_->height(), window_->menuBar()->height() + full.height()) << when;
  };
  // With a bar of height 0 the checks below would show nothing about the room the menu takes.
  ASSERT_GT(window_->menuBar()->height(), 0);
  check("help menu");
  window_->AddVirtualPrinterMenu(cable_.get(), [] {});
  check("virtual printer menu");
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("Norvik Printer 下载升级程式 V1.1 — 虚拟打印机"));
}

TEST_F(WindowTest, EnterStartsAndTheBarRunsToSuccessUnderTheWindowsTimer) {
  QTest::keyClicks(window_->pathEdit(), QString::fromStdString(file_.string()));
  // The user first says no: the question has been asked, yet no timer may run.
  answer_ = false;
  QTest::keyClick(window_->pathEdit(), Qt::Key_Return);
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_FALSE(window_->TimerActive());

  answer_ = true;
  QTest::keyClick(window_->pathEdit(), Qt::Key_Return);
  ASSERT_EQ(questions_.size(), 2u);
  EXPECT_TRUE(window_->TimerActive());
  EXPECT_FALSE(window_->startButton()->isEnabled());
  EXPECT_FALSE(window_->cancelButton()->isEnabled());
  EXPECT_TRUE(window_->browseButton()->isEnabled());
  EXPECT_EQ(window_->progressBar()->prefix(), QStringLiteral("当前进度："));
  // Runs the event loop while it waits, so the window's own timer can tick; a plain sleep would
  // deliver no ticks at all.
  QTRY_COMPARE_WITH_TIMEOUT(messages_.size(), size_t(1), 60000);
  EXPECT_EQ(LastMessage(), QStringLiteral("打印机版本更新成功！"));
  EXPECT_EQ(messages_.back().caption, QStringLiteral("OK"));
  EXPECT_TRUE(window_->startButton()->isEnabled());
  EXPECT_EQ(window_->progressBar()->GetPos(), 0);
  // Asks the printer itself, as the window's message alone does not prove that the image was
  // accepted.
  EXPECT_EQ(printer_->LastImageVerdict(), vprinter::ImageVerdict::Accepted);
}

TEST_F(WindowTest, ClosingRefusedWhileDownloadingAndAPulledCableEndsInTheStallMessage) {
  cable_->PullAfterBytes(1000);
  window_->pathEdit()->setText(QString::fromStdString(file_.string()));
  QTest::mouseClick(window_->startButton(), Qt::LeftButton);
  ASSERT_TRUE(window_->TimerActive());
  window_->StopTimer();  // the ticks are the test's

  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(LastMessage(), QStringLiteral("正在下载打印机版本，请稍后再关闭！"));
  QTest::keyClick(window_.get(), Qt::Key_Escape);
  EXPECT_TRUE(window_->isVisible());
  // One message for close() and one for Escape: each refused attempt tells the user.
  EXPECT_EQ(messages_.size(), 2u);

  ASSERT_TRUE(kp_test::WaitUntil([&] { return cable_->Pulled(); }, std::chrono::minutes(2)));
  auto& page = window_->logic().page();
  // Ticks are given by hand, so the stall is reached without waiting for a real timer. It must be
  // declared within 202 of them, and the loop ends as soon as the page stops downloading.
  for (int i = 0; i < 202 && page.Downloading(); ++i) window_->logic().OnTimer();
  EXPECT_EQ(LastMessage(), QStringLiteral("更新版本过程中有错误发生！"));
  EXPECT_FALSE(engine_->driverReady);
  EXPECT_TRUE(window_->startButton()->isEnabled());

  QTest::mouseClick(window_->cancelButton(), Qt::LeftButton);  // reset
  EXPECT_EQ(window_->pathEdit()->text(), QString());
  EXPECT_EQ(window_->progressBar()->GetPos(), 0);
  EXPECT_TRUE(window_->close());
}

class EnglishWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    // An optional, so that the language can be set just before the window is built and released
    // only after the base TearDown has destroyed it.
    language_.emplace("fwupdate", KP_LOCALE, apps::Language::English);
    WindowTest::SetUp();
  }
  void TearDown() override {
    WindowTest::TearDown();
    language_.reset();
  }
  std::optional<kp_test::ScopedLanguage> language_;
};

TEST_F(EnglishWindowTest, EveryTextOfTheWindowAndItsBoxesIsEnglish) {
  window_->AddVirtualPrinterMenu(cable_.get(), [] {});
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("Norvik Printer Firmware Updater V1.1 — virtual printer"));
  EXPECT_EQ(window_->portBox()->currentText(), QStringLiteral("Parallel port"));
  EXPECT_EQ(window_->startButton()->text(), QStringLiteral("Next"));
  for (QWidget* w : window_->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    QString text;
    // Widgets of other classes leave the text empty and pass. Buttons add their tooltip, since the
    // user gets to see that as well.
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text() + b->toolTip();
    else if (auto* t = qobject_cast<controls::CNewStatic*>(w)) text = t->text();
    EXPECT_FALSE(kp_test::HasIdeograph(text)) << text.toStdString();
  }
  for (QAction* menu : window_->findChild<QMenuBar*>()->actions()) {
    EXPECT_FALSE(kp_test::HasIdeograph(menu->text())) << menu->text().toStdString();
    for (QAction* a : menu->menu()->actions()) EXPECT_FALSE(kp_test::HasIdeograph(a->text())) << a->text().toStdString();
  }

  QTest::mouseClick(window_->startButton(), Qt::LeftButton);
  EXPECT_EQ(LastMessage(), QStringLiteral("Please choose a printer firmware file!"));
  QTest::keyClicks(window_->pathEdit(), QString::fromStdString(file_.string()));
  // Answering no ends the test at the question, with no download left running when TearDown comes.
  answer_ = false;
  QTest::mouseClick(window_->startButton(), Qt::LeftButton);
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_TRUE(questions_[0].startsWith(QStringLiteral("Update the firmware now?"))) << questions_[0].toStdString();
}

}  // namespace
}  // namespace fwupdate
