/*
 * Runs the configuration tool's window: Qt widgets around an embedded browser, with the dialog's
 * work kept off the window's thread. Clicks, Esc and close requests are posted to ActionThread,
 * which calls the dialog one action at a time. The way back is the group of Sync methods, which
 * read the view's current state and copy it into the widgets, with LayoutBand placing them again
 * when sizes change. The browser is held to the bridge's address by a check on requests and
 * another on navigation. Closing takes two passes: the first only asks the dialog to end, and
 * Finish lets the second one through.
 */
#include "main_window.h"

#include <utility>

#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineView>

#include "apps/common/program_world.h"
#include "apps/common/qt_translation.h"
#include "configtool/messages.h"
#include "window_view.h"

namespace cfgpanel {

using namespace configtool;

// ---- ActionThread -------------------------------------------------------------------------

ActionThread::ActionThread() : thread_([this] { Run(); }) {}

// Joins the thread before the queue, mutex and condition variable it uses are destroyed.
ActionThread::~ActionThread() { Stop(); }

// Actions run in the order they were posted. Once Stop has begun, new ones are dropped silently.
void ActionThread::Post(std::function<void()> action) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    queue_.push_back(std::move(action));
  }
  cv_.notify_all();
}

// Lets the queued actions finish, then waits for the thread. A second call finds nothing to join
// and returns. It must not be called from an action, because a thread cannot join itself.
void ActionThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ActionThread::Run() {
  for (;;) {
    std::function<void()> action;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // The wait ends with an empty queue only after a stop, so whatever was queued before the
      // stop still runs.
      if (queue_.empty()) return;
      action = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called without the lock, so an action may post another one and the window can post while a
    // long action runs.
    action();
  }
}

// ---- the browser's reach ------------------------------------------------------------------

bool IsBridgeUrl(const QUrl& url, int port) {
  return port > 0 && url.scheme() == QLatin1String("http") && url.host() == QLatin1String("127.0.0.1") &&
         url.port() == port;
}

// Covers what a page fetches, such as images and scripts, besides the page itself;
// acceptNavigationRequest sees navigations only.
void BridgeOnlyInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
  if (!IsBridgeUrl(info.requestUrl(), port_.load())) info.block(true);
}

BridgePage::BridgePage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

bool BridgePage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  return IsBridgeUrl(url, port_);
}

QWebEnginePage* BridgePage::createWindow(WebWindowType) {
  // The pages open nothing beside the window.
  return nullptr;
}

// The console serves as a channel from the page to the window: a message made of the mark and a
// URL becomes the painted signal, with the mark's 11 characters cut off. Other messages are
// swallowed.
void BridgePage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                          const QString&) {
  static const QString kMark = QStringLiteral("kp-painted ");
  if (reportPaints_ && message.startsWith(kMark)) emit painted(QUrl(message.mid(kMark.size())));
}

// ---- ColorStatusBar -----------------------------------------------------------------------

ColorStatusBar::ColorStatusBar(QWidget* parent) : QWidget(parent) {}

void ColorStatusBar::SetLabel(const QString& label) {
  label_ = label;
  update();
}

void ColorStatusBar::SetStatus(const QString& text, bool alert) {
  text_ = text;
  alert_ = alert;
  update();
}

QColor ColorStatusBar::TextColour() const { return alert_ ? QColor(255, 0, 0) : QColor(0, 0, 0); }

// LayoutBand uses only the height of this hint; the width comes from the layout.
QSize ColorStatusBar::sizeHint() const { return {400, fontMetrics().height() + 8}; }

void ColorStatusBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect pane0(0, 0, kLabelPaneWidth, height());
  const QRect pane1(kLabelPaneWidth + 2, 0, width() - kLabelPaneWidth - 2, height());
  // Two sunken panes, as a status bar draws them.
  for (const QRect& r : {pane0, pane1}) {
    // Leaves a free row above and below the frame: at a height of 24 the lines run from y = 1 to y
    // = 21.
    const QRect f = r.adjusted(0, 1, -1, -2);
    // Dark lines at the top and left with light ones at the bottom and right make the pane look
    // sunken.
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(f.topLeft(), f.topRight());
    p.drawLine(f.topLeft(), f.bottomLeft());
    p.setPen(palette().color(QPalette::Light));
    p.drawLine(f.bottomLeft(), f.bottomRight());
    p.drawLine(f.topRight(), f.bottomRight());
  }
  const int flags = Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine;
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(pane0.adjusted(4, 0, -2, 0), flags, label_);
  p.setPen(TextColour());
  // The 6 pixels are the text's indents, 4 on the left and 2 on the right, so the ellipsis ends
  // inside the pane.
  p.drawText(pane1.adjusted(4, 0, -2, 0), flags, fontMetrics().elidedText(text_, Qt::ElideRight, pane1.width() - 6));
}

