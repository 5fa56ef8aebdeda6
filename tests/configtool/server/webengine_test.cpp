// The tool with a real browser engine (Qt WebEngine, which is Chromium, on the offscreen
// platform) as its browser: the view loads what the tool shows; pages, frames, forms and
// uploads are the engine's own, through the loopback bridge to the virtual printer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

#include "browser_application.h"
#include "configtool/headless_view.h"
#include "configtool/main_controller.h"
#include "configtool/messages.h"
#include "configtool/server/bridge_server.h"
#include "platform/world.h"
#include "vprinter/formats.h"
#include "vprinter/sim_setup.h"
#include "wait.h"
#include "window_app.h"

namespace {

namespace fs = std::filesystem;

// The window as a browser page: what the tool shows is loaded on the page's thread.
class PageView : public configtool::CHeadlessView {
 public:
  explicit PageView(QWebEnginePage* page) : page_(page) {}
  void ShowUrl(const std::string& url) override {
    CHeadlessView::ShowUrl(url);
    QMetaObject::invokeMethod(page_, [p = page_, u = QString::fromStdString(url)] { p->load(QUrl(u)); },
                              Qt::QueuedConnection);
  }

 private:
  QWebEnginePage* page_;
};

class WebEngineTest : public ::testing::Test {
 protected:
  // One application for the whole run, repeats included: the browser engine starts once per
  // process and cannot start again after its application has gone.
  static void SetUpTestSuite() {
    kp_test::StartBrowserApplicationOnce("configtool_webengine_test");
  }
  WebEngineTest() : world_(MakeWorld(&printer)) {
    folder_ = fs::path(plat::world().folders().ProgramFolder()) / "tool";
    fs::create_directories(folder_ / "p1");
    for (const auto& e : fs::directory_iterator(fs::path(KP_SOURCE_DIR) / "data" / "p1"))
      fs::copy_file(e.path(), folder_ / "p1" / e.path().filename());
    profile_ = new QWebEngineProfile();  // off the record: nothing on disk
    page_ = new QWebEnginePage(profile_);
    view_ = std::make_unique<PageView>(page_);
    view_->onSaveAs = [this](const configtool::SaveAsRequest&) -> std::optional<std::string> {
      return (folder_ / "saved").string();
    };
    dlg_ = std::make_unique<configtool::ClkDlg>(*view_);
    dlg_->UseFolders(folder_.string(), "", true);
    server_ = std::make_unique<configtool::CBridgeServer>(dlg_->Explorer());
    EXPECT_TRUE(server_->Start());
    // Which pages the printer answered: the network frame reloads itself every 10 s of real
    // time, so a count of all requests would depend on how fast the machine is.
    printer->SetMonitor([this](const vprinter::MonitorEvent& e) {
      static constexpr std::string_view kAnswers = "panel answers ";
      if (e.direction != '*' || e.note.rfind(kAnswers, 0) != 0) return;
      std::lock_guard<std::mutex> lock(answeredMu_);
      ++answered_[e.note.substr(kAnswers.size())];
    });
  }
  ~WebEngineTest() override {
    printer->SetMonitor(nullptr);
    server_->Stop();
    server_.reset();
    dlg_.reset();
    delete page_;
    delete profile_;
    QCoreApplication::processEvents();
  }

  static std::unique_ptr<plat::World> MakeWorld(std::shared_ptr<vprinter::VirtualPrinter>* printer) {
    plat::sim::SimOptions o;
    o.timeScale = 20.0;  // the printer's restart and the tool's countdown: about a second
    return vprinter::MakeSimWorldWithPrinter(printer, o);
  }

