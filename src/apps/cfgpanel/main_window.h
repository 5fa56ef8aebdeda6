// The configuration tool's window: the printer's pages in an embedded browser (Qt
// WebEngine, which only ever talks to the tool's loopback bridge), the port band at the
// bottom and the two-pane status line. The window owns widgets only: the logic (ClkDlg)
// runs on the action thread, one action at a time, and reaches the widgets through the
// view's queued calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <QDialog>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>

#include "configtool/band_layout.h"
#include "configtool/main_controller.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QWebEngineProfile;
class QWebEngineView;

namespace cfgpanel {

class QtMainView;

// The window's actions run here, in order, off the window's thread: a Connect or a page
// exchange may block for a transfer's time-out without freezing the window.
class ActionThread {
 public:
  ActionThread();
  ~ActionThread();
  void Post(std::function<void()> action);
  // Runs what is queued, then ends the thread.
  void Stop();

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// Lets the browser load nothing but the bridge's own origin.
class BridgeOnlyInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  void SetPort(int port) { port_.store(port); }
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

 private:
  std::atomic<int> port_{0};
};

// True for http://127.0.0.1:<port>/... only.
bool IsBridgeUrl(const QUrl& url, int port);

class BridgePage : public QWebEnginePage {
  Q_OBJECT
 public:
  BridgePage(QWebEngineProfile* profile, QObject* parent);
  void SetPort(int port) { port_ = port; }
  // Prints a console mark once each document of the top frame has been painted.
  void ReportPaints(bool on) { reportPaints_ = on; }

 signals:
  void painted(const QUrl& url);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  int port_ = 0;
  bool reportPaints_ = false;
};

// The two-pane status line: the state label, then the status text in the normal or the
// alert colour. Its context menu holds the about box.
class ColorStatusBar : public QWidget {
  Q_OBJECT
 public:
  explicit ColorStatusBar(QWidget* parent);
  void SetLabel(const QString& label);
  void SetStatus(const QString& text, bool alert);
  QString Text() const { return text_; }
  bool Alert() const { return alert_; }
  QColor TextColour() const;
  QSize sizeHint() const override;

  static constexpr int kLabelPaneWidth = 100;

 signals:
  void aboutRequested();

 protected:
  void paintEvent(QPaintEvent*) override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  QString label_, text_;
  bool alert_ = false;
};

class CfgPanelWindow : public QDialog {
  Q_OBJECT
 public:
  CfgPanelWindow(QtMainView& view, configtool::ClkDlg& dlg, ActionThread& actions,
                 QWebEngineProfile* profile);
  ~CfgPanelWindow() override;

  // The bridge's port: the only origin the browser may reach.
  void SetBridgePort(int port);
  // The window serves the built-in virtual printer: its caption says so. Before the
  // logic initialises.
  void SetVirtualPrinter(bool on) { virtualPrinter_ = on; }
  // First placement: 10 % and 4 % of the screen from its corner, 80 % of its size.
  void PlaceOnScreen();

  // ---- the view's queued calls (the window's thread) ----
  void SyncTitle();
  void SyncText(int id);
  void SyncEnabled(int id);
  void SyncItems(int id);
  void SyncSelection(int id);
  void SyncStatus();
  void Load(const QString& url);
  // The logic ended the dialog: the window closes for good.
  void Finish();

  // The about box ("关于本程序").
  void ShowAbout();

  QWidget* Control(int id) const;
  QWebEngineView* Browser() const { return browser_; }
  BridgePage* Page() const { return page_; }
  ColorStatusBar* StatusLine() const { return status_; }
  bool Finished() const { return finished_; }

 signals:
  void finished_for_good();

 public slots:
  void reject() override;  // Esc: the Disconnect action

 protected:
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void BuildControls();
  void ApplyFonts();
  void LayoutBand();
  void OnConnectClicked();
  void OnDisconnectClicked();
  void OnListActivated(int id, int index);

  QtMainView& view_;
  configtool::ClkDlg& dlg_;
  ActionThread& actions_;
  QWebEngineProfile* profile_;
  BridgePage* page_ = nullptr;
  QWebEngineView* browser_ = nullptr;
  QLabel* selectLabel_ = nullptr;
  QComboBox* interfaceList_ = nullptr;
  QComboBox* portList_ = nullptr;
  QPushButton* connect_ = nullptr;
  QPushButton* disconnect_ = nullptr;
  QGroupBox* uartGroup_ = nullptr;
  QLabel* baudLabel_ = nullptr;
  QComboBox* baudList_ = nullptr;
  QLabel* formatLabel_ = nullptr;
  QComboBox* formatList_ = nullptr;
  ColorStatusBar* status_ = nullptr;
  bool finished_ = false;
  bool entryPending_ = false;  // the key-handing first load has not ended yet
  QString pendingUrl_;         // the page to show once it has
  bool virtualPrinter_ = false;
};

}  // namespace cfgpanel
