/*
 * Turns a position in a range into a bar width and a percentage, both through Fraction, and paints
 * them together. paintEvent records the bar width it drew, and SetPos compares against that to
 * skip repaints that would not move the bar's edge. The other setters request a repaint
 * themselves.
 */
#include "controls/text_progress.h"

#include <QImage>
#include <QPainter>
#include <QPalette>

namespace controls {

CTextProgressCtrl::CTextProgressCtrl(QWidget* parent) : QWidget(parent) {
  const QPalette pal = palette();
  bar_ = pal.color(QPalette::Highlight);
  textOverBar_ = pal.color(QPalette::Base);  // the system's window colour
  textOverBk_ = pal.color(QPalette::Highlight);
  // Every pixel is painted from the off-screen image: nothing is erased before.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void CTextProgressCtrl::SetRange(int lower, int upper) {
  lower_ = lower;
  upper_ = upper;
  drawnBarWidth_ = -1;
  update();
}

void CTextProgressCtrl::SetPos(int pos) {
  pos_ = pos;
  if (BarWidth() != drawnBarWidth_) update();
}

void CTextProgressCtrl::StepIt() {
  int next = pos_ + step_;
  // A step past the end wraps by the excess: at 95 of 0..100, a step of 10 gives 5. Landing
  // exactly on the upper bound stays there.
  if (next > upper_) next = lower_ + (next - upper_);
  SetPos(next);
}

void CTextProgressCtrl::SetPrefix(const QString& prefix) {
  prefix_ = prefix;
  // New text leaves the bar width as it was, so SetPos would not notice the change.
  update();
}

void CTextProgressCtrl::SetShowText(bool show) {
  showText_ = show;
  update();
}

void CTextProgressCtrl::SetBarColour(const QColor& c) { bar_ = c, update(); }
void CTextProgressCtrl::SetBkColour(const QColor& c) { bk_ = c, update(); }
void CTextProgressCtrl::SetTextColour(const QColor& c) { textOverBar_ = c, update(); }
void CTextProgressCtrl::SetTextBkColour(const QColor& c) { textOverBk_ = c, update(); }

double CTextProgressCtrl::Fraction() const {
  // An empty or reversed range counts as 0, which also avoids dividing by zero.
  if (lower_ >= upper_) return 0.0;
  return static_cast<double>(pos_ - lower_) / static_cast<double>(upper_ - lower_);
}

int CTextProgressCtrl::BarWidth() const {
  if (lower_ >= upper_) return 0;
  // The extra pixel shows a sliver of bar even at the lower bound; the clamp takes it back at the
  // upper one, where a width of 240 would give 241.
  int w = static_cast<int>(width() * Fraction()) + 1;
  return std::clamp(w, 0, width());
}

QString CTextProgressCtrl::Text() const {
  if (lower_ >= upper_ || !showText_) return {};
  return prefix_ + QString::asprintf("%d%%", static_cast<int>(Fraction() * 100.0));
}

void CTextProgressCtrl::resizeEvent(QResizeEvent*) { drawnBarWidth_ = -1; }

void CTextProgressCtrl::paintEvent(QPaintEvent*) {
  if (lower_ >= upper_) return;  // an empty range paints nothing
  ++paints_;
  const QRect all = rect();
  const int barW = BarWidth();
  QRect barRect(all.left(), all.top(), barW, all.height());
  QRect restRect(all.left() + barW, all.top(), all.width() - barW, all.height());

  // The image is sized in device pixels but drawn in logical ones: 240 x 22 at ratio 2 makes 480 x
  // 44, which keeps the text sharp.
  QImage off(all.size() * devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
  off.setDevicePixelRatio(devicePixelRatioF());
  {
    QPainter p(&off);
    p.fillRect(barRect, bar_);
    p.fillRect(restRect, bk_);
    const QString text = Text();
    if (!text.isEmpty()) {
      p.setFont(parentWidget() ? parentWidget()->font() : font());
      // The same text is laid out twice over the whole control, clipped first to the bar and then
      // to the rest, so a character crossing the bar's edge changes colour exactly there.
      p.setClipRect(barRect);
      p.setPen(textOverBar_);
      p.drawText(all, Qt::AlignCenter | Qt::TextSingleLine, text);
      p.setClipRect(restRect);
      p.setPen(textOverBk_);
      p.drawText(all, Qt::AlignCenter | Qt::TextSingleLine, text);
    }
  }
  QPainter screen(this);
  screen.drawImage(0, 0, off);
  drawnBarWidth_ = barW;
}

}  // namespace controls
