// The tool's Qt window on the offscreen platform against the virtual printer: the band's
// controls, the layout rule, the status colours, Esc and close, the questions of Disconnect,
// the serial choice, and one whole session with the real browser engine.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "browser_application.h"
#include "configtool/main_controller.h"
#include "configtool/messages.h"
#include "configtool/server/bridge_server.h"
#include "main_window.h"
#include "platform/world.h"
#include "scoped_language.h"
#include "vprinter/sim_setup.h"
#include "wait.h"
#include "window_app.h"
#include "window_view.h"

namespace {

namespace fs = std::filesystem;
using namespace configtool;

// Runs the event loop until `pred` holds (real time, bounded).
bool WaitFor(const std::function<bool()>& pred, int ms = 60000) {
  // Between checks the last argument runs a local event loop for about 10 ms. Timers, queued calls
  // and page loads therefore go on in this thread while a test waits; a plain sleep here would
  // freeze the window that `pred` is watching.
  return kp_test::WaitUntil(pred, std::chrono::milliseconds(ms), [] {
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  });
}

// Answers the next question box with `button`; returns its text through `text`.
void AnswerNextBox(QMessageBox::StandardButton button, QString* text = nullptr) {
  // Call this before the action that opens the box. A modal box keeps its caller waiting in the
  // box's own event loop, and this timer ticks inside that loop. The call itself returns at once,
  // so what `text` points to must live until the box is answered.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, button, text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // No box is open yet, so the timer keeps ticking and looks again 10 ms later.
    if (box == nullptr) return;
    if (text != nullptr) *text = box->text();
    // Stopped before the click, because the click may run more code that opens another box; one
    // call answers one box.
    timer->stop();
    timer->deleteLater();
    // The box must offer `button`, since the pointer returned for it is used unchecked.
    box->button(button)->click();
  });
  timer->start(10);
}

// The engine arguments are added behind the program's own: one name goes in, three entries and a
// closing null come out. The second call passes a count of 3 with an argv that still holds one
// name, so the copy has to end at argv's null entry and not at the count.
TEST(BrowserEngineArguments, EachArrayStaysWholeAndEndsAtTheNullEntry) {
  char name[] = "cfgpanel";
  char* argv[] = {name, nullptr};
  int argc = 1;
  char** first = cfgpanel::BrowserEngineArguments(&argc, argv);
  ASSERT_EQ(argc, 3);
  // A second call with the count the first one returned (more than argv holds).
  int again = argc;
  char** second = cfgpanel::BrowserEngineArguments(&again, argv);
  EXPECT_EQ(again, 3);
  // `first` is read again after the second call, which shows that the later call left the earlier
  // array intact.
  for (char** args : {first, second}) {
    EXPECT_STREQ(args[0], "cfgpanel");
    EXPECT_STREQ(args[1], "--webEngineArgs");
    // rfind with position 0 matches at the start of the string or not at all, so this is a prefix
    // test.
    EXPECT_EQ(std::string(args[2]).rfind("--host-resolver-rules=", 0), 0u);
    EXPECT_EQ(args[3], nullptr);
  }
}

// Fixture that puts the real window, dialog object and bridge server together over a simulated
// printer. The constructor prepares the world and the tool's folder, Open builds the rest in the
// order the program needs, and the destructor takes it apart in reverse. Tests act through Choose
// and ClickConnect, then read the widgets, the view's status history or the settings file.
class WindowTest : public ::testing::Test {
 protected:
  // Qt allows one application object per process, so the tests share it instead of each making
  // their own.
  static void SetUpTestSuite() { kp_test::StartBrowserApplicationOnce("configtool_window_test"); }

