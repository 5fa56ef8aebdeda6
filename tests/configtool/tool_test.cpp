// The window logic and the browser wrapper against the virtual printer: start-up, the port
// choice, Connect and Disconnect with their guards, and the browser's requests.
#include <gtest/gtest.h>

#include "configtool/explorer.h"
#include "tool_fixture.h"
#include "vprinter/formats.h"

namespace bridge_test {
namespace {

using configtool::AnswerButton;

// Plays the user and the browser against the virtual printer and checks what the window, the
// settings file, the page folder and the printer show afterwards. The first part drives the
// window's handlers; the second sends requests through Get and Post, usually after
// ConnectAndLoadHome has brought the frames to rest. Order matters in these tests, because the
// tool remembers a pending move to another page, kept copies of pages and running workers between
// calls. Work that goes on after a call has returned, such as a restart, an upload or the
// printer's change of mode, is therefore awaited.
vprinter::Transport TransportOf(int kind) {
  return kind == tool::kKindUsb ? vprinter::Transport::Usb
         : kind == tool::kKindParallel ? vprinter::Transport::Parallel
                                       : vprinter::Transport::Serial;
}

// ---- window start and port choice ---------------------------------------------------------

TEST_F(ToolFixture, StartShowsTheWelcomePageAndTheSavedChoice) {
  // No settings text, so the tool writes its start values and the selections below follow from
  // them: UARTBAUDI=001 is row 1, 9600, and USB=001 is port row 0, since port numbers count from 1
  // and rows from 0.
  Open();
  EXPECT_EQ(view.WindowTitle(), "Norvik 高速系列打印机配置工具V1.5");
  EXPECT_EQ(view.ListItems(configtool::kIdBaudList),
            (std::vector<std::string>{"19200", "9600", "4800", "2400", "1200", "600"}));
  EXPECT_EQ(view.ListItems(configtool::kIdInterfaceList),
            (std::vector<std::string>{"USB接口", "并行接口", "串行接口"}));
  EXPECT_EQ(view.ListItems(configtool::kIdPortList).size(), 16u);
  EXPECT_EQ(view.ListSelection(configtool::kIdBaudList), 1);
  EXPECT_EQ(view.ListSelection(configtool::kIdFormatList), 0);
  EXPECT_EQ(view.ListSelection(configtool::kIdInterfaceList), 0);
  EXPECT_EQ(view.ListSelection(configtool::kIdPortList), 0);
  EXPECT_FALSE(view.ControlEnabled(configtool::kIdBaudList));
  EXPECT_EQ(view.StatusText(), Text(configtool::MsgNotConnected));
  // The first address the view loads carries the key; it leads on to the welcome page.
  EXPECT_EQ(view.Url(), dlg->Explorer().Identity().EntryUrl());
  EXPECT_EQ(dlg->Explorer().Location(), "/welcome_local.htm");
  EXPECT_TRUE(std::filesystem::exists(folder_ / "p1" / "welcome_local.htm"));
  EXPECT_EQ(Settings(), "LANG=000\r\nPORT=000\r\nLPT=001\r\nUART=001\r\nUARTBAUDI=001\r\nUARTFORMATI=000\r\nUSB=001\r\n");
  EXPECT_EQ(dlg->PanelState().firstNavigationSeen.load(), 1);
}

TEST_F(ToolFixture, InterfaceChoiceEnablesTheSerialControlsAndShowsItsSavedPort) {
  // PORT=002 selects the serial row and UART=003 its port row 2. UARTBAUDI is a row number
  // already, so 005 is the sixth entry, 600.
  Open("LANG=000\r\nPORT=002\r\nLPT=004\r\nUART=003\r\nUARTBAUDI=005\r\nUARTFORMATI=001\r\nUSB=002\r\n");
  EXPECT_EQ(view.ListSelection(configtool::kIdInterfaceList), 2);
  EXPECT_EQ(view.ListSelection(configtool::kIdPortList), 2);
  EXPECT_EQ(view.ListSelection(configtool::kIdBaudList), 5);
  const int serialControls[] = {configtool::kIdUartGroup, configtool::kIdBaudLabel, configtool::kIdFormatLabel,
                                configtool::kIdBaudList, configtool::kIdFormatList};
  for (int id : serialControls) EXPECT_TRUE(view.ControlEnabled(id)) << id;
  // Each interface keeps its own port: USB=002 gives row 1, LPT=004 row 3 and UART=003 row 2.
  struct Case {
    int kind, port;
    bool serial;
  } cases[] = {{0, 1, false}, {1, 3, false}, {2, 2, true}};
  for (const Case& c : cases) {
    view.SetListSelection(configtool::kIdInterfaceList, c.kind);
    dlg->OnSelchangeInterface();
    EXPECT_EQ(view.ListSelection(configtool::kIdPortList), c.port);
    for (int id : serialControls) EXPECT_EQ(view.ControlEnabled(id), c.serial) << id;
    EXPECT_TRUE(view.ControlEnabled(configtool::kIdPortList));
  }
}

// kind is the row in the interface list, and settingsPort is the text a successful Connect leaves
// in sysinfo.inf for it.
struct ConnectCase {
  int kind;
  const char* settingsPort;
};
// Test names carry this, not the struct's raw bytes (padding and a pointer, which change
// from build to build).
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.settingsPort; }

class ConnectEachInterface : public ToolFixture, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectEachInterface, EntersPanelModeAndRemembersTheChoice) {
  Open();
  Choose(GetParam().kind, 1);
  dlg->OnConnect();
  // Entry 0 comes from opening the window, so entry 1 is the first thing OnConnect reports.
  EXPECT_EQ(Statuses()[1], Text(configtool::MsgConnecting));
  EXPECT_TRUE(SawStatus(Text(configtool::MsgConnected)));
  EXPECT_FALSE(view.StatusAlert());
  const auto transport = TransportOf(GetParam().kind);
  EXPECT_EQ(printer->CurrentMode(transport), vprinter::Mode::Panel);
  EXPECT_FALSE(view.ControlEnabled(configtool::kIdConnect));
  EXPECT_TRUE(view.ControlEnabled(configtool::kIdDisconnect));
  EXPECT_EQ(view.Url(), "http://127.0.0.1:4321/homepage.html");
  EXPECT_NE(Settings().find(GetParam().settingsPort), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "p1" / "toc.htm"));  // kept pages fetched

  dlg->OnDisconnect();
  EXPECT_EQ(view.StatusText(), Text(configtool::MsgNotConnected));
  EXPECT_TRUE(view.ControlEnabled(configtool::kIdConnect));
  EXPECT_TRUE(view.ControlEnabled(configtool::kIdDisconnect));
  EXPECT_EQ(view.Url(), "http://127.0.0.1:4321/welcome_local.htm");
  // The tool lets go of the port before OnDisconnect returns, while the printer's change back to
  // command mode may come later and is waited for.
  EXPECT_EQ(dlg->PanelState().port.load(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return printer->CurrentMode(transport) == vprinter::Mode::Command; }));
  EXPECT_FALSE(view.Ended());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnectEachInterface,
                         ::testing::Values(ConnectCase{0, "PORT=000"}, ConnectCase{1, "PORT=001"},
                                           ConnectCase{2, "PORT=002"}));