void ColorStatusBar::contextMenuEvent(QContextMenuEvent* e) {
  QMenu menu(this);
  menu.addAction(QString::fromUtf8(MessageText(MsgAbout)), this, &ColorStatusBar::aboutRequested);
  menu.exec(e->globalPos());
}

// ---- CfgPanelWindow -----------------------------------------------------------------------

namespace {

// A font of the given cell height (ascent plus descent) in pixels, the way the window's
// fonts are given: a point size at the screen's vertical resolution.
QFont CellFont(int points, int dpiY) {
  // Integer division rounds down: 14 points at 96 dpi give 1344 / 72 = 18 pixels.
  const int cell = points * dpiY / 72;
  QFont f(QStringLiteral("sans-serif"));
  f.setWeight(QFont::Normal);
  int pixels = cell;
  // A font's ascent plus descent is often larger than its pixel size, so the size starts at the
  // cell height and shrinks until the font fits, but not below 6 pixels by this loop.
  f.setPixelSize(pixels);
  while (pixels > 6 && QFontMetrics(f).height() > cell) f.setPixelSize(--pixels);
  return f;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

Rect RectOf(const QWidget* w) { return {w->x(), w->y(), w->width(), w->height()}; }
void Place(QWidget* w, const Rect& r) { w->setGeometry(r.x, r.y, r.w, r.h); }

}  // namespace

CfgPanelWindow::CfgPanelWindow(QtMainView& view, ClkDlg& dlg, ActionThread& actions, QWebEngineProfile* profile)
    : view_(view), dlg_(dlg), actions_(actions), profile_(profile) {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  setSizeGripEnabled(false);
  setWindowIcon(QIcon(QStringLiteral(":/cfgpanel/cfgpanel.svg")));
  BuildControls();
  ApplyFonts();
  // Attached last, so that the view finds the controls built when it calls the window.
  view_.Attach(this);
}

// Detaches while the child widgets still exist; Qt deletes them later, in the base class
// destructor.
CfgPanelWindow::~CfgPanelWindow() { view_.Detach(); }

void CfgPanelWindow::BuildControls() {
  page_ = new BridgePage(profile_, this);
  browser_ = new QWebEngineView(this);
  browser_->setPage(page_);
  // The browser's own menu offers nothing the tool wants (new windows, saving pages).
  browser_->setContextMenuPolicy(Qt::NoContextMenu);

  selectLabel_ = new QLabel(this);
  interfaceList_ = new QComboBox(this);
  portList_ = new QComboBox(this);
  connect_ = new QPushButton(this);
  disconnect_ = new QPushButton(this);
  uartGroup_ = new QGroupBox(this);
  baudLabel_ = new QLabel(this);
  baudList_ = new QComboBox(this);
  formatLabel_ = new QLabel(this);
  formatList_ = new QComboBox(this);
  status_ = new ColorStatusBar(this);
  // The group box is drawn under its labels and lists.
  uartGroup_->lower();
  // Lowered after the group box, so the browser ends up at the very bottom of the stack.
  browser_->lower();

  // Enter means Connect. Without the automatic default switched off, Disconnect would take over
  // Enter whenever it had the focus.
  connect_->setDefault(true);
  connect_->setAutoDefault(true);
  disconnect_->setAutoDefault(false);
  QObject::connect(connect_, &QPushButton::clicked, this, &CfgPanelWindow::OnConnectClicked);
  QObject::connect(disconnect_, &QPushButton::clicked, this, &CfgPanelWindow::OnDisconnectClicked);
  for (int id : {kIdInterfaceList, kIdPortList, kIdBaudList, kIdFormatList}) {
    auto* list = static_cast<QComboBox*>(Control(id));
    list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Qt emits activated only for a choice by the user, so the index set in SyncSelection does not
    // come back as a new selection.
    QObject::connect(list, &QComboBox::activated, this, [this, id](int index) { OnListActivated(id, index); });
  }
  QObject::connect(status_, &ColorStatusBar::aboutRequested, this, &CfgPanelWindow::ShowAbout);
  // Reacts to a failed load as well as a good one; otherwise a failed entry page would hold back
  // the waiting page for good.
  QObject::connect(page_, &QWebEnginePage::loadFinished, this, [this](bool) {
    if (!entryPending_) return;
    entryPending_ = false;
    if (!pendingUrl_.isEmpty()) browser_->load(QUrl(std::exchange(pendingUrl_, QString())));
  });

  // F5 reaches the browser: the page is loaded again (through the bridge, which decides).
  auto* reload = new QShortcut(QKeySequence(Qt::Key_F5), this);
  QObject::connect(reload, &QShortcut::activated, this, [this] { browser_->reload(); });
  auto* help = new QShortcut(QKeySequence::HelpContents, this);
  QObject::connect(help, &QShortcut::activated, this, &CfgPanelWindow::ShowAbout);
}

void CfgPanelWindow::ApplyFonts() {
  // All sizes use the status bar's vertical resolution. At 96 dpi the serial group gets cells of
  // 17 pixels, the rest 18.
  const int dpiY = status_->logicalDpiY();
  const QFont a = CellFont(14, dpiY), b = CellFont(13, dpiY), c = CellFont(14, dpiY);
  for (QWidget* w : {static_cast<QWidget*>(selectLabel_), static_cast<QWidget*>(interfaceList_),
                     static_cast<QWidget*>(portList_), static_cast<QWidget*>(connect_),
                     static_cast<QWidget*>(disconnect_)})
    w->setFont(a);
  for (QWidget* w : {static_cast<QWidget*>(uartGroup_), static_cast<QWidget*>(baudLabel_),
                     static_cast<QWidget*>(baudList_), static_cast<QWidget*>(formatLabel_),
                     static_cast<QWidget*>(formatList_)})
    w->setFont(b);
  status_->setFont(c);
}

// Gives null for an unknown id, which the Sync methods rely on to ignore it.
QWidget* CfgPanelWindow::Control(int id) const {
  switch (id) {
    case kIdConnect: return connect_;
    case kIdDisconnect: return disconnect_;
    case kIdBrowser: return browser_;
    case kIdSelectLabel: return selectLabel_;
    case kIdInterfaceList: return interfaceList_;
    case kIdPortList: return portList_;
    case kIdBaudList: return baudList_;
    case kIdFormatList: return formatList_;
    case kIdUartGroup: return uartGroup_;
    case kIdBaudLabel: return baudLabel_;
    case kIdFormatLabel: return formatLabel_;
    case kIdStatusBar: return status_;
    default: return nullptr;
  }
}

void CfgPanelWindow::SetBridgePort(int port) { page_->SetPort(port); }

void CfgPanelWindow::PlaceOnScreen() {
  QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect s = screen->geometry();
  // On a 1920 by 1080 screen this gives 1536 by 864 at (192, 43): centred across, near the top.
  const int w = s.width() * 80 / 100, h = s.height() * 80 / 100;
  resize(w, h);
  move(s.x() + s.width() * 10 / 100, s.y() + s.height() * 4 / 100);
  // A hidden window gets its size event only when shown: the welcome page, written before,
  // is laid out for the browser's size from now.
  LayoutBand();
}

// ---- the view's queued calls --------------------------------------------------------------

void CfgPanelWindow::SyncTitle() { setWindowTitle(Q(apps::WindowCaption(view_.WindowTitle(), virtualPrinter_))); }

void CfgPanelWindow::SyncText(int id) {
  const QString text = Q(view_.ControlText(id));
  // Tested by id because the status bar is neither a label, a button nor a group box. The text
  // goes into its left pane; the status message comes through SyncStatus.
  if (id == kIdStatusBar) {
    status_->SetLabel(text);
  } else if (auto* label = qobject_cast<QLabel*>(Control(id))) {
    // Label and buttons are fitted to the new text first, since LayoutBand hands their current
    // sizes to the layout.
    label->setText(text);
    label->adjustSize();
  } else if (auto* button = qobject_cast<QPushButton*>(Control(id))) {
    button->setText(text);
    button->resize(button->sizeHint());
  } else if (auto* group = qobject_cast<QGroupBox*>(Control(id))) {
    group->setTitle(text);
  } else {
    return;
  }
  LayoutBand();
}

void CfgPanelWindow::SyncEnabled(int id) {
  if (QWidget* w = Control(id)) w->setEnabled(view_.ControlEnabled(id));
}

void CfgPanelWindow::SyncItems(int id) {
  auto* list = qobject_cast<QComboBox*>(Control(id));
  if (list == nullptr) return;
  // Clearing and refilling loses the current index, so the selection is read from the view again
  // afterwards.
  list->clear();
  for (const auto& item : view_.ListItems(id)) list->addItem(Q(item));
  list->resize(list->sizeHint());
  SyncSelection(id);
  LayoutBand();
}

void CfgPanelWindow::SyncSelection(int id) {
  if (auto* list = qobject_cast<QComboBox*>(Control(id))) list->setCurrentIndex(view_.ListSelection(id));
}

void CfgPanelWindow::SyncStatus() { status_->SetStatus(Q(view_.StatusText()), view_.StatusAlert()); }

void CfgPanelWindow::Load(const QString& url) {
  // The first address hands the browser its key (a cookie): a page asked for before that
  // load has ended (a quick Connect) waits for it, or it would be refused.
  if (entryPending_) {
    // Only the newest waiting address is kept; an earlier one is overwritten.
    pendingUrl_ = url;
    return;
  }
  if (url.contains(QStringLiteral("/?key="))) entryPending_ = true;
  browser_->load(QUrl(url));
}

void CfgPanelWindow::Finish() {
  if (finished_) return;
  // Set before close(), because closeEvent would otherwise refuse and post another OnClose. It
  // also makes a repeated Finish do nothing.
  finished_ = true;
  close();
  emit finished_for_good();
}

void CfgPanelWindow::ShowAbout() {
  QMessageBox box(this);
  box.setWindowTitle(apps::QTr(kAboutCaption));
  box.setIconPixmap(windowIcon().pixmap(48, 48));
  box.setText(apps::QTr(kAboutText) + QString::fromUtf8(kVersionText));
  box.setInformativeText(QStringLiteral("Norvik Printers\nService: your Norvik dealer"));
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}

// ---- user actions -------------------------------------------------------------------------

void CfgPanelWindow::OnConnectClicked() {
  actions_.Post([this] {
    // As a click on a disabled button: a Connect queued behind a successful one does nothing.
    if (view_.ControlEnabled(kIdConnect)) dlg_.OnConnect();
  });
}

void CfgPanelWindow::OnDisconnectClicked() {
  actions_.Post([this] { dlg_.OnDisconnect(); });
}

void CfgPanelWindow::OnListActivated(int id, int index) {
  // Recorded before the action is posted, so the dialog finds the new choice when it runs. Port,
  // speed and format are only recorded; the interface alone has an action of its own.
  view_.UserSelected(id, index);
  if (id == kIdInterfaceList) actions_.Post([this] { dlg_.OnSelchangeInterface(); });
}

// QDialog's own reject would hide the window, so it is not called here.
void CfgPanelWindow::reject() {
  if (finished_) return;
  // Esc: button 2's command, the Disconnect action; the window stays.
  OnDisconnectClicked();
}

void CfgPanelWindow::closeEvent(QCloseEvent* e) {
  if (finished_) {
    e->accept();
    return;
  }
  // The close request goes through Disconnect, which ends the dialog (now, or when a
  // worker that the user let run has ended).
  e->ignore();
  // The dialog answers on the action thread, behind any action already queued, so the window may
  // stay open for a while after the click.
  actions_.Post([this] { dlg_.OnClose(); });
}

void CfgPanelWindow::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  LayoutBand();
}