  // MakeWorld fills `printer` while world_ is being initialised, so `printer` has to be declared
  // before world_. The other way round, its own default initialisation would come later and clear
  // the pointer again.
  explicit WindowTest(vprinter::PrinterConfig cfg = {}) : world_(MakeWorld(&printer, std::move(cfg))) {
    // ProgramFolder is asked of the current world, so this has to follow the installation of
    // world_. The pages are copied into that folder and the tool works on the copy, not on the
    // source tree.
    folder_ = fs::path(plat::world().folders().ProgramFolder()) / "tool";
    fs::create_directories(folder_ / "p1");
    for (const auto& e : fs::directory_iterator(fs::path(KP_SOURCE_DIR) / "data" / "p1"))
      fs::copy_file(e.path(), folder_ / "p1" / e.path().filename());
  }
  // The order matters. The view is detached and the action thread and server are stopped while the
  // objects they use still exist. Then the window goes before the profile, because a web page must
  // not outlive its profile, and the server goes before the dialog whose Explorer it was given. A
  // test that does not call Open has no window or server, hence the null checks.
  ~WindowTest() override {
    if (window) view.Detach();
    actions.Stop();
    if (server) server->Stop();
    window.reset();
    server.reset();
    dlg.reset();
    delete profile;
    // Runs what the teardown left in the event queue, so that it does not reach the next test's
    // window.
    QCoreApplication::processEvents();
  }

  static std::unique_ptr<plat::World> MakeWorld(std::shared_ptr<vprinter::VirtualPrinter>* printer,
                                                vprinter::PrinterConfig cfg) {
    plat::sim::SimOptions o;
    // Simulated time runs 20 times faster than real time: a wait of 10 s in the tool takes half a
    // second here.
    o.timeScale = 20.0;
    return vprinter::MakeSimWorldWithPrinter(printer, o, std::move(cfg));
  }

  // The window as the program opens it (after an optional settings file).
  void Open(const std::string& settings = "", uint8_t language = 1) {
    // Written before the dialog is initialised, so that its values are there to be read at the
    // start. Binary mode keeps the CR LF line ends exactly as the test gives them.
    if (!settings.empty()) std::ofstream(folder_ / "sysinfo.inf", std::ios::binary) << settings;
    profile = new QWebEngineProfile;
    dlg = std::make_unique<ClkDlg>(view);
    dlg->UseFolders(folder_.string(), "", true);
    server = std::make_unique<CBridgeServer>(dlg->Explorer());
    ASSERT_TRUE(server->Start());
    window = std::make_unique<cfgpanel::CfgPanelWindow>(view, *dlg, actions, profile);
    // The port is known once Start has succeeded, so the window learns it here, before
    // OnInitDialog.
    window->SetBridgePort(server->Port());
    window->resize(1000, 700);
    dlg->UseLanguage(language);
    dlg->OnInitDialog();
    window->show();
    // Three entries in the interface list show that the start has filled the band; Idle then lets
    // the remaining start work finish, so a test begins from a settled window.
    ASSERT_TRUE(WaitFor([&] { return List(kIdInterfaceList)->count() == 3 && Idle(); }));
  }

  // The window's queued calls and the action thread have nothing left to do.
  bool Idle() {
    // A marker is posted behind the work already given to the action thread; when it has run, that
    // work is done. Calls which that work queued for the window are then handled by processEvents.
    // The comma expression is there because processEvents returns nothing.
    std::atomic<bool> done{false};
    actions.Post([&] { done = true; });
    return WaitFor([&] { return done.load(); }) && (QCoreApplication::processEvents(), true);
  }

