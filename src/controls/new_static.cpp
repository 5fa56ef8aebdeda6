/*
 * Draws a line of text in two steps: paintEvent fills the extent of the previous text, then writes
 * the current one over it. SetText only stores the two texts, so a change shows once DrawLabel or
 * another paint follows.
 */
#include "controls/new_static.h"

#include <QFontMetrics>
#include <QPainter>

namespace controls {

CNewStatic::CNewStatic(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
  // Only what the label draws covers the parent: the rest of it shows through.
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
}

void CNewStatic::SetText(const QString& text) {
  previousText_ = text_;
  text_ = text;
  changed_ = false;
}

void CNewStatic::DrawLabel(const QColor& colour) {
  colour_ = colour;
  // Unlike update(), repaint() paints a visible label before it returns, so the new text shows
  // even if the caller keeps the event loop busy.
  repaint();
}

QFont CNewStatic::MakeLabelFont(const QFont& parentFont) {
  QFont f = parentFont;
  // pixelSize() is -1 for a font set in points, hence the two branches: 15 pixels give 22, 9
  // points give 13.
  if (parentFont.pixelSize() > 0) {
    f.setPixelSize(parentFont.pixelSize() * 3 / 2);
  } else {
    f.setPointSizeF(static_cast<int>(parentFont.pointSizeF() * 1.5));
  }
  // The width goes with the height: the font keeps its proportions.
  f.setStretch(QFont::Unstretched);
  f.setWeight(QFont::DemiBold);
  f.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei"),
                 QStringLiteral("Noto Sans CJK SC"), parentFont.family()});
  return f;
}

void CNewStatic::EnsureFont() {
  if (fontMade_) return;
  font_ = MakeLabelFont(parentWidget() ? parentWidget()->font() : font());
  fontMade_ = true;
}

QSize CNewStatic::sizeHint() const {
  QFont f = MakeLabelFont(parentWidget() ? parentWidget()->font() : font());
  QFontMetrics m(f);
  return {m.horizontalAdvance(text_) + 2, m.height()};
}

void CNewStatic::paintEvent(QPaintEvent*) {
  EnsureFont();
  QPainter p(this);
  p.setFont(font_);
  QFontMetrics m(font_);
  extent_ = previousText_.isEmpty() ? QSize(0, 0) : QSize(m.horizontalAdvance(previousText_), m.height());
  if (!extent_.isEmpty()) p.fillRect(QRect(QPoint(0, 0), extent_), wipeColour_);
  p.setPen(colour_);
  // drawText takes the baseline, so the ascent puts the top of the line at y = 0, where the wipe
  // starts.
  p.drawText(QPoint(0, m.ascent()), text_);
}

}  // namespace controls