// Hands the controls' current sizes to LayoutControls and applies the rectangles it returns. The
// widgets must have their final sizes by then, which is why the Sync methods resize first.
void CfgPanelWindow::LayoutBand() {
  BandControls sizes;
  sizes.selectLabel = RectOf(selectLabel_);
  sizes.interfaceList = RectOf(interfaceList_);
  sizes.portList = RectOf(portList_);
  sizes.connect = RectOf(connect_);
  sizes.disconnect = RectOf(disconnect_);
  sizes.uartGroup = RectOf(uartGroup_);
  // The group's height follows the format list: a list 28 pixels high gives a group of 50.
  sizes.uartGroup.h = formatList_->height() + 22;
  sizes.baudLabel = RectOf(baudLabel_);
  sizes.baudList = RectOf(baudList_);
  sizes.formatLabel = RectOf(formatLabel_);
  sizes.formatList = RectOf(formatList_);
  sizes.statusLine = RectOf(status_);
  sizes.statusLine.h = status_->sizeHint().height();
  const WindowLayout layout = LayoutControls(width(), height(), sizes);
  Place(browser_, layout.browser);
  // Reported even when the band stays where it is, since the browser's area can change on its own.
  view_.SetBrowserSize(layout.browser.w, layout.browser.h);
  if (!layout.bandMoved) return;
  const BandControls& b = layout.band;
  Place(selectLabel_, b.selectLabel);
  Place(interfaceList_, b.interfaceList);
  Place(portList_, b.portList);
  Place(connect_, b.connect);
  Place(disconnect_, b.disconnect);
  Place(uartGroup_, b.uartGroup);
  Place(baudLabel_, b.baudLabel);
  Place(baudList_, b.baudList);
  Place(formatLabel_, b.formatLabel);
  Place(formatList_, b.formatList);
  Place(status_, b.statusLine);
}

}  // namespace cfgpanel