  QComboBox* List(int id) { return static_cast<QComboBox*>(window->Control(id)); }
  QPushButton* Button(int id) { return static_cast<QPushButton*>(window->Control(id)); }
  // A choice made by the user in a list.
  void Choose(int id, int index) {
    // Setting the index from code does not emit activated(), which Qt keeps for a choice by the
    // user, so the signal is emitted by hand.
    List(id)->setCurrentIndex(index);
    emit List(id)->activated(index);
    ASSERT_TRUE(Idle());
  }
  // Clicks Connect and waits for its outcome; true when it connected.
  bool ClickConnect() {
    // Taken before the click, so that a Connected or failure line from an earlier attempt is not
    // taken for this one's outcome.
    const size_t seen = view.StatusHistory().size();
    QTest::mouseClick(Button(kIdConnect), Qt::LeftButton);
    std::string outcome;
    // The history is searched instead of the current text, because a later status line may already
    // have replaced the outcome when this looks.
    WaitFor([&] {
      const auto history = view.StatusHistory();
      for (size_t i = seen; i < history.size(); ++i)
        if (history[i].first == MessageText(MsgConnected) || history[i].first == MessageText(MsgConnectFailed))
          outcome = history[i].first;
      return !outcome.empty();
    });
    // The outcome line can appear before the action has ended; callers look at button states next,
    // so the rest of the action is waited for.
    EXPECT_TRUE(Idle());
    return outcome == MessageText(MsgConnected);
  }
  std::string Settings() {
    // Read in binary, so that a comparison also covers the CR LF line ends.
    std::ifstream in(folder_ / "sysinfo.inf", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // Must stay above world_, whose initialiser writes to it.
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  plat::ScopedWorld world_;
  fs::path folder_;
  cfgpanel::QtMainView view;
  cfgpanel::ActionThread actions;
  // Owned by the fixture and deleted by hand in the destructor, after the window that uses it.
  QWebEngineProfile* profile = nullptr;
  std::unique_ptr<ClkDlg> dlg;
  std::unique_ptr<CBridgeServer> server;
  std::unique_ptr<cfgpanel::CfgPanelWindow> window;
};

TEST_F(WindowTest, StartsInChineseWithTheBandFilledAndNotConnected) {
  Open();
  EXPECT_EQ(window->windowTitle().toStdString(), std::string("Norvik 高速系列打印机配置工具V") + "1.5");
  EXPECT_EQ(List(kIdInterfaceList)->itemText(2).toStdString(), "串行接口");
  EXPECT_EQ(List(kIdPortList)->count(), 16);
  EXPECT_EQ(List(kIdFormatList)->itemText(1).toStdString(), "8Bit No   2Stop");
  EXPECT_EQ(Button(kIdConnect)->text().toStdString(), "连 接");
  EXPECT_TRUE(Button(kIdConnect)->isDefault());
  EXPECT_EQ(window->StatusLine()->Text().toStdString(), MessageText(MsgNotConnected));
  EXPECT_EQ(window->StatusLine()->TextColour(), QColor(0, 0, 0));
  EXPECT_FALSE(window->windowIcon().isNull());
  // Under the virtual printer the caption says so, by the rule of every program's window.
  window->SetVirtualPrinter(true);
  window->SyncTitle();
  EXPECT_EQ(window->windowTitle().toStdString(), std::string("Norvik 高速系列打印机配置工具V1.5 — 虚拟打印机"));
}

TEST_F(WindowTest, InEnglishTheBandTheStatusAndTheAboutBoxAreEnglish) {
  // In force before Open builds the window, and until the test ends. The 0 passed to Open picks
  // English in the tool's own texts, where the default of 1 picks Chinese.
  kp_test::ScopedLanguage english("cfgpanel", KP_LOCALE, apps::Language::English);
  Open("", 0);
  EXPECT_EQ(window->windowTitle().toStdString(), "Brane Pellam Printer Config Tool V1.5");
  EXPECT_EQ(List(kIdInterfaceList)->itemText(2).toStdString(), "COM Port");
  EXPECT_EQ(Button(kIdConnect)->text().toStdString(), "Connect");
  EXPECT_EQ(window->StatusLine()->Text().toStdString(), "Not connected to printer");
  // Sweeps the visible labels and buttons for Chinese characters. Other widgets leave `text`
  // empty, so list entries are not covered by this loop; one of them is checked above.
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    QString text;
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    EXPECT_FALSE(kp_test::HasIdeograph(text)) << text.toStdString();
  }
  QString caption, text, ok;
  // Queued before ShowAbout, which does not return until the box is closed; the timer fires inside
  // the box's event loop, reads the box and closes it.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    caption = box->windowTitle();
    text = box->text();
    ok = box->button(QMessageBox::Ok)->text();
    box->button(QMessageBox::Ok)->click();
  });
  window->ShowAbout();
  EXPECT_EQ(caption.toStdString(), "About...");
  EXPECT_EQ(text.toStdString(), "Printer Config Tool Version: V1.5");
  // The ampersand marks the shortcut letter in a Qt button text and is removed before comparing.
  EXPECT_EQ(ok.remove(QLatin1Char('&')).toStdString(), "OK");
}

