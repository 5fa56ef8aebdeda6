// The installer's Qt window on the offscreen platform: the form as the user sees it, the
// page buttons with their faces, Enter doing nothing, the guards while a worker runs,
// an installation whose box comes from the worker, and a firmware download against the
// virtual printer under the window's own timer; the window in English, and Qt's own boxes
// in the program's language.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <filesystem>
#include <fstream>

#include "apps/prninstall/prninstall_window.h"
#include "controls/button_st.h"
#include "controls/download_dialogs.h"
#include "controls/new_static.h"
#include "controls/text_progress.h"
#include "vprinter/sim_setup.h"
#include "vprinter/vp_fixture.h"
#include "scoped_language.h"

namespace prninstall {
namespace {

namespace fs = std::filesystem;
namespace ctl = installer::ctl;

// Drives the installer window over a simulated machine. Each test calls Open, which installs the
// world, builds the window in it and replaces the message and question boxes with hooks, then
// clicks buttons and reads the widgets back. Messages collect in messages_ as "caption|text", and
// inBox_ lets a test act while a box counts as open. Long jobs report through the window's timers,
// so the tests wait in a macro that keeps the event loop turning. The language test at the end
// needs no window of its own.
class WindowTest : public ::testing::Test {
 protected:
  // With usbPrinter false no printer is made and printer_ stays null, so such tests must not touch
  // it.
  void Open(bool usbPrinter, double timeScale = 1) {
    plat::sim::SimOptions so;
    so.timeScale = timeScale;
    auto w = usbPrinter ? vprinter::MakeSimWorldWithPrinter(&printer_, so) : std::make_unique<plat::sim::SimWorld>(so);
    // Taken before the move below; it stays valid only until world_ is reset.
    sim_ = w.get();
    world_ = std::make_unique<plat::ScopedWorld>(std::move(w));
    window_ = std::make_unique<PrnInstallWindow>(KP_INSTALLER_DATA);
    // The hooks go in before Start, so a message raised during start-up is recorded too and cannot
    // block the test in a modal box.
    window_->SetMessageHook([this](const QString& t, const QString& c, lpt::MsgIcon) {
      messages_.push_back(c + "|" + t);
      // Runs after the message is stored, so messages raised from inside the box come later in the
      // list.
      if (inBox_) inBox_();
    });
    window_->SetQuestionHook([](const QString&, const QString&) { return true; });
    window_->Start();
    window_->show();
  }
  void TearDown() override {
    // The window goes first, while the world it was started in still exists.
    window_.reset();
    if (printer_) printer_->Stop();  // a pending restart ends before its world goes
    world_.reset();
  }
  // Qt reports a widget as visible only when its parents are shown as well, so this needs the
  // show() in Open.
  bool Visible(int id) { return window_->control(id)->isVisible(); }
  QString Last() const { return messages_.empty() ? QString() : messages_.back(); }
  // The cast is unchecked: the id must belong to a CNewStatic. The USB message is a QLabel and is
  // read with qobject_cast instead.
  QString Text(int id) { return static_cast<controls::CNewStatic*>(window_->control(id))->text(); }

