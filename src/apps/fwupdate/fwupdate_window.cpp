/*
 * Builds the updater's form from fixed dialog-unit positions and connects its buttons and timer to
 * dlg_, which decides what happens. Control runs both ways: clicks, ticks and close requests go
 * into dlg_, and dlg_ calls back through the view methods to fill the ports, warnings and about
 * menu. The constructor must create the controls and attach them to download_ before it starts the
 * logic. Each menu added later makes the window take its fixed size again.
 */
#include "fwupdate_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "apps/common/program_world.h"
#include "apps/common/qt_translation.h"
#include "apps/fwupdate/virtual_cable.h"
#include "controls/artwork.h"
#include "controls/new_static.h"
#include "controls/text_progress.h"

namespace fwupdate {

namespace {

// A text of the window or of the logic, in the program's language.
QString T(std::string_view s) { return apps::QTr(s); }

// The form's size in dialog units, and where the warning lines start.
constexpr int kFormW = 453, kFormH = 355;
// Left edges and tops of the five warning lines in dialog units: rows are 22 units apart, and the
// third and fifth are indented by 33.
constexpr int kWarningX[5] = {148, 148, 181, 148, 181};
constexpr int kWarningY[5] = {111, 133, 155, 177, 199};

}  // namespace

// Integer division drops fractions: the whole form, 453 by 355 units, becomes 679 by 576 pixels
// (355 * 13 / 8 = 576.875).
QRect FwUpdateWindow::Dlu(int x, int y, int w, int h) const {
  // "MS Shell Dlg" 8: a dialog unit is 6/4 pixels across and 13/8 pixels down.
  auto px = [](int v, int num, int den) { return v * num / den; };
  return QRect(px(x, 3, 2), px(y, 13, 8), px(w, 3, 2), px(h, 13, 8));
}

// dlg_ is given this window while the control pointers are still null, so the logic is started
// only by OnInitDialog near the end of the body.
FwUpdateWindow::FwUpdateWindow(lpt::CLptDownload& engine, QWidget* parent)
    : QDialog(parent), dlg_(*this, engine) {
  setWindowTitle(T(lpt::kFwUpdateCaption));
  setWindowIcon(controls::ArtworkIcon(QStringLiteral("fwupdate")));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // The size is set in pixels because Dlu's factors are fixed too; a point size would vary with
  // the screen's resolution and outgrow the positions.
  QFont f = font();
  f.setPixelSize(12);
  setFont(f);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  menuBar_ = new QMenuBar(this);
  layout->setMenuBar(menuBar_);
  form_ = new QWidget(this);
  const QRect whole = Dlu(0, 0, kFormW, kFormH);
  form_->setFixedSize(whole.size());
  layout->addWidget(form_);

  background_ = new QLabel(form_);
  background_->setPixmap(QPixmap::fromImage(controls::Artwork(QStringLiteral("fwupdate-background"), whole.size())));
  background_->setGeometry(whole);

  // Makes a caption label slightly larger than its dialog-unit box, leaving room for translations:
  // 47 by 8 units is 70 by 13 pixels, which grows to 82 by 19.
  auto label = [&](const char* text, QRect r) {
    auto* l = new QLabel(T(text), form_);
    l->setGeometry(r.adjusted(0, -3, 12, 3));
    l->setAttribute(Qt::WA_TranslucentBackground);
    return l;
  };
  label("端 口 选 择：", Dlu(75, 41, 47, 8));
  port_ = new QComboBox(form_);
  port_->setGeometry(Dlu(131, 38, 240, 14));
  label("版 本 文 件：", Dlu(75, 68, 47, 8));
  path_ = new QLineEdit(form_);
  path_->setGeometry(Dlu(131, 64, 240, 14));
  browse_ = new QPushButton(QStringLiteral("......"), form_);
  browse_->setGeometry(Dlu(371, 64, 23, 14));
  // Buttons in a QDialog are auto-default unless told otherwise; with focus, this one would take
  // Enter away from the start button.
  browse_->setAutoDefault(false);
  browse_->setToolTip(T("选择版本文件"));

  warningPicture_ = new QLabel(form_);
  warningPicture_->setPixmap(QPixmap::fromImage(controls::Artwork(QStringLiteral("warning"))));
  warningPicture_->setGeometry(QRect(Dlu(75, 124, 31, 28).topLeft(), QSize(47, 45)));
  for (int i = 0; i < 5; ++i) {
    warnings_[i] = new controls::CNewStatic(QString(), form_);
    // Wide and tall enough for the line in the label's larger font.
    warnings_[i]->setGeometry(Dlu(kWarningX[i], kWarningY[i] - 2, 400 - kWarningX[i], 13));
  }

  label("下 载 进 度：", Dlu(75, 263, 47, 8));
  progress_ = new controls::CTextProgressCtrl(form_);
  progress_->setGeometry(Dlu(131, 260, 240, 14));

  cancel_ = new QPushButton(T("取消"), form_);
  cancel_->setGeometry(Dlu(77, 311, 81, 14));
  cancel_->setAutoDefault(false);
  start_ = new QPushButton(T("下一步"), form_);
  start_->setGeometry(Dlu(292, 311, 81, 14));
  start_->setDefault(true);  // Enter anywhere in the window starts the download

  // The download page's half of the view works through these pointers, so they are handed over
  // once all of them exist and before OnInitDialog runs.
  download_.Attach({this, path_, progress_, start_, cancel_, &timer_});

  connect(cancel_, &QPushButton::clicked, this, [this] { dlg_.OnReset(); });
  connect(start_, &QPushButton::clicked, this, [this] { dlg_.OnStart(); });
  connect(browse_, &QPushButton::clicked, this, [this] { dlg_.OnBrowse(); });
  connect(&timer_, &QTimer::timeout, this, [this] { dlg_.OnTimer(); });

  dlg_.OnInitDialog();
  FitToMenuBar();
  path_->setFocus();
}

// Members are destroyed in reverse order, so timer_ goes before the dlg_ its ticks call; stopping
// it here ends the ticks before that begins.
FwUpdateWindow::~FwUpdateWindow() { timer_.stop(); }

// The menu's actions keep the bare cable pointer, so the cable must outlive the window.
void FwUpdateWindow::AddVirtualPrinterMenu(VirtualCable* cable, std::function<void()> enterDownloadMode) {
  QMenu* m = new QMenu(T("虚拟打印机(&V)"), menuBar_);
  // Goes in front of the Help menu; without one the null action makes Qt append the menu at the
  // end.
  menuBar_->insertMenu(helpMenu_ ? helpMenu_->menuAction() : nullptr, m);
  QAction* mode = m->addAction(T("进入下载模式(&D)"));
  connect(mode, &QAction::triggered, this, [enterDownloadMode] { enterDownloadMode(); });
  QAction* pull = m->addAction(T("拔下并口缆线(&P)"));
  pull->setCheckable(true);
  pull->setChecked(cable->Pulled());
  connect(pull, &QAction::toggled, this, [cable](bool on) { cable->SetPulled(on); });
  // The cable can change without this action, by its byte count or by the download mode entry, so
  // the check mark is read afresh each time the menu opens.
  connect(m, &QMenu::aboutToShow, this, [pull, cable] { pull->setChecked(cable->Pulled()); });
  setWindowTitle(QString::fromStdString(apps::WindowCaption(windowTitle().toStdString(), true)));
  FitToMenuBar();
}

void FwUpdateWindow::FitToMenuBar() {
  // A menu bar's height is known only once it holds its menus, so the size is taken
  // again whenever one is added.
  const int w = form_->width();
  int bar = menuBar_->heightForWidth(w);
  // A negative height means the menu bar gives none for this width, so its size hint is used.
  if (bar < 0) bar = menuBar_->sizeHint().height();
  setFixedSize(w, bar + form_->height());
}

// Replaces the whole list; a `selected` of -1 leaves no port chosen.
void FwUpdateWindow::SetPortChoices(const std::vector<std::string>& entries, int selected) {
  port_->clear();
  for (const auto& e : entries) port_->addItem(T(e));
  port_->setCurrentIndex(selected);
}

void FwUpdateWindow::SetWarningTexts(const std::array<std::string, 5>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    warnings_[i]->SetText(T(texts[i]));
    warnings_[i]->update();
  }
}