  // Runs the page's event loop until `pred` holds (real time).
  bool WaitFor(const std::function<bool()>& pred, int ms = 60000) {
    return kp_test::WaitUntil(pred, std::chrono::milliseconds(ms), [] {
      QEventLoop loop;
      QTimer::singleShot(20, &loop, &QEventLoop::quit);
      loop.exec();
    });
  }
  // Runs a script in the top document and returns its result as text.
  std::string Js(const std::string& script) {
    std::optional<std::string> result;
    page_->runJavaScript(QString::fromStdString(script),
                         [&](const QVariant& v) { result = v.toString().toStdString(); });
    WaitFor([&] { return result.has_value(); }, 30000);
    return result.value_or("<no answer>");
  }
  // The title of frame `name` of the home page (empty while it is not there).
  std::string FrameTitle(const std::string& name) {
    return Js("(function(){try{return frames['" + name + "'].document.title;}catch(e){return '';}})()");
  }
  std::string FrameText(const std::string& name) {
    return Js("(function(){try{return frames['" + name + "'].document.body.innerText;}catch(e){return '';}})()");
  }
  bool SawStatus(const std::string& text) {
    for (const auto& [t, alert] : view_->StatusHistory())
      if (t == text) return true;
    return false;
  }
  static std::string Text(configtool::MsgId id) { return configtool::MessageText(id); }
  // How often the printer answered `page` ("/printer.htm", "/prsprinter.htm").
  int Answered(const std::string& page) {
    std::lock_guard<std::mutex> lock(answeredMu_);
    auto it = answered_.find(page);
    return it == answered_.end() ? 0 : it->second;
  }
  void ClickInFrame(const std::string& frame, const std::string& href) {
    Js("frames['" + frame + "'].document.querySelector('a[href=\"" + href + "\"]').click()");
  }
  void WaitForHome() {
    ASSERT_TRUE(WaitFor([&] { return Js("document.title") == "Norvik printer configuration"; }));
    ASSERT_TRUE(WaitFor([&] { return dlg_->PanelState().framesetPhase.load() == 0; }))
        << "frame phase still running, navCount " << int(dlg_->PanelState().navCount.load());
    ASSERT_TRUE(WaitFor([&] { return FrameTitle("main") == "Welcome" && FrameTitle("toc") == "Contents"; }));
  }