// The printer's serial line runs at 600 baud with two stop bits, so the tool has to be set to the
// same values before it connects.
class SlowSerialPrinter : public ToolFixture {
 protected:
  // Static, because it is called for the base class argument before this object exists.
  static vprinter::PrinterConfig Config() {
    vprinter::PrinterConfig cfg;
    cfg.serialLine.baud = 600;
    cfg.serialLine.stopBits = plat::kStopBits2;
    return cfg;
  }
  SlowSerialPrinter() : ToolFixture(20.0, Config()) {}
};

TEST_F(SlowSerialPrinter, SerialChoiceWithTheLastTableEntriesIsSaved) {
  Open();
  Choose(tool::kKindSerial, 1);
  // Row 5 is 600 baud and row 1 of the format list has two stop bits; the start choice, row 1 with
  // 9600, would not fit this printer's line.
  view.SetListSelection(configtool::kIdBaudList, 5);
  view.SetListSelection(configtool::kIdFormatList, 1);
  dlg->OnConnect();
  ASSERT_TRUE(SawStatus(Text(configtool::MsgConnected))) << view.StatusText();
  EXPECT_EQ(dlg->Ports().serial.baud, 600u);
  EXPECT_EQ(dlg->Ports().serial.stopBits, plat::kStopBits2);
  EXPECT_EQ(Settings(), "LANG=000\r\nPORT=002\r\nLPT=001\r\nUART=001\r\nUARTBAUDI=005\r\nUARTFORMATI=001\r\nUSB=001\r\n");
}