TEST_F(WindowTest, SerialControlsFollowTheInterfaceAndThePortListShowsItsSavedNumber) {
  // Each interface has a port number of its own, counted from 1, while the list index counts from
  // 0: LPT=004 gives index 3, UART=003 index 2 and USB=002 index 1.
  Open("LANG=000\r\nPORT=000\r\nLPT=004\r\nUART=003\r\nUARTBAUDI=001\r\nUARTFORMATI=000\r\nUSB=002\r\n");
  const int serialIds[] = {kIdUartGroup, kIdBaudLabel, kIdFormatLabel, kIdBaudList, kIdFormatList};
  struct Case {
    int kind;
    bool serial;
    int portIndex;
  };
  // Kind 2 is serial, 1 is LPT and 0 is USB. Serial comes first and last, to show that its
  // controls are enabled again and its port number comes back after the other interfaces were
  // chosen.
  for (const Case c : {Case{2, true, 2}, Case{1, false, 3}, Case{0, false, 1}, Case{2, true, 2}}) {
    Choose(kIdInterfaceList, c.kind);
    for (int id : serialIds) EXPECT_EQ(window->Control(id)->isEnabled(), c.serial) << "kind " << c.kind << " id " << id;
    EXPECT_TRUE(List(kIdPortList)->isEnabled());
    EXPECT_EQ(List(kIdPortList)->currentIndex(), c.portIndex) << "kind " << c.kind;
  }
}

TEST_F(WindowTest, BelowTheBandHeightTheBrowserGetsNoHeightAndTheBandStays) {
  Open();
  // An ASSERT in a lambda leaves the lambda and not the test; the failure is still recorded.
  auto clientHeight = [&](int h) {
    window->resize(900, h);
    ASSERT_TRUE(WaitFor([&] { return window->height() == h; }, 5000));
  };
  clientHeight(400);
  const QRect connectAt400 = Button(kIdConnect)->geometry();
  // The band takes 112 pixels and the browser is inset by 2 on the left, top and right: 900 - 4 =
  // 896 wide and 400 - 112 = 288 high.
  EXPECT_EQ(window->Browser()->geometry(), QRect(2, 2, 896, 400 - 112));
  EXPECT_EQ(window->Control(kIdSelectLabel)->y(), 400 - 106);

  // One pixel less than the band needs: the browser collapses to height 0 at the corner, and the
  // controls keep the places they had at 400.
  clientHeight(111);
  EXPECT_EQ(window->Browser()->geometry().height(), 0);
  EXPECT_EQ(window->Browser()->geometry().topLeft(), QPoint(0, 0));
  EXPECT_EQ(Button(kIdConnect)->geometry(), connectAt400);

  // The smallest height that is laid out normally. The browser's height comes to 112 - 112 = 0,
  // but it has its inset again and the controls move with the new height.
  clientHeight(112);
  EXPECT_EQ(window->Browser()->geometry(), QRect(2, 2, 896, 0));
  EXPECT_EQ(Button(kIdConnect)->y(), 112 - 108);
  EXPECT_EQ(window->Control(kIdUartGroup)->y(), 112 - 82);
  EXPECT_EQ(List(kIdFormatList)->y(), 112 - 68);
  // The row: the interface list 10 pixels after the label's width, then 2, 6 and 12.
  EXPECT_EQ(List(kIdInterfaceList)->x(), window->Control(kIdSelectLabel)->width() + 10);
  // QRect::right() is the last pixel inside the rectangle, so the + 1 gives the first one after
  // it, and the second number is the gap.
  EXPECT_EQ(List(kIdPortList)->x(), List(kIdInterfaceList)->geometry().right() + 1 + 2);
  EXPECT_EQ(Button(kIdConnect)->x(), List(kIdPortList)->geometry().right() + 1 + 6);
  EXPECT_EQ(Button(kIdDisconnect)->x(), Button(kIdConnect)->geometry().right() + 1 + 12);
  EXPECT_EQ(window->StatusLine()->y(), 112 - 68 + List(kIdFormatList)->height() + 20);
}