  std::shared_ptr<vprinter::VirtualPrinter> printer;
  plat::ScopedWorld world_;
  fs::path folder_;
  QWebEngineProfile* profile_ = nullptr;
  QWebEnginePage* page_ = nullptr;
  std::unique_ptr<PageView> view_;
  std::unique_ptr<configtool::ClkDlg> dlg_;
  std::unique_ptr<configtool::CBridgeServer> server_;
  std::mutex answeredMu_;
  std::map<std::string, int> answered_;
};

TEST_F(WebEngineTest, WelcomeConnectBrowsePostRestartSaveUploadDisconnect) {
  // The welcome page, reached through the entry address that sets the session cookie.
  dlg_->OnInitDialog();
  ASSERT_TRUE(WaitFor([&] { return Js("document.title") == "Brane Pellam Printer Config Tool"; }));
  EXPECT_EQ(Js("document.querySelector('.text01').innerText"), "NORVIK Printer Config Tool");
  EXPECT_TRUE(WaitFor([&] { return Js("document.querySelector('.image01').naturalWidth") == "1000"; }));
  EXPECT_EQ(Js("document.cookie"), "");  // HttpOnly: out of the pages' reach

  // Connect: the home page and its five frames, each fetched from the printer.
  dlg_->OnConnect();
  ASSERT_TRUE(SawStatus(Text(configtool::MsgConnected))) << view_->StatusText();
  WaitForHome();
  EXPECT_EQ(Js("frames.length"), "5");
  EXPECT_EQ(FrameTitle("banner"), "LM-7614");
  EXPECT_EQ(Js("getComputedStyle(frames['main'].document.body).backgroundColor"), "rgb(244, 246, 248)");

  // A page: fetched once, then from the local copy.
  ClickInFrame("toc", "printer.htm");
  ASSERT_TRUE(WaitFor([&] { return FrameTitle("main") == "Printer"; }));
  ClickInFrame("toc", "welcome.htm");
  ASSERT_TRUE(WaitFor([&] { return FrameTitle("main") == "Welcome"; }));
  EXPECT_EQ(Answered("/printer.htm"), 1);
  ClickInFrame("toc", "printer.htm");
  ASSERT_TRUE(WaitFor([&] { return FrameTitle("main") == "Printer"; }));
  EXPECT_EQ(Answered("/printer.htm"), 1);
  EXPECT_EQ(view_->StatusText(), "/printer.htm" + Text(configtool::MsgLoaded));  // kept copies: no news

  // A form without restart: posted with its body, the answer shown.
  Js("(function(){var f=frames['main'].document.querySelector('form');"
     "f.elements['print_speed'].value='quiet';f.submit();})()");
  ASSERT_TRUE(WaitFor([&] { return FrameText("main").find("The settings were saved.") != std::string::npos; }));
  EXPECT_EQ(printer->Setting("print_speed"), "quiet");

  // A form that restarts the printer: countdown, reconnect, browsing goes on.
  ClickInFrame("toc", "svcfg.htm");
  ASSERT_TRUE(WaitFor([&] { return FrameTitle("main") == "Save configuration"; }));
  Js("frames['main'].document.querySelector('form').submit()");
  ASSERT_TRUE(WaitFor([&] { return SawStatus(Text(configtool::MsgResetPending) + " 1"); }));
  ASSERT_TRUE(WaitFor([&] { return !dlg_->PanelState().restartThread.Valid(); }));
  EXPECT_TRUE(SawStatus(Text(configtool::MsgConnected)));
  EXPECT_EQ(printer->GetCounters().restarts, 1u);

  // The configuration file, saved where the Save As dialog said.
  ClickInFrame("toc", "action.htm");
  ASSERT_TRUE(WaitFor([&] { return FrameTitle("main") == "Files and restart"; }));
  ClickInFrame("main", "conf.cfg");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(folder_ / "saved.cfg"); }));
  {
    std::ifstream in(folder_ / "saved.cfg", std::ios::binary);
    const std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)), {});
    std::string content;
    EXPECT_TRUE(vprinter::CheckConfigFile(saved, &content));
    EXPECT_NE(content.find("print_speed=quiet"), std::string::npos);
  }
  EXPECT_EQ(FrameTitle("main"), "Files and restart");

  // A firmware file chosen in the page's own upload form.
  const auto fw = vprinter::MakeFirmwareFile("FLA", std::vector<uint8_t>(30000, 0x5A), "V4.00");
  const std::string b64 =
      QByteArray(reinterpret_cast<const char*>(fw.data()), static_cast<qsizetype>(fw.size())).toBase64().toStdString();
  Js("(function(){var d=frames['main'].document;"
     "var bytes=Uint8Array.from(atob('" + b64 + "'),function(c){return c.charCodeAt(0);});"
     "var t=new DataTransfer();t.items.add(new File([bytes],'fw-v4.mot'));"
     "var f=d.querySelector('form[action=\"prsfwdld.htm\"]');"
     "f.querySelector('input[type=file]').files=t.files;f.submit();})()");
  ASSERT_TRUE(WaitFor([&] { return SawStatus(Text(configtool::MsgFirmwareDone)); }));
  const std::string prefix = Text(configtool::MsgSendingProgress);
  int steps = 0;
  for (const auto& [t, alert] : view_->StatusHistory())
    if (t.rfind(prefix, 0) == 0 && t == prefix + std::to_string(steps + 1) + "/100") ++steps;
  EXPECT_EQ(steps, 100);
  ASSERT_TRUE(WaitFor([&] { return Js("document.title") == "Brane Pellam Printer Config Tool"; }));
  EXPECT_TRUE(WaitFor([&] { return printer->GetCounters().firmwareUpdates == 1; }));
  EXPECT_EQ(printer->LastFirmwareImage(), fw);

  // Connect again once the printer runs its new firmware, then Disconnect.
  ASSERT_TRUE(WaitFor([&] {
    if (view_->ControlEnabled(configtool::kIdConnect)) dlg_->OnConnect();
    return !view_->ControlEnabled(configtool::kIdConnect);
  }));
  WaitForHome();
  dlg_->OnDisconnect();
  ASSERT_TRUE(WaitFor([&] { return Js("document.title") == "Brane Pellam Printer Config Tool"; }));
  EXPECT_EQ(view_->StatusText(), Text(configtool::MsgNotConnected));
}

TEST_F(WebEngineTest, PagesOfAnotherOriginGetNothing) {
  dlg_->OnInitDialog();
  ASSERT_TRUE(WaitFor([&] { return Js("document.title") == "Brane Pellam Printer Config Tool"; }));
  dlg_->OnConnect();
  WaitForHome();
  // A page of another origin on this machine tries to read and to post to the bridge.
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->Port());
  QWebEnginePage other(profile_);
  bool loaded = false;
  QObject::connect(&other, &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
  other.setHtml(QString::fromStdString(
                    "<html><body><form method=post action='" + base +
                    "/prsprinter.htm'><input name=print_speed value=high></form></body></html>"),
                QUrl("http://attacker.example/"));
  ASSERT_TRUE(WaitFor([&] { return loaded; }));
  loaded = false;
  other.runJavaScript("document.forms[0].submit()");
  ASSERT_TRUE(WaitFor([&] { return loaded; }));
  EXPECT_EQ(Answered("/prsprinter.htm"), 0);
  EXPECT_NE(printer->Setting("print_speed"), "high");
}

}  // namespace