TEST_F(ToolFixture, FailedConnectShowsTheAlertAndKeepsNoPort) {
  Open();
  // The fault is set after the window has opened and before Connect, so it is the connection
  // attempt that gets no answer.
  printer->SetFault({vprinter::FaultKind::Silent});
  Choose(tool::kKindParallel, 1);
  dlg->OnConnect();
  EXPECT_EQ(view.StatusText(), Text(configtool::MsgConnectFailed));
  EXPECT_TRUE(view.StatusAlert());
  EXPECT_TRUE(view.ControlEnabled(configtool::kIdConnect));
  EXPECT_EQ(dlg->PanelState().port.load(), nullptr);
  // The choice is saved for a Connect that succeeds, so the failed one leaves no trace in the
  // file.
  EXPECT_EQ(Settings().find("PORT=001"), std::string::npos);
  // A browser page left open cannot reach the closed port: its first navigation is sent to
  // the welcome page the window shows, the next passes as the home page would (nothing
  // kept to show), then everything is refused.
  EXPECT_NE(Get("/printer.htm").body.find("top.location.replace(\"/welcome_local.htm\")"), std::string::npos);
  EXPECT_EQ(Get("/printer.htm").status, 404);
  EXPECT_EQ(Get("/font.htm").status, 204);
  // Shows that the three answers above came from the tool and that the printer got no request.
  EXPECT_EQ(printer->GetCounters().panelRequests, 0u);
}

TEST_F(ToolFixture, NoInterfaceOrNoPortNumberFails) {
  // PORT=005 has no row among the three interfaces, so nothing is selected. UART=000 is for the
  // second half: 0 - 1 = -1, which is no row either.
  Open("LANG=000\r\nPORT=005\r\nLPT=001\r\nUART=000\r\nUARTBAUDI=001\r\nUARTFORMATI=000\r\nUSB=001\r\n");
  EXPECT_EQ(view.ListSelection(configtool::kIdInterfaceList), -1);
  // An equal byte count afterwards proves that Connect gave up before it sent the printer
  // anything.
  const uint64_t before = printer->GetCounters().bytesFromHost;
  dlg->OnConnect();
  EXPECT_EQ(view.StatusText(), Text(configtool::MsgConnectFailed));
  EXPECT_TRUE(view.StatusAlert());
  EXPECT_EQ(printer->GetCounters().bytesFromHost, before);
  // COM port number 0 (from the settings) leaves the port list without a selection.
  view.SetListSelection(configtool::kIdInterfaceList, 2);
  dlg->OnSelchangeInterface();
  EXPECT_EQ(view.ListSelection(configtool::kIdPortList), -1);
  dlg->OnConnect();
  EXPECT_EQ(view.StatusText(), Text(configtool::MsgConnectFailed));
}

TEST_F(ToolFixture, EscDisconnectsButCloseAlsoEnds) {
  Open();
  dlg->OnConnect();
  dlg->OnDisconnect();  // Esc
  EXPECT_FALSE(view.Ended());
  dlg->OnConnect();
  ASSERT_TRUE(SawStatus(Text(configtool::MsgConnected)));
  dlg->OnClose();
  EXPECT_TRUE(view.Ended());
  EXPECT_TRUE(WaitFor([&] { return printer->CurrentMode(vprinter::Transport::Usb) == vprinter::Mode::Command; }));
  // A new Connect forgets the close request.
  dlg->OnConnect();
  EXPECT_FALSE(dlg->CloseRequested());
}

// The failed InitInstance leaves b usable: after a.ExitInstance gives up the place, the same
// object starts with the same view.
TEST(ClkApp, OneRunningCopy) {
  plat::ScopedWorld world(std::make_unique<plat::sim::SimWorld>());
  configtool::CHeadlessView first, second;
  std::vector<std::string> shown;
  second.onMessageBox = [&](const std::string& text, const std::string&, configtool::MessageBoxKind) {
    shown.push_back(text);
    return AnswerButton::Ok;
  };
  configtool::ClkApp a, b;
  ASSERT_TRUE(a.InitInstance(first));
  EXPECT_FALSE(b.InitInstance(second));
  EXPECT_EQ(shown, std::vector<std::string>{"One Program is running"});
  a.ExitInstance();
  EXPECT_TRUE(b.InitInstance(second));
}

// ---- the browser's requests ---------------------------------------------------------------

TEST_F(ToolFixture, RequestsBeforeTheWindowIsReadyWait) {
  // Made by hand instead of through Open, so OnInitDialog has not run; stylesheet and frame alike
  // get 503 in that state.
  dlg = std::make_unique<configtool::ClkDlg>(view);
  dlg->Explorer().SetPort(4321);
  EXPECT_EQ(Get("/css.css", "style").status, 503);
  EXPECT_EQ(Get("/toc.htm").status, 503);
}

