#include "apps/pin24mode/pin24_window.h"

#include <QMessageBox>
#include <QPushButton>

#include "apps/common/program_world.h"
#include "apps/common/qt_translation.h"
#include "apps/common/translation.h"
#include "controls/artwork.h"

namespace pin24app {

namespace {
// The form's measures are in twips; 15 twips make a pixel at 96 dots per inch.
constexpr int Px(int twips) { return twips / 15; }
}  // namespace

Pin24Window::Pin24Window(bool virtualPrinter, QWidget* parent) : QWidget(parent), logic_(*this) {
  setWindowTitle(QString::fromStdString(apps::WindowCaption(apps::Tr(pin24::kWindowCaption), virtualPrinter)));
  setWindowIcon(controls::ArtworkIcon(QStringLiteral("pin24mode")));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(255, 255, 192));
  setPalette(pal);
  // 4095 × 2430 twips is the outer size; the frame and the caption take their share.
  setFixedSize(Px(4095) - 8, Px(2430) - 34);
  button_ = new QPushButton(QString::fromUtf8(pin24::kButtonCaption), this);
  // The button's place is measured from the client area's corner, as this widget's is.
  button_->setGeometry(Px(840), Px(720), Px(2295), Px(1095));
  button_->setStyleSheet(QStringLiteral("QPushButton { background-color: rgb(192, 255, 192); border: 1px solid #6a9a6a;"
                                        " border-radius: 3px; font-size: 15px; }"
                                        "QPushButton:pressed { background-color: rgb(160, 230, 160); }"
                                        "QPushButton:disabled { color: #6a8a6a; }"));
  connect(button_, &QPushButton::clicked, this, [this] { logic_.OnClick(); });
  connect(&poll_, &QTimer::timeout, this, [this] {
    if (!logic_.OnTimer()) poll_.stop();
  });
}

Pin24Window::~Pin24Window() { poll_.stop(); }

void Pin24Window::SetBusy(bool busy) {
  button_->setEnabled(!busy);
  if (busy) poll_.start(20);
}

void Pin24Window::ShowFailure(const std::string& text) {
  QString t = apps::QTr(text);
  if (messageHook_) return messageHook_(t);
  QMessageBox::warning(this, QString::fromUtf8(pin24::kButtonCaption), t);
}

}  // namespace pin24app
