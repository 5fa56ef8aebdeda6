/*
 * Lays out the installer's window in Qt and passes what the user does to dlg_, which answers
 * through the view methods here: show a control, set a text, fill a list, run a timer. Both sides
 * name controls by the ids in installer::ctl; the constructor enters the widgets in controls_,
 * pageButtons_ and texts_, where the view methods look them up. The constructor just builds and
 * connects, so Start has to follow before the window is of use. Closing asks OnCloseRequest first,
 * and a worker thread's call is queued to the window's thread.
 */
#include "apps/prninstall/prninstall_window.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include "apps/common/qt_translation.h"
#include "controls/artwork.h"
#include "controls/button_st.h"
#include "controls/new_static.h"
#include "controls/text_progress.h"

namespace prninstall {

namespace {

namespace ctl = installer::ctl;

// A text of the window or of the logic, in the program's language.
QString T(std::string_view s) { return apps::QTr(s); }
// Takes 0xRRGGBB: 0xC80000 gives red 200, green 0 and blue 0.
QColor Rgb(unsigned rgb) { return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// The form in dialog units, and the background picture's own size in pixels.
constexpr int kFormW = 564, kFormH = 354;
constexpr QSize kBackgroundSize{915, 576};
constexpr QSize kWarningPictureSize{47, 45};

// The page buttons' labels, drawn on their faces.
struct PageButton {
  int id;
  const char* label;
  int y;
};
// The places are in dialog units; the constructor gives the buttons a common left edge and size.
constexpr PageButton kPageButtons[] = {{ctl::kPageInstall, "驱动安装", 82},
                                       {ctl::kPageManual, "手册浏览", 125},
                                       {ctl::kPageUpdate, "版本升级", 167},
                                       {ctl::kExit, "退  出", 208}};

// The transparent texts: id, place, colour (their font is 1.5 × the form's, so each gets
// the room its longest text needs on this form).
struct TransparentText {
  int id;
  int x, y, w, h;
  unsigned rgb;
};
constexpr unsigned kDarkRed = 0xC80000;
constexpr TransparentText kTexts[] = {
    {ctl::kTitle, 317, 8, 150, 17, installer::kTitleColour},
    {ctl::kWarning1, 269, 99, 270, 13, kDarkRed},
    {ctl::kWarning2, 269, 118, 270, 13, kDarkRed},
    {ctl::kWarning3, 303, 136, 236, 13, kDarkRed},
    {ctl::kWarning4, 270, 156, 269, 13, kDarkRed},
    {ctl::kWarning5, 303, 174, 236, 13, kDarkRed},
    {ctl::kManualHint1, 192, 233, 368, 12, installer::kTitleColour},
    {ctl::kManualHint2, 192, 254, 368, 12, kDarkRed},
    {ctl::kStatus, 252, 281, 300, 14, kDarkRed},
};

}  // namespace

// The divisions drop fractions, and each value is converted by itself: the form of 564 by 354
// units becomes 846 by 575 pixels.
QRect PrnInstallWindow::Dlu(int x, int y, int w, int h) {
  // "MS Shell Dlg" 8: a dialog unit is 6/4 pixels across and 13/8 pixels down.
  auto px = [](int v, int num, int den) { return v * num / den; };
  return QRect(px(x, 3, 2), px(y, 13, 8), px(w, 3, 2), px(h, 13, 8));
}

// dlg_ receives this window as its view before any widget exists. Its OnInitDialog therefore waits
// for Start, when the controls are in place.
PrnInstallWindow::PrnInstallWindow(std::string programFolder, QWidget* parent)
    : QDialog(parent), dlg_(*this, std::move(programFolder)) {
  setWindowTitle(T(installer::kWindowCaption));
  // Caption, system menu and minimise box; no resizing.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // A size in pixels keeps the text in step with Dlu, whose factors are fixed; a size in points
  // would grow with the screen's resolution.
  QFont f = font();
  f.setPixelSize(12);
  setFont(f);
  // The window's brush is white, and so is the base of its lists and boxes.
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Rgb(installer::kWindowBrush));
  pal.setColor(QPalette::Base, Rgb(installer::kWindowBrush));
  setPalette(pal);
  const QRect whole = Dlu(0, 0, kFormW, kFormH);
  setFixedSize(whole.size());

  // Created first because later siblings are stacked above earlier ones; made after the controls,
  // it would cover them.
  background_ = new QLabel(this);
  background_->setPixmap(QPixmap::fromImage(controls::Artwork(QStringLiteral("prninstall-background"), kBackgroundSize)));
  // The picture keeps its own width of 915 pixels, so the window, 846 wide, cuts it off at the
  // right.
  background_->setGeometry(QRect(QPoint(0, 0), kBackgroundSize));
  controls_[ctl::kBackground] = background_;