TEST_F(ToolFixture, EntryAddressSetsTheSessionCookie) {
  Open();
  auto r = Request("GET", "/?key=" + dlg->Explorer().Identity().secret, "document");
  // The Cookie header is the second that Request adds; without it the key in the address is what
  // identifies the browser.
  r.headers.erase(r.headers.begin() + 1);  // no cookie yet
  const auto entry = dlg->Explorer().HandleRequest(r);
  EXPECT_EQ(entry.status, 303);
  // The redirect to "/" takes the key out of the address, and from then on the cookie carries it.
  EXPECT_EQ(entry.Header("Location"), "/");
  const auto cookie = entry.Header("Set-Cookie").value_or("");
  EXPECT_NE(cookie.find("kp_bridge=" + dlg->Explorer().Identity().secret), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(Get("/", "document").Header("Location"), "/welcome_local.htm");
  const auto welcome = Get("/welcome_local.htm", "document");
  EXPECT_EQ(welcome.status, 200);
  EXPECT_NE(welcome.body.find("NORVIK Printer Config Tool"), std::string::npos);
  EXPECT_EQ(Get("/title1.gif", "image").contentType, "image/gif");
}

TEST_F(ToolFixture, BrowsingShowsThePrinterPagesFromTheirLocalCopies) {
  ConnectAndLoadHome();
  EXPECT_EQ(Get("/", "document").Header("Location"), "/homepage.html");
  const auto css = Get("/css.css", "style");
  EXPECT_EQ(css.contentType, "text/css");
  // A click: fetched, refused, started again on the local file, which is served.
  const auto printerPage = Get("/printer.htm");
  EXPECT_EQ(printerPage.status, 200);
  EXPECT_NE(printerPage.body.find("action=\"prsprinter.htm\""), std::string::npos);
  // Browsers strip leading spaces from a link, so this still names css.css.
  EXPECT_NE(printerPage.body.find("href=\"      css.css\""), std::string::npos);
  EXPECT_EQ(printerPage.Header("Cache-Control"), "no-store");
  EXPECT_EQ(dlg->PanelState().navCount.load(), 1);
  const uint64_t requests = printer->GetCounters().panelRequests;
  EXPECT_EQ(Get("/printer.htm").status, 200);  // kept copy
  EXPECT_EQ(printer->GetCounters().panelRequests, requests);

  // A form: posted, then the browser is redirected to the saved answer.
  const auto posted = Post("/prsprinter.htm", "print_speed=high");
  // 303 turns the form post into a GET for the answer, so a reload does not send the form again.
  EXPECT_EQ(posted.status, 303);
  EXPECT_EQ(posted.Header("Location"), "/prsprinter.htm");
  const auto answer = Get("/prsprinter.htm");
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("The settings were saved."), std::string::npos);
  EXPECT_EQ(printer->Setting("print_speed"), "high");
  EXPECT_EQ(view.StatusText(), "/prsprinter.htm" + Text(configtool::MsgLoaded));
}

TEST_F(ToolFixture, PageThePrinterDoesNotHaveIsNotSavedAndTheStatusSaysSo) {
  ConnectAndLoadHome();
  // The status has to show the address with its query, and neither form may become a file, or the
  // next click would be served from that copy.
  for (const char* target : {"/nothing.htm", "/nothing.htm?x=1"}) {
    SCOPED_TRACE(target);
    const auto answer = Get(target);
    EXPECT_NE(answer.status, 200);
    EXPECT_EQ(answer.body.find("There is no page"), std::string::npos);
    EXPECT_EQ(view.StatusText(), std::string(target) + Text(configtool::MsgPageMissing));
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ / "p1" / "nothing.htm"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "p1" / "nothing.htm?x=1"));
  // The tool goes on as before.
  EXPECT_EQ(Get("/printer.htm").status, 200);
  EXPECT_EQ(view.StatusText(), "/printer.htm" + Text(configtool::MsgLoaded));
}