  std::shared_ptr<vprinter::VirtualPrinter> printer_;
  plat::sim::SimWorld* sim_ = nullptr;
  std::unique_ptr<plat::ScopedWorld> world_;
  std::unique_ptr<PrnInstallWindow> window_;
  std::vector<QString> messages_;
  std::function<void()> inBox_;
};

TEST_F(WindowTest, FormAsTheUserSeesItWithTheDetectedPrinter) {
  Open(true);
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("Norvik PrnInstall V1.107.0"));
  // Both sizes fit 1.5 pixels per unit across and 1.625 down: 564 × 1.5 = 846, and 354 × 1.625 =
  // 575.25, cut to 575.
  EXPECT_EQ(window_->size(), QSize(846, 575));  // 564 × 354 dialog units
  EXPECT_EQ(window_->control(ctl::kNext)->geometry(), QRect(651, 513, 120, 22));
  EXPECT_EQ(window_->pageButton(ctl::kPageManual)->geometry(), QRect(27, 203, 151, 32));
  EXPECT_FALSE(window_->windowIcon().isNull());
  EXPECT_TRUE(messages_.empty()) << Last().toStdString();
  EXPECT_EQ(Text(ctl::kTitle), QStringLiteral("驱动程序安装"));
  EXPECT_TRUE(Visible(ctl::kUsbMessage));
  // With the printer found on USB there is no port to choose, so the message shows and the port
  // box with its label stays hidden.
  EXPECT_FALSE(Visible(ctl::kPortBox));
  EXPECT_FALSE(Visible(ctl::kPortLabel));
  EXPECT_TRUE(Visible(ctl::kModelList));
  EXPECT_FALSE(Visible(ctl::kProgress));
  EXPECT_FALSE(Visible(ctl::kManualHint1));
  for (int id : {ctl::kBackground, ctl::kPageInstall, ctl::kPageManual, ctl::kPageUpdate, ctl::kExit, ctl::kTitle,
                 ctl::kReset, ctl::kNext})
    EXPECT_TRUE(Visible(id)) << id;
  auto* usb = qobject_cast<QLabel*>(window_->control(ctl::kUsbMessage));
  EXPECT_EQ(usb->text(), QStringLiteral("软件自动检测到与打印机连接的USB端口为：USB001"));
  ASSERT_EQ(window_->modelList()->count(), 1);
  EXPECT_EQ(window_->modelList()->currentItem()->text(), QStringLiteral("澜光7614"));
  EXPECT_TRUE(window_->ShowsHighlightAtRest(ctl::kPageInstall));

  QTest::mouseClick(window_->pageButton(ctl::kPageManual), Qt::LeftButton);
  EXPECT_EQ(Text(ctl::kTitle), QStringLiteral("操作手册浏览"));
  EXPECT_TRUE(window_->ShowsHighlightAtRest(ctl::kPageManual));
  // The highlight has to move, not just appear: the button of the page left behind must lose it.
  EXPECT_FALSE(window_->ShowsHighlightAtRest(ctl::kPageInstall));
  EXPECT_TRUE(Visible(ctl::kManualHint1));
  EXPECT_FALSE(Visible(ctl::kUsbMessage));
  EXPECT_GT(window_->seriesBox()->count(), 1);

  QTest::mouseClick(window_->pageButton(ctl::kPageUpdate), Qt::LeftButton);
  EXPECT_EQ(Text(ctl::kTitle), QStringLiteral("下载升级程式"));
  EXPECT_TRUE(Visible(ctl::kPortBox));
  EXPECT_EQ(window_->portBox()->currentText(), QStringLiteral("并口"));
  EXPECT_TRUE(Visible(ctl::kWarningPicture));
  EXPECT_EQ(Text(ctl::kWarning1), QStringLiteral("建议由专业技术工程师进行本操作"));
  EXPECT_FALSE(Visible(ctl::kModelList));

  // Enter does nothing: no page action, the window stays.
  QTest::keyClick(window_.get(), Qt::Key_Return);
  // A line edit passes Return on to its dialog, which by default presses a button, so the key is
  // tried from a child as well as on the window itself.
  QTest::keyClick(window_->pathEdit(), Qt::Key_Return);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(messages_.empty()) << Last().toStdString();