  for (const PageButton& b : kPageButtons) {
    auto* button = new controls::CButtonST(this);
    button->setGeometry(Dlu(18, b.y, 101, 20));
    // The label exists only as part of the drawn face, so screen readers need it as a name.
    button->setAccessibleName(T(b.label));
    button->setFocusPolicy(Qt::TabFocus);
    pageButtons_[b.id] = button;
    controls_[b.id] = button;
    const int id = b.id;
    connect(button, &QAbstractButton::clicked, this, [this, id] {
      if (id == ctl::kExit) dlg_.OnExit();
      else dlg_.OnPageButton(id);
    });
  }

  for (const TransparentText& t : kTexts) Transparent(t.id, Dlu(t.x, t.y, t.w, t.h), t.rgb);

  // A label's box is a little taller than its 8 units, for the glyphs of the larger font.
  auto labelRect = [](QRect r) { return r.adjusted(0, -3, 12, 3); };
  Label(ctl::kPortLabel, "端 口 选 择：", labelRect(Dlu(192, 33, 47, 8)));
  port_ = new QComboBox(this);
  port_->setGeometry(Dlu(248, 30, 247, 14));
  controls_[ctl::kPortBox] = port_;
  // Lies over the same place as the port box, so the two are meant to be visible one at a time.
  usbMessage_ = new QLabel(this);
  usbMessage_->setGeometry(Dlu(247, 32, 249, 18));
  usbMessage_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  usbMessage_->setAttribute(Qt::WA_TranslucentBackground);
  controls_[ctl::kUsbMessage] = usbMessage_;

  Label(ctl::kModelLabel, "机 型 选 择：", labelRect(Dlu(192, 59, 47, 8)));
  series_ = new QComboBox(this);
  series_->setGeometry(Dlu(248, 56, 247, 14));
  controls_[ctl::kSeriesBox] = series_;
  // activated comes only from a choice by the user. SetEntries and SetSelection change the box
  // from code and so do not call back into dlg_.
  connect(series_, &QComboBox::activated, this, [this] { dlg_.OnSeriesChanged(); });

  Label(ctl::kImageLabel, "版 本 文 件：", labelRect(Dlu(192, 65, 47, 8)));
  // Shares its area with the series box, as different pages use them.
  path_ = new QLineEdit(this);
  path_->setGeometry(Dlu(248, 63, 247, 14));
  controls_[ctl::kImagePath] = path_;
  browse_ = new QPushButton(QStringLiteral("....."), this);
  browse_->setGeometry(Dlu(495, 62, 23, 14));
  browse_->setAutoDefault(false);
  browse_->setToolTip(T("选择版本文件"));
  controls_[ctl::kBrowse] = browse_;
  connect(browse_, &QPushButton::clicked, this, [this] { dlg_.OnBrowse(); });

  models_ = new QListWidget(this);
  models_->setGeometry(Dlu(248, 76, 247, 138));
  controls_[ctl::kModelList] = models_;

  auto* warning = new QLabel(this);
  warning->setPixmap(QPixmap::fromImage(controls::Artwork(QStringLiteral("warning"), kWarningPictureSize)));
  warning->setGeometry(QRect(Dlu(229, 127, 31, 28).topLeft(), kWarningPictureSize));
  controls_[ctl::kWarningPicture] = warning;

  Label(ctl::kProgressLabel, "下 载 进 度：", labelRect(Dlu(192, 225, 47, 8)));
  progress_ = new controls::CTextProgressCtrl(this);
  progress_->setGeometry(Dlu(248, 222, 248, 14));
  controls_[ctl::kProgress] = progress_;

  // Builds one yes/no question. "Yes" gets the id firstId and "no" the next one, while within the
  // group they are 0 and 1, the values that SetRadio and Radio use. The groups are needed: all
  // four buttons have the same parent, and without them Qt would allow one checked button among
  // the four.
  auto radioPair = [&](int labelId, const char* label, int labelX, int firstId, int x) {
    Label(labelId, label, labelRect(Dlu(labelX, 241, 57, 8)));
    auto* group = new QButtonGroup(this);
    const char* texts[2] = {"是", "否"};
    for (int i = 0; i < 2; ++i) {
      auto* r = new QRadioButton(T(texts[i]), this);
      r->setGeometry(Dlu(x + 32 * i, 241, 24, 10).adjusted(0, -2, 8, 2));
      r->setAttribute(Qt::WA_TranslucentBackground);
      group->addButton(r, i);
      controls_[firstId + i] = r;
    }
    return group;
  };
  defaultGroup_ = radioPair(ctl::kDefaultLabel, "默 认 打 印 机：", 192, ctl::kDefaultYes, 252);
  testPageGroup_ = radioPair(ctl::kTestPageLabel, "测 试 页 打 印：", 380, ctl::kTestPageYes, 440);