TEST_F(ToolFixture, GoingHomeFromAFrameMovesTheWholePage) {
  ConnectAndLoadHome();
  // An HTTP redirect would load the home page inside the frame, so a request from a frame gets a
  // small page whose script moves the top window. A request for the top document gets a plain 303.
  const auto fromFrame = Get("/index.htm");
  EXPECT_EQ(fromFrame.status, 200);
  EXPECT_NE(fromFrame.body.find("top.location.replace(\"/homepage.html\")"), std::string::npos);
  EXPECT_EQ(dlg->PanelState().framesetPhase.load(), 1);
  for (const char* f : {"/logo.htm", "/banner.htm", "/toc.htm", "/welcome.htm", "/tgnet.htm"}) EXPECT_EQ(Get(f).status, 200);
  EXPECT_EQ(dlg->PanelState().framesetPhase.load(), 0);
  const auto fromTop = Get("/index.htm", "document");
  EXPECT_EQ(fromTop.status, 303);
  EXPECT_EQ(fromTop.Header("Location"), "/homepage.html");
}

TEST_F(ToolFixture, SavedCopyIsTheBrowsersDownloadOrTheSaveAsDialog) {
  ConnectAndLoadHome();
  // No extension here: the dialog's defaultExt is added, which makes mine.cfg.
  const auto target = folder_ / "mine";
  view.onSaveAs = [&](const configtool::SaveAsRequest& r) -> std::optional<std::string> {
    EXPECT_EQ(r.defaultExt, ".cfg");
    return target.string();
  };
  // 204 leaves the browser on the page it shows. The file is already written when the answer
  // comes.
  EXPECT_EQ(Get("/conf.cfg").status, 204);
  std::ifstream saved(folder_ / "mine.cfg", std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(saved), {});
  EXPECT_EQ(bytes.substr(0, 9), "\x1B]V25MiHi");

  dlg->Explorer().SetBrowserDownloads(true);
  view.onSaveAs = [](const configtool::SaveAsRequest&) -> std::optional<std::string> {
    ADD_FAILURE() << "no dialog when the browser downloads";
    return std::nullopt;
  };
  const auto download = Get("/conf.cfg");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.Header("Content-Disposition"), "attachment; filename=\"conf.cfg\"");
  EXPECT_EQ(download.body, bytes);
  const auto report = Get("/report.txt");
  EXPECT_EQ(report.Header("Content-Disposition"), "attachment; filename=\"report.txt\"");
  // The request for report.txt leaves /report.htm as the tool's page, and the navigation state is
  // free again for the next click.
  EXPECT_EQ(dlg->PanelState().page, "/report.htm");
  EXPECT_EQ(dlg->PanelState().navState.load(), configtool::kNavFree);
}

TEST_F(ToolFixture, UploadedFirmwareReachesThePrinterAndOnlyItsBytesAreUsed) {
  ConnectAndLoadHome();
  const auto fw = vprinter::MakeFirmwareFile("FLA", std::vector<uint8_t>(3000, 0x42), "V9.99");
  // The image passes the tool's own check, so the refusal below is due to the form and not to the
  // file.
  ASSERT_TRUE(configtool::CheckFirmwareFile(fw.data(), fw.size()));
  // A form that names a file of this machine before the uploaded part is not followed.
  const auto decoy = Post("/prsfwdld.htm",
                          Multipart("fwfile", "fw.mot", fw,
                                    "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n"
                                    "filename=\"/etc/passwd\"\r\n"),
                          kMultipartType);
  EXPECT_EQ(decoy.status, 204);
  // 204 is also the answer to an accepted upload, so the missing worker and the absence of a
  // stored file are what tell the refusal apart.
  EXPECT_FALSE(dlg->PanelState().downloadThread.Valid());
  EXPECT_FALSE(std::filesystem::exists(folder_ / "uploads") &&
               !std::filesystem::is_empty(folder_ / "uploads"));
  // A new connection with its home page and frames gives the second upload the starting point the
  // first one had.
  dlg->OnDisconnect();
  dlg->OnConnect();
  ASSERT_EQ(Get("/homepage.html", "document").status, 200);
  for (const char* f : {"/logo.htm", "/banner.htm", "/toc.htm", "/welcome.htm", "/tgnet.htm"}) Get(f);

  const auto sent = Post("/prsfwdld.htm", Multipart("fwfile", "fw.mot", fw), kMultipartType);
  EXPECT_EQ(sent.status, 204);
  // Post returned while a worker still sends, so the end is awaited: first the tool's message,
  // then the disconnect, then the printer's own count.
  ASSERT_TRUE(WaitForStatus(Text(configtool::MsgFirmwareDone)));
  ASSERT_TRUE(WaitFor([&] { return view.ControlEnabled(configtool::kIdConnect); }));  // disconnected
  EXPECT_TRUE(WaitFor([&] { return printer->GetCounters().firmwareUpdates == 1; }));
  EXPECT_EQ(printer->LastFirmwareImage(), fw);
  // The sent file is gone with the connection.
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "uploads"));
}