  QTest::mouseClick(window_->pageButton(ctl::kExit), Qt::LeftButton);
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(window_->result(), QDialog::Accepted);
}

TEST_F(WindowTest, InstallRunsUnderTimerOneWithTheGuardsAndGivesTheButtonsBack) {
  Open(false);
  EXPECT_EQ(window_->portBox()->currentText(), QStringLiteral("LPT1:"));
  // Set before the click, because the box comes up later, while the wait below turns the event
  // loop.
  inBox_ = [this] {
    // The worker's box is up: the guards hold.
    EXPECT_TRUE(window_->logic().Installing());
    EXPECT_FALSE(window_->nextButton()->isEnabled());
    EXPECT_FALSE(window_->resetButton()->isEnabled());
    QTest::mouseClick(window_->pageButton(ctl::kPageManual), Qt::LeftButton);
    EXPECT_EQ(window_->logic().currentPage, installer::kInstallPage);
    inBox_ = nullptr;
    // close() returns false when the window refuses the close event. The Exit button is a separate
    // path with its own wording, hence two different messages below.
    EXPECT_FALSE(window_->close());
    QTest::mouseClick(window_->pageButton(ctl::kExit), Qt::LeftButton);
  };
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  EXPECT_TRUE(window_->InstallTimerActive());
  // The wait processes events, which the timer needs in order to tick; the 60 seconds are only a
  // bound for failure.
  QTRY_VERIFY_WITH_TIMEOUT(!window_->InstallTimerActive(), 60000);
  // Three in order: the worker's success box, then the refused close and the refused exit made
  // from inside it. The check is fatal because the lines below index the list.
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_EQ(messages_[0], QStringLiteral("OK|打印机驱动安装成功！"));
  EXPECT_EQ(messages_[1], QStringLiteral("PrnInstall|正在安装打印机驱动，请稍后再关闭！"));
  EXPECT_EQ(messages_[2], QStringLiteral("PrnInstall|正在安装打印机驱动，请稍后再退出！"));
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(window_->nextButton()->isEnabled());
  EXPECT_TRUE(window_->resetButton()->isEnabled());
  EXPECT_EQ(Text(ctl::kStatus), QStringLiteral("打印机驱动安装过程完成"));
  // Looks past the window's own words: the simulated print system must really have a default queue
  // now.
  EXPECT_FALSE(sim_->memPrinters().DefaultQueue().empty());
  EXPECT_TRUE(window_->close());
}

TEST_F(WindowTest, CupsPasswordIsAskedInADialogOfTheWindowOnItsThread) {
  Open(false);
  sim_->memPrinters().RequirePassword("s3cret");
  int asked = 0;
  window_->SetPasswordHook([&](const QString& prompt) -> std::optional<QString> {
    ++asked;
    // Widgets may be used only on the application's thread, so the worker's question has to be
    // carried over to it.
    EXPECT_EQ(QThread::currentThread(), qApp->thread());
    EXPECT_FALSE(prompt.isEmpty());
    return QStringLiteral("s3cret");
  });
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!window_->InstallTimerActive(), 60000);
  // Only a lower bound, so the test does not fix how often the print system asks.
  EXPECT_GE(asked, 1);
  EXPECT_EQ(messages_.front(), QStringLiteral("OK|打印机驱动安装成功！"));
  EXPECT_FALSE(sim_->memPrinters().DefaultQueue().empty());
}

TEST_F(WindowTest, FirmwarePageDownloadsToTheVirtualPrinterUnderItsOwnBar) {
  // The simulated clock runs 20 times as fast, so the 60 second wait below covers 1200 simulated
  // seconds.
  Open(true, 20);
  // The process id keeps test processes running side by side from sharing the file.
  const fs::path file = fs::temp_directory_path() / ("prninstall_win_" + std::to_string(::getpid()) + ".mot");
  auto image = vprinter::testing::SRecordImage("V6.00", 200);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the window reads it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  printer_->EnterLptDownloadMode();
  QTest::mouseClick(window_->pageButton(ctl::kPageUpdate), Qt::LeftButton);
  window_->SetFileHook([&](const QString& initial, const QStringList& filters) -> std::optional<QString> {
    EXPECT_EQ(initial, QStringLiteral("*.mot"));
    EXPECT_EQ(filters.front(), QStringLiteral("Edition Files (*.mot)"));
    return QString::fromStdString(file.string());
  });
  QTest::mouseClick(qobject_cast<QPushButton*>(window_->control(ctl::kBrowse)), Qt::LeftButton);
  EXPECT_EQ(window_->pathEdit()->text().toStdString(), file.string());
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  // The click itself starts the timer, so this holds at once, without waiting.
  EXPECT_TRUE(window_->DownloadTimerActive());
  EXPECT_FALSE(window_->nextButton()->isEnabled());
  EXPECT_EQ(window_->progressBar()->prefix(), QStringLiteral("当前进度："));
  EXPECT_FALSE(window_->close());
  EXPECT_EQ(Last(), QStringLiteral("PrnInstall|正在下载打印机版本，请稍后再关闭！"));
  QTRY_VERIFY_WITH_TIMEOUT(!window_->DownloadTimerActive(), 60000);
  EXPECT_EQ(Last(), QStringLiteral("OK|打印机版本更新成功！"));
  // Asks the printer as well, since the success message alone shows only what the window believes.
  EXPECT_EQ(printer_->LastImageVerdict(), vprinter::ImageVerdict::Accepted);
  EXPECT_TRUE(window_->nextButton()->isEnabled());
  QTest::mouseClick(window_->resetButton(), Qt::LeftButton);
  EXPECT_EQ(window_->pathEdit()->text(), QString());
  fs::remove(file);
}