  Label(ctl::kStatusLabel, "安 装 状 态：", labelRect(Dlu(192, 282, 54, 8)));

  reset_ = new QPushButton(T("取 消"), this);
  reset_->setGeometry(Dlu(186, 316, 80, 14));
  reset_->setAutoDefault(false);
  controls_[ctl::kReset] = reset_;
  next_ = new QPushButton(T("下一步"), this);
  next_->setGeometry(Dlu(434, 316, 80, 14));
  next_->setAutoDefault(false);  // Enter does nothing in this window
  controls_[ctl::kNext] = next_;
  // Has to come after the widgets it points to are created. The timer is handed over as well, but
  // its ticks arrive at dlg_ through the connection below.
  download_.Attach({this, path_, progress_, next_, reset_, &downloadTimer_});
  connect(reset_, &QPushButton::clicked, this, [this] { dlg_.OnReset(); });
  connect(next_, &QPushButton::clicked, this, [this] { dlg_.OnNext(); });

  connect(&installTimer_, &QTimer::timeout, this, [this] { dlg_.OnInstallTimer(); });
  connect(&downloadTimer_, &QTimer::timeout, this, [this] { dlg_.OnDownloadTimer(); });
}

// Stops the ticks before the members they use are destroyed.
PrnInstallWindow::~PrnInstallWindow() {
  installTimer_.stop();
  downloadTimer_.stop();
}

// Call it after construction. The wipe colour is set on the transparent texts before dlg_ starts,
// so it is in place for the first text that dlg_ sets.
void PrnInstallWindow::Start() {
  const QIcon icon = controls::ArtworkIcon(QStringLiteral("prninstall"));
  setWindowIcon(icon);
  for (const TransparentText& t : kTexts) texts_[t.id]->SetWipeColour(Rgb(installer::kWindowBrush));
  dlg_.OnInitDialog();
}

// Enters the label under its id, which is how ShowControl and SetControlText find it. An id must
// not be used twice: the later widget would take the entry.
QLabel* PrnInstallWindow::Label(int id, const char* text, QRect r) {
  auto* l = new QLabel(T(text), this);
  l->setGeometry(r);
  l->setAttribute(Qt::WA_TranslucentBackground);
  controls_[id] = l;
  return l;
}

// Entered in two maps: controls_ serves showing and hiding, texts_ the change of text. The text
// starts empty.
controls::CNewStatic* PrnInstallWindow::Transparent(int id, QRect r, unsigned rgb) {
  auto* t = new controls::CNewStatic(QString(), this);
  t->setGeometry(r);
  t->DrawLabel(Rgb(rgb));
  controls_[id] = t;
  texts_[id] = t;
  return t;
}

// Null for an unknown id. The view methods test for this, directly or through qobject_cast, which
// passes null on, so a call with such an id does nothing.
QWidget* PrnInstallWindow::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

controls::CButtonST* PrnInstallWindow::pageButton(int id) const {
  auto it = pageButtons_.find(id);
  return it == pageButtons_.end() ? nullptr : it->second;
}

// True for the page last given to SetPageFaces.
bool PrnInstallWindow::ShowsHighlightAtRest(int id) const { return id == currentFace_; }

// ---- IPrnInstallView --------------------------------------------------------------------

void PrnInstallWindow::ShowControl(int id, bool show) {
  if (QWidget* w = control(id)) w->setVisible(show);
}

void PrnInstallWindow::SetControlText(int id, const std::string& text) {
  // The transparent texts are handled first and keep their blanks. Other labels get the text
  // trimmed after translation, and a control that is no label is left alone.
  if (auto it = texts_.find(id); it != texts_.end()) {
    it->second->SetText(T(text));
    it->second->update();
    return;
  }
  if (auto* l = qobject_cast<QLabel*>(control(id))) l->setText(T(text).trimmed());
}

// Draws the faces anew from the translated labels. With an id that belongs to no page button, all
// of them rest on their plain face.
void PrnInstallWindow::SetPageFaces(int current) {
  currentFace_ = current;
  for (const PageButton& b : kPageButtons) {
    const QImage plain = controls::PageButtonFace(T(b.label), false);
    const QImage high = controls::PageButtonFace(T(b.label), true);
    controls::CButtonST* button = pageButtons_[b.id];
    // The current page's button shows its highlight face at rest and its plain face under
    // the pointer; the others the other way round.
    if (b.id == current) button->SetBitmaps(plain, controls::kFaceTransparent, high, controls::kFaceTransparent);
    else button->SetBitmaps(high, controls::kFaceTransparent, plain, controls::kFaceTransparent);
    button->DrawTransparent(false);
  }
}

void PrnInstallWindow::SetEntries(int id, const std::vector<std::string>& entries) {
  QStringList items;
  for (const auto& e : entries) items << T(e);
  if (auto* box = qobject_cast<QComboBox*>(control(id))) {
    box->clear();
    box->addItems(items);
    // Needed because a combo box selects its first item by itself when items are added to an empty
    // one. With -1, Selection reports no choice until one is made.
    box->setCurrentIndex(-1);
  } else if (auto* list = qobject_cast<QListWidget*>(control(id))) {
    list->clear();
    list->addItems(items);
    list->setCurrentRow(-1);
  }
}

void PrnInstallWindow::SetSelection(int id, int index) {
  if (auto* box = qobject_cast<QComboBox*>(control(id))) box->setCurrentIndex(index);
  else if (auto* list = qobject_cast<QListWidget*>(control(id))) list->setCurrentRow(index);
}

// The index counts from 0 in the order given to SetEntries; -1 means nothing chosen, or a control
// that is neither box nor list. The entries are shown translated, so the index and not the text
// identifies a choice.
int PrnInstallWindow::Selection(int id) {
  if (auto* box = qobject_cast<QComboBox*>(control(id))) return box->currentIndex();
  if (auto* list = qobject_cast<QListWidget*>(control(id))) return list->currentItem() ? list->currentRow() : -1;
  return -1;
}

// 0 checks "yes" and 1 "no"; for another value there is no button and the choice stays. Any
// firstId but kDefaultYes means the test page question.
void PrnInstallWindow::SetRadio(int firstId, int value) {
  QButtonGroup* g = firstId == ctl::kDefaultYes ? defaultGroup_ : testPageGroup_;
  if (QAbstractButton* b = g->button(value)) b->setChecked(true);
}

// Gives -1 while neither button is checked.
int PrnInstallWindow::Radio(int firstId) {
  QButtonGroup* g = firstId == ctl::kDefaultYes ? defaultGroup_ : testPageGroup_;
  return g->checkedId();
}

// Starting it while it runs begins the interval again with the new length.
void PrnInstallWindow::StartInstallTimer(uint32_t ms) { installTimer_.start(static_cast<int>(ms)); }
void PrnInstallWindow::StopInstallTimer() { installTimer_.stop(); }
void PrnInstallWindow::RepaintAll() { update(); }

// Calls done directly, since accept below does nothing and reject would first ask dlg_ for leave
// to close.
void PrnInstallWindow::EndDialog(bool ok) { done(ok ? QDialog::Accepted : QDialog::Rejected); }

// Returns once the question is answered. False means cancelled and leaves *password as it was; an
// empty password that was confirmed still returns true. A set passwordHook_ answers in place of
// the dialog. While the dialog is open its own event loop runs, so timers and queued calls still
// reach dlg_.
bool PrnInstallWindow::AskPassword(const std::string& prompt, std::string* password) {
  std::optional<QString> answer;
  if (passwordHook_) {
    answer = passwordHook_(T(prompt));
  } else {
    QInputDialog dialog(this);
    dialog.setWindowTitle(T(installer::kProgramName));
    dialog.setLabelText(T(prompt));
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setInputMode(QInputDialog::TextInput);
    if (dialog.exec() == QDialog::Accepted) answer = dialog.textValue();
  }
  if (!answer) return false;
  *password = answer->toStdString();
  return true;
}

void PrnInstallWindow::WakeForWorker() {
  // Any thread: the window's thread shows what the worker waits on.
  QMetaObject::invokeMethod(this, [this] { dlg_.DeliverWorkerRequests(); }, Qt::QueuedConnection);
}

// Empty so that QDialog's accept cannot close the window; EndDialog is the way to end with
// success.
void PrnInstallWindow::accept() {}

// Escape arrives here, so it is held to the same question as the close button.
void PrnInstallWindow::reject() {
  if (dlg_.OnCloseRequest()) QDialog::reject();
}

// QDialog::closeEvent calls reject on a visible dialog, so one click on the close button can ask
// OnCloseRequest twice; its answer must allow for that.
void PrnInstallWindow::closeEvent(QCloseEvent* event) {
  if (dlg_.OnCloseRequest()) QDialog::closeEvent(event);
  else event->ignore();
}

}  // namespace prninstall