TEST_F(ToolFixture, ToolMovesAWindowlessBrowserAtItsNextNavigation) {
  ConnectAndLoadHome();
  dlg->OnDisconnect();
  // A separate browser cannot be told of the disconnect, so its next request gets a page that
  // moves it to the welcome page.
  const auto stale = Get("/printer.htm");
  EXPECT_EQ(stale.status, 200);
  EXPECT_NE(stale.body.find("top.location.replace(\"/welcome_local.htm\")"), std::string::npos);
  EXPECT_EQ(Get("/welcome_local.htm", "document").status, 200);
}

TEST_F(ToolFixture, RestartingPrinterIsWaitedForAndStoppingItAsks) {
  ConnectAndLoadHome();
  // This is the page the tool comes back to after the restart, as the status line at the end of
  // the wait shows.
  ASSERT_EQ(Get("/svcfg.htm").status, 200);
  std::vector<std::string> questions;
  view.onMessageBox = [&](const std::string& text, const std::string& caption, configtool::MessageBoxKind) {
    questions.push_back(caption + ": " + text);
    return AnswerButton::Cancel;
  };
  EXPECT_EQ(Post("/prssvcfg.htm", "slot=2").status, 204);
  // Post starts the wait on a worker and returns, so OnDisconnect finds it running and asks.
  ASSERT_TRUE(dlg->PanelState().restartThread.Valid());
  dlg->OnDisconnect();  // Cancel: the wait goes on
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0], std::string("Config Tool: ") + Text(configtool::MsgConfirmQuitRestart));
  ASSERT_TRUE(WaitFor([&] { return !dlg->PanelState().restartThread.Valid(); }));
  // The countdown ends at 1, so this text shows that it ran through despite the question.
  EXPECT_TRUE(SawStatus(Text(configtool::MsgResetPending) + " 1"));
  EXPECT_EQ(view.StatusText(), "/svcfg.htm" + Text(configtool::MsgLoaded));
  EXPECT_EQ(printer->GetCounters().restarts, 1u);
  EXPECT_EQ(Get("/toc.htm").status, 200);  // browsing goes on

  // Again, and this time the user stops the wait.
  view.onMessageBox = [&](const std::string&, const std::string&, configtool::MessageBoxKind) {
    return AnswerButton::Ok;
  };
  EXPECT_EQ(Post("/prsldcfg.htm", "slot=factory").status, 204);
  dlg->OnDisconnect();
  ASSERT_TRUE(WaitFor([&] { return !dlg->PanelState().restartThread.Valid(); }));
  // The worker's Disconnect action: the window is back to "not connected".
  EXPECT_TRUE(WaitFor([&] { return view.ControlEnabled(configtool::kIdConnect); }));
  EXPECT_EQ(view.StatusText(), Text(configtool::MsgNotConnected));
}

// A time scale of 5 instead of 20 leaves the download running long enough in real time for OnClose
// to meet it.
class SlowTool : public ToolFixture {
 protected:
  SlowTool() : ToolFixture(5.0) {}
};

TEST_F(SlowTool, ClosingDuringADownloadWaitsForItWhenCancelled) {
  ConnectAndLoadHome();
  const auto cfg = vprinter::MakeConfigFile("print_speed=quiet\n");
  int asked = 0;
  view.onMessageBox = [&](const std::string& text, const std::string&, configtool::MessageBoxKind) {
    EXPECT_EQ(text, Text(configtool::MsgConfirmQuitDownload));
    ++asked;
    return AnswerButton::Cancel;
  };
  EXPECT_EQ(Post("/prsdwnld.htm", Multipart("cfgfile", "a.cfg", cfg), kMultipartType).status, 204);
  // Cancel refuses to break off the download, but the wish to close is kept: the window is still
  // open when OnClose returns and ends once the transfer is done.
  dlg->OnClose();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(view.Ended());
  EXPECT_TRUE(view.WaitForEnd(30000));
  EXPECT_TRUE(SawStatus(Text(configtool::MsgConfigDone)));
  // The tool may finish before the printer has applied the file, hence the wait.
  EXPECT_TRUE(WaitFor([&] { return printer->GetCounters().configUpdates == 1; }));
  EXPECT_EQ(printer->Setting("print_speed"), "quiet");
}

}  // namespace
}  // namespace bridge_test