TEST_F(WindowTest, ConnectFailuresShowTheAlertColourAndTouchNoPort) {
  // A port kind above 2 leaves the interface list without a selection.
  Open("LANG=000\r\nPORT=003\r\nLPT=001\r\nUART=001\r\nUARTBAUDI=001\r\nUARTFORMATI=000\r\nUSB=001\r\n");
  EXPECT_EQ(List(kIdInterfaceList)->currentIndex(), -1);
  // The printer's count of received bytes is compared across the attempt; if it is unchanged, the
  // failed Connect sent the printer nothing.
  const uint64_t before = printer->GetCounters().bytesFromHost;
  EXPECT_FALSE(ClickConnect());
  EXPECT_EQ(view.StatusText(), MessageText(MsgConnectFailed));
  EXPECT_EQ(window->StatusLine()->TextColour(), QColor(255, 0, 0));
  EXPECT_EQ(printer->GetCounters().bytesFromHost, before);
  // A failed attempt leaves Connect enabled, so the user can choose again and retry, as the rest
  // of this test does.
  EXPECT_TRUE(Button(kIdConnect)->isEnabled());

  // A port number outside the list: port 0 cannot be opened.
  Choose(kIdInterfaceList, 0);
  // Index -1 means no selection, which becomes port number 0 because port numbers are the index
  // plus one. The view is then told directly, as a user cannot pick an empty entry.
  List(kIdPortList)->setCurrentIndex(-1);
  view.UserSelected(kIdPortList, -1);
  EXPECT_FALSE(ClickConnect());
  EXPECT_EQ(view.StatusText(), MessageText(MsgConnectFailed));
  EXPECT_TRUE(window->StatusLine()->Alert());

  // A good choice connects in the normal colour.
  Choose(kIdPortList, 0);
  ASSERT_TRUE(ClickConnect());
  EXPECT_FALSE(window->StatusLine()->Alert());
  EXPECT_EQ(window->StatusLine()->TextColour(), QColor(0, 0, 0));
  EXPECT_FALSE(Button(kIdConnect)->isEnabled());
}

TEST_F(WindowTest, EscDisconnectsAndKeepsTheWindowCloseDisconnectsAndEndsIt) {
  Open();
  ASSERT_TRUE(ClickConnect());
  ASSERT_FALSE(Button(kIdConnect)->isEnabled());
  QTest::keyClick(window.get(), Qt::Key_Escape);
  // The disconnect runs after the key press has returned, so the test waits for Connect to be
  // enabled again before it reads the status.
  ASSERT_TRUE(WaitFor([&] { return Button(kIdConnect)->isEnabled(); }));
  EXPECT_EQ(view.StatusText(), MessageText(MsgNotConnected));
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->Finished());

  // Connecting a second time shows that Esc left the window and the session usable, and gives the
  // close below a live connection to end.
  ASSERT_TRUE(ClickConnect());
  ASSERT_FALSE(Button(kIdConnect)->isEnabled());
  window->close();
  ASSERT_TRUE(WaitFor([&] { return window->Finished(); }));
  EXPECT_FALSE(window->isVisible());
  // Closing has to let go of the port and also take the printer out of its panel mode, back to
  // taking commands.
  EXPECT_EQ(dlg->PanelState().port.load(), nullptr);
  EXPECT_EQ(printer->CurrentMode(vprinter::Transport::Usb), vprinter::Mode::Command);
}

