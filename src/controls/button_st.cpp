/*
 * Paints a button from one of two pictures, chosen by a pointer flag that the enter and leave
 * events set through SetPointerOver. SetBitmaps applies the transparent colours up front, so
 * paintEvent only has to pick, centre and draw.
 */
#include "controls/button_st.h"

#include <QPainter>

namespace controls {

CButtonST::CButtonST(QWidget* parent) : QAbstractButton(parent) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
}

QImage CButtonST::WithTransparency(const QImage& image, const QColor& transparent) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32);
  // The mask drops alpha, so pixels match on red, green and blue alone: for (0, 255, 255) the key
  // is 0x00FFFF, and an opaque 0xFF00FFFF matches.
  const QRgb key = transparent.rgb() & 0xFFFFFF;
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      if ((line[x] & 0xFFFFFF) == key) line[x] = 0;
    }
  }
  return out;
}

void CButtonST::SetBitmaps(const QImage& in, const QColor& transparentIn, const QImage& out,
                           const QColor& transparentOut) {
  in_ = WithTransparency(in, transparentIn);
  out_ = WithTransparency(out, transparentOut);
  // sizeHint follows the `out` picture, so the layout has to ask again.
  updateGeometry();
  update();
}

void CButtonST::DrawTransparent(bool repaint) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
  if (repaint) update();
}

void CButtonST::SetPointerOver(bool over) {
  if (over_ == over) return;
  over_ = over;
  update();
}

QSize CButtonST::sizeHint() const {
  if (!out_.isNull()) return out_.size();
  return {154, 34};
}

void CButtonST::enterEvent(QEnterEvent*) { SetPointerOver(true); }
void CButtonST::leaveEvent(QEvent*) { SetPointerOver(false); }

void CButtonST::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QImage& face = over_ ? in_ : out_;
  if (face.isNull()) return;
  // A picture larger than the button gets a negative offset and is cropped on both sides: 160 wide
  // on 154 starts at -3.
  QPoint at((width() - face.width()) / 2, (height() - face.height()) / 2);
  if (isDown()) at += QPoint(1, 1);  // pressed: the face sinks a little
  if (!isEnabled()) p.setOpacity(0.5);
  p.drawImage(at, face);
  if (hasFocus()) {
    p.setOpacity(1.0);
    p.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
    p.drawRect(rect().adjusted(1, 1, -2, -2));
  }
}

}  // namespace controls