TEST_F(WindowTest, InAnEnglishLocaleEveryTextOfTheWindowIsEnglishButTheCataloguesNames) {
  // Comes before Open so that the window is built and started in English.
  kp_test::ScopedLanguage english("prninstall", KP_LOCALE, apps::Language::English);
  Open(true);
  EXPECT_EQ(Text(ctl::kTitle), QStringLiteral("Driver Installation"));
  EXPECT_EQ(qobject_cast<QLabel*>(window_->control(ctl::kUsbMessage))->text(),
            QStringLiteral("The printer was found on USB port: USB001"));
  EXPECT_EQ(window_->nextButton()->text(), QStringLiteral("Next"));
  EXPECT_EQ(window_->modelList()->currentItem()->text(), QStringLiteral("澜光7614"));  // a name
  // Every page: no Chinese left in what the window itself says.
  for (int page : {ctl::kPageInstall, ctl::kPageManual, ctl::kPageUpdate}) {
    QTest::mouseClick(window_->pageButton(page), Qt::LeftButton);
    for (QWidget* w : window_->findChildren<QWidget*>()) {
      // Controls of the other pages are hidden now; they get their turn when their own page is
      // clicked.
      if (!w->isVisible()) continue;
      QString text;
      // Widgets of other kinds, such as lists and combo boxes, leave the text empty and pass, so
      // catalogue names shown there do not fail the test.
      if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
      else if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text() + b->accessibleName() + b->toolTip();
      else if (auto* t = qobject_cast<controls::CNewStatic*>(w)) text = t->text();
      EXPECT_FALSE(kp_test::HasIdeograph(text)) << "page " << page << ": " << text.toStdString();
    }
  }
  EXPECT_EQ(window_->portBox()->currentText(), QStringLiteral("Parallel port"));
  // A message of the firmware page, put together from the page's own texts.
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  // No file was chosen, so Next must answer with this message. Only its end is compared, as other
  // text may stand before it.
  EXPECT_TRUE(Last().endsWith(QStringLiteral("Please choose a printer firmware file!"))) << Last().toStdString();
}

TEST(QtBoxes, AnswerButtonsSpeakTheProgramsLanguage) {
  struct Case {
    apps::Language language;
    QString yes, no;
  };
  for (const Case& c : {Case{apps::Language::Chinese, QStringLiteral("是"), QStringLiteral("否")},
                        Case{apps::Language::English, QStringLiteral("Yes"), QStringLiteral("No")}}) {
    kp_test::ScopedLanguage language("prninstall", KP_LOCALE, c.language);
    QString yes, no;
    // AskYesNoBox blocks until it is answered, so this is queued first and runs inside the box's
    // own event loop. It copies the button texts while the box exists, then clicks No, which makes
    // the call return false.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      yes = box->button(QMessageBox::Yes)->text();
      no = box->button(QMessageBox::No)->text();
      box->button(QMessageBox::No)->click();
    });
    EXPECT_FALSE(controls::AskYesNoBox(nullptr, QStringLiteral("确定？"), QStringLiteral("确认框")));
    // Qt marks the shortcut letter with an ampersand, so "&Yes" becomes "Yes". Contains also
    // accepts a shortcut added in brackets, as in "是(&Y)".
    EXPECT_TRUE(yes.remove(QLatin1Char('&')).contains(c.yes)) << yes.toStdString();
    EXPECT_TRUE(no.remove(QLatin1Char('&')).contains(c.no)) << no.toStdString();
  }
}

}  // namespace
}  // namespace prninstall