TEST_F(WindowTest, CloseDuringADownloadAsksCancelKeepsItRunningAndItsEndClosesTheWindow) {
  Open();
  ASSERT_TRUE(ClickConnect());
  // A download worker as the page bridge starts one: it runs until it is asked to stop or
  // let go, then runs the Disconnect action itself.
  std::atomic<bool> letGo{false};
  auto& ps = dlg->PanelState();
  // Cleared before the thread starts; a stop request left from before would end the worker at
  // once.
  ps.stopDownload.store(0);
  ps.downloadThread.Start([&] {
    while (!letGo.load() && ps.stopDownload.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Invalidated before OnDisconnect, so that the disconnect does not find this worker still
    // counted as a running download.
    ps.downloadThread.Invalidate();
    dlg->OnDisconnect();
  });

  QString question;
  // Set up before close(), because the question may already be waiting for its answer before that
  // call returns.
  AnswerNextBox(QMessageBox::Cancel, &question);
  window->close();
  ASSERT_TRUE(WaitFor([&] { return !question.isEmpty(); }));
  EXPECT_EQ(question.toStdString(), MessageText(MsgConfirmQuitDownload));
  // The text is taken just before the button is clicked, so the effect of Cancel is waited for
  // before the state is checked.
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(ps.downloadThread.Valid());
  EXPECT_EQ(ps.stopDownload.load(), 0);
  EXPECT_TRUE(window->isVisible());

  // No second close() follows. The worker ends, runs the disconnect itself, and the window then
  // finishes because of the close asked for earlier, although the question was answered with
  // Cancel.
  letGo.store(true);
  ASSERT_TRUE(WaitFor([&] { return window->Finished(); }));
  EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowTest, EscDuringARestartWaitAnsweredOkStopsTheWait) {
  Open();
  ASSERT_TRUE(ClickConnect());
  auto& ps = dlg->PanelState();
  ps.stopRestartWait.store(0);
  // Unlike the download worker above, this one has no other way out: it ends when stopRestartWait
  // is set, so the test passes only if OK sets that flag.
  ps.restartThread.Start([&] {
    while (ps.stopRestartWait.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ps.restartThread.Invalidate();
    dlg->OnDisconnect();
  });
  QString question;
  AnswerNextBox(QMessageBox::Ok, &question);
  QTest::keyClick(window.get(), Qt::Key_Escape);
  // Both conditions are needed: Connect enabled shows that the disconnect is done, and an invalid
  // thread that the wait is over.
  ASSERT_TRUE(WaitFor([&] { return Button(kIdConnect)->isEnabled() && !ps.restartThread.Valid(); }));
  EXPECT_EQ(question.toStdString(), MessageText(MsgConfirmQuitRestart));
  EXPECT_EQ(view.StatusText(), MessageText(MsgNotConnected));
  EXPECT_TRUE(window->isVisible());
}

class SlowSerialWindowTest : public WindowTest {
 protected:
  // Static because it is called for the base class's argument, before any part of this object
  // exists.
  static vprinter::PrinterConfig Config() {
    vprinter::PrinterConfig cfg;
    cfg.serialLine.baud = 600;
    cfg.serialLine.stopBits = plat::kStopBits2;
    return cfg;
  }
  SlowSerialWindowTest() : WindowTest(Config()) {}
};

TEST_F(SlowSerialWindowTest, SerialConnectWithBaud5AndFormat1StoresThem) {
  Open();
  // These choices match the printer's line from Config: baud entry 5 is 600 baud and format entry
  // 1 is 8 bits, no parity, 2 stop bits.
  Choose(kIdInterfaceList, 2);
  Choose(kIdBaudList, 5);
  Choose(kIdFormatList, 1);
  ASSERT_TRUE(ClickConnect());
  EXPECT_EQ(dlg->Ports().serial.baud, 600u);
  // Open wrote no settings here, so the tool made this file. The baud and format lines hold list
  // indexes (5 and 1), while UART holds a port number counted from 1.
  EXPECT_EQ(Settings(), "LANG=000\r\nPORT=002\r\nLPT=001\r\nUART=001\r\nUARTBAUDI=005\r\nUARTFORMATI=001\r\nUSB=001\r\n");
}

TEST_F(WindowTest, ASecondStartShowsOneProgramIsRunning) {
  // `first` must stay alive to the end of the test: it is the running copy that the second start
  // has to find.
  configtool::ClkApp first;
  ASSERT_TRUE(first.InitInstance(view));
  cfgpanel::QtMainView second;
  QString text;
  AnswerNextBox(QMessageBox::Ok, &text);
  configtool::ClkApp other;
  EXPECT_FALSE(other.InitInstance(second));
  EXPECT_EQ(text.toStdString(), "One Program is running");
}

// The whole session in the real window with the browser engine: connect, browse, a form
// that restarts the printer, disconnect, close.
TEST_F(WindowTest, ConnectBrowsePostWithRestartDisconnectClose) {
  Open();
  // runJavaScript answers later through its callback, so the event loop runs until the answer is
  // there. After 5 s a fixed text is returned, which equals no title a test waits for; a polling
  // caller simply asks again.
  auto js = [&](const std::string& script) {
    std::optional<std::string> result;
    window->Page()->runJavaScript(QString::fromStdString(script),
                                  [&](const QVariant& v) { result = v.toString().toStdString(); });
    WaitFor([&] { return result.has_value(); }, 5000);  // lost when the page moves meanwhile
    return result.value_or("<no answer>");
  };
  // While the frame set is not loaded, the frame lookup throws; the catch turns that into an empty
  // title, so the wait around it goes on.
  auto frameTitle = [&](const std::string& frame) {
    return js("(function(){try{return frames['" + frame + "'].document.title;}catch(e){return '';}})()");
  };
  ASSERT_TRUE(WaitFor([&] { return js("document.title") == "Brane Pellam Printer Config Tool"; }));

  ASSERT_TRUE(ClickConnect());
  ASSERT_TRUE(WaitFor([&] { return frameTitle("main") == "Welcome" && frameTitle("toc") == "Contents"; }));

  js("frames['toc'].document.querySelector('a[href=\"printer.htm\"]').click()");
  ASSERT_TRUE(WaitFor([&] { return frameTitle("main") == "Printer"; }));
  EXPECT_EQ(window->StatusLine()->Text().toStdString(), "/printer.htm" + std::string(MessageText(MsgLoaded)));

  js("frames['toc'].document.querySelector('a[href=\"svcfg.htm\"]').click()");
  ASSERT_TRUE(WaitFor([&] { return frameTitle("main") == "Save configuration"; }));
  js("frames['main'].document.querySelector('form').submit()");
  // Compared by its beginning, because the countdown adds a number to the same text and may
  // already have started.
  ASSERT_TRUE(WaitFor([&] {
    return window->StatusLine()->Text().toStdString().rfind(MessageText(MsgResetPending), 0) == 0;
  }));
  // Where `text` is in the status history from `from` on.
  auto statusAt = [&](size_t from, const std::string& text) -> std::optional<size_t> {
    // Searching the history finds lines that were shown too briefly for a poll to see. The start
    // index keeps older lines out: the Connected of the first Connect must not pass for the one
    // after the restart.
    const auto history = view.StatusHistory();
    for (size_t i = from; i < history.size(); ++i)
      if (history[i].first == text) return i;
    return std::nullopt;
  };
  const std::optional<size_t> pending = statusAt(0, MessageText(MsgResetPending));
  ASSERT_TRUE(pending);
  // The status says a restart is pending a little before the wait's thread starts (the
  // bridge still refreshes its cache), so "no wait running" alone may hold too early: the
  // wait has ended once its last count was shown and its thread is gone.
  const std::string lastCount = std::string(MessageText(MsgResetPending)) + " 1";
  ASSERT_TRUE(WaitFor([&] { return statusAt(*pending, lastCount) && !dlg->PanelState().restartThread.Valid(); }));
  // Connected again by itself after the countdown.
  ASSERT_TRUE(statusAt(*statusAt(*pending, lastCount), MessageText(MsgConnected))) << view.StatusText();
  EXPECT_FALSE(Button(kIdConnect)->isEnabled());
  // Opening one more page shows that the link to the printer really works after the restart,
  // beyond what the status line says.
  js("frames['toc'].document.querySelector('a[href=\"font.htm\"]').click()");
  ASSERT_TRUE(WaitFor([&] { return frameTitle("main") == "Fonts"; })) << frameTitle("main");
  EXPECT_EQ(printer->GetCounters().restarts, 1u);

  QTest::mouseClick(Button(kIdDisconnect), Qt::LeftButton);
  // Disconnect brings back the tool's own start page, recognised by the title it had before
  // connecting.
  ASSERT_TRUE(WaitFor([&] { return js("document.title") == "Brane Pellam Printer Config Tool"; }));
  EXPECT_EQ(window->StatusLine()->Text().toStdString(), MessageText(MsgNotConnected));

  window->close();
  ASSERT_TRUE(WaitFor([&] { return window->Finished(); }));
}

// The printer's pages in the frames of the home page: the fixed ones (the banner on top,
// the network strip at the bottom) show all they hold, nothing cut off or left below.
TEST_F(WindowTest, TheFixedFramesShowThePrintersPagesWhole) {
  Open();
  auto js = [&](const std::string& script) {
    std::optional<std::string> result;
    window->Page()->runJavaScript(QString::fromStdString(script),
                                  [&](const QVariant& v) { result = v.toString().toStdString(); });
    WaitFor([&] { return result.has_value(); }, 5000);
    return result.value_or("<no answer>");
  };
  auto frameTitle = [&](const std::string& frame) {
    return js("(function(){try{return frames['" + frame + "'].document.title;}catch(e){return '';}})()");
  };
  ASSERT_TRUE(WaitFor([&] { return js("document.title") == "Brane Pellam Printer Config Tool"; }));
  ASSERT_TRUE(ClickConnect());
  // All the frames have to be there before anything is measured. A title can be set while the rest
  // of a page is still loading, so readyState is checked as well for the two frames named.
  ASSERT_TRUE(WaitFor([&] {
    return frameTitle("main") == "Welcome" && frameTitle("banner") == "LM-7614" && frameTitle("net") == "Network" &&
           js("frames['net'].document.readyState + frames['banner'].document.readyState") == "completecomplete";
  }));
  for (const char* frame : {"logo", "banner", "net"}) {
    // Every element's box ends within the frame's height, and the page needs no more.
    const std::string fits = js(std::string("(function(){var w=frames['") + frame +
                                "'],d=w.document,h=w.innerHeight,low=0;"
                                "d.body.querySelectorAll('*').forEach(function(e){"
                                "low=Math.max(low,e.getBoundingClientRect().bottom);});"
                                "return (low<=h&&d.documentElement.scrollHeight<=h)?'fits':"
                                "'needs '+Math.ceil(low)+'/'+d.documentElement.scrollHeight+' of '+h;})()");
    // On a failure the text gives the numbers: the lowest element edge, the page's full height and
    // the frame's height, all in pixels.
    EXPECT_EQ(fits, "fits") << frame;
  }
  EXPECT_NE(js("frames['banner'].document.body.innerText").find("LM-7614 — ready"), std::string::npos);
  EXPECT_NE(js("frames['net'].document.body.innerText").find("MAC"), std::string::npos);
}

TEST_F(WindowTest, TheBrowserReachesOnlyTheBridge) {
  Open();
  const int port = server->Port();
  EXPECT_TRUE(cfgpanel::IsBridgeUrl(QUrl(QString("http://127.0.0.1:%1/homepage.html").arg(port)), port));
  // Each address differs from the bridge in some way: port, scheme, host name or all of them. In
  // the first, ":1/" is replaced by the port after the bridge's, so with the bridge on 40000 it
  // becomes 40001; the others do not contain that text.
  for (const char* url : {"http://127.0.0.1:1/", "https://127.0.0.1/", "http://localhost/", "file:///etc/passwd",
                          "http://example.com/"})
    EXPECT_FALSE(cfgpanel::IsBridgeUrl(QUrl(QString(url).replace(":1/", QString(":%1/").arg(port + 1))), port))
        << url;
  // A link elsewhere in the page does not move the browser.
  ASSERT_TRUE(WaitFor([&] { return window->Browser()->url().path() == "/welcome_local.htm"; }));
  // The start page has loaded by now, so the host checked below is that of a page really shown and
  // not of an empty view.
  window->Browser()->load(QUrl("http://example.com/"));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(window->Browser()->url().host().toStdString(), "127.0.0.1");
}

}  // namespace

namespace {

TEST_F(WindowTest, PrinterUnpluggedWhileAPageLoadsShowsTheAlertAndTheWindowStaysUsable) {
  Open();
  ASSERT_TRUE(ClickConnect());
  // Declared outside the lambda, so that an answer arriving after the 5 s wait still has a live
  // variable to go to.
  std::optional<std::string> result;
  auto js = [&](const std::string& script) {
    result.reset();
    window->Page()->runJavaScript(QString::fromStdString(script),
                                  [&](const QVariant& v) { result = v.toString().toStdString(); });
    WaitFor([&] { return result.has_value(); }, 5000);  // lost when the page moves meanwhile
  };
  ASSERT_TRUE(WaitFor([&] {
    js("(function(){try{return frames['toc'].document.title;}catch(e){return '';}})()");
    return result == "Contents";
  }));
  vprinter::Fault unplug;
  unplug.kind = vprinter::FaultKind::DisconnectAtByte;
  unplug.atByte = 1;
  // Set once the contents page is there, so connecting and loading the first pages are not
  // disturbed and the fault meets the page clicked next.
  printer->SetFault(unplug);
  js("frames['toc'].document.querySelector('a[href=\"printer.htm\"]').click()");
  ASSERT_TRUE(WaitFor([&] { return window->StatusLine()->Text().toStdString() == MessageText(MsgCommError); }));
  EXPECT_EQ(window->StatusLine()->TextColour(), QColor(255, 0, 0));
  // The window answers at once: Esc disconnects.
  QTest::keyClick(window.get(), Qt::Key_Escape);
  // Waits at most 15 s instead of the usual 60, so a disconnect held up by the missing printer
  // fails the test.
  ASSERT_TRUE(WaitFor([&] { return Button(kIdConnect)->isEnabled(); }, 15000));
  EXPECT_EQ(view.StatusText(), MessageText(MsgNotConnected));
}

}  // namespace