// With an empty text no Help menu is made and helpMenu_ stays null, which AddVirtualPrinterMenu
// allows for.
void FwUpdateWindow::AddAboutMenu(const std::string& text) {
  if (text.empty()) return;
  // The about box sits where a desktop user looks for it: the window's Help menu (and F1).
  helpMenu_ = menuBar_->addMenu(T("帮助(&H)"));
  QAction* about = helpMenu_->addAction(T(text));
  about->setShortcut(QKeySequence::HelpContents);
  addAction(about);
  connect(about, &QAction::triggered, this, [this] { dlg_.OnAbout(); });
  FitToMenuBar();
}

// A message hook, when set, takes the place of the modal box, so nothing waits for a user.
void FwUpdateWindow::ShowAbout(const std::string& caption, const std::string& text) {
  if (download_.messageHook()) return download_.messageHook()(T(caption), T(text), lpt::MsgIcon::None);
  QMessageBox box(QMessageBox::NoIcon, T(caption), T(text), QMessageBox::Ok, this);
  box.setIconPixmap(windowIcon().pixmap(32, 32));
  box.exec();
}

// The dialog stays open when dlg_ refuses the request.
void FwUpdateWindow::reject() {
  if (dlg_.OnCloseRequest()) QDialog::reject();
}

// QDialog's own handler calls reject() while the dialog is visible, so OnCloseRequest can be asked
// a second time for one close.
void FwUpdateWindow::closeEvent(QCloseEvent* event) {
  if (dlg_.OnCloseRequest()) {
    QDialog::closeEvent(event);
  } else {
    event->ignore();
  }
}

}  // namespace fwupdate
