// The skinned controls drawn to images and checked pixel by pixel: the label's wipe of
// the previous text's extent, the percentage bar's text, clip regions and colours, its
// empty range and repaint rule, and the picture button's transparent colour and faces.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "controls/artwork.h"
#include "controls/button_st.h"
#include "controls/new_static.h"
#include "controls/text_progress.h"

namespace controls {
namespace {

const QColor kGrey(128, 128, 128);

// A parent with a plain grey background, so that what a control paints shows.
class Board : public QWidget {
 public:
  Board() {
    resize(400, 120);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kGrey);
    setPalette(pal);
    setAutoFillBackground(true);
  }
};

// What the screen shows of `w`: its parent's background with the control drawn on it.
QImage Grab(QWidget& w) {
  QWidget* top = w.parentWidget() ? w.parentWidget() : &w;
  QRect where = w.parentWidget() ? w.geometry() : w.rect();
  return top->grab(where).toImage().convertToFormat(QImage::Format_RGB32);
}

// Pixels whose red part lies in [lo, hi].
int Red(const QImage& img, const QRect& r, int lo, int hi) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      int red = QColor(img.pixel(x, y)).red();
      n += red >= lo && red <= hi;
    }
  }
  return n;
}

int Count(const QImage& img, const QRect& r, const QColor& c) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) n += QColor(img.pixel(x, y)) == c;
  }
  return n;
}

TEST(NewStatic, ShortTextAfterLongLeavesOnlyTheWipedExtent) {
  Board board;
  CNewStatic label(QString(), &board);
  label.setGeometry(10, 10, 380, 60);
  board.show();

  // Painted before any text: nothing drawn, nothing wiped.
  QImage first = Grab(label);
  EXPECT_EQ(Count(first, first.rect(), kGrey), first.width() * first.height());
  EXPECT_TRUE(label.extent().isEmpty());

  label.SetText(QStringLiteral("打印机版本更新"));
  label.DrawLabel(QColor(200, 0, 0));
  QImage longText = Grab(label);
  EXPECT_GT(Count(longText, longText.rect(), QColor(200, 0, 0)), 0);
  EXPECT_TRUE(label.fontMade());

  label.SetText(QStringLiteral("好"));
  EXPECT_EQ(label.previousText(), QStringLiteral("打印机版本更新"));
  label.DrawLabel(QColor(0, 0, 200));
  QImage shortText = Grab(label);
  const QSize ext = label.extent();
  QFontMetrics m(label.labelFont());
  EXPECT_EQ(ext.width(), m.horizontalAdvance(QStringLiteral("打印机版本更新")));
  // Beyond the short text and inside the old extent: wiped white, no trace of red.
  QRect beyond(m.horizontalAdvance(QStringLiteral("好")) + 1, 0, ext.width() - m.horizontalAdvance(QStringLiteral("好")) - 1,
               ext.height());
  EXPECT_EQ(Count(shortText, beyond, Qt::white), beyond.width() * beyond.height());
  EXPECT_EQ(Count(shortText, shortText.rect(), QColor(200, 0, 0)), 0);
  EXPECT_GT(Count(shortText, shortText.rect(), QColor(0, 0, 200)), 0);
  // Outside the extent the parent's background is untouched.
  QRect outside(ext.width() + 1, 0, label.width() - ext.width() - 1, label.height());
  EXPECT_EQ(Count(shortText, outside, kGrey), outside.width() * outside.height());
}

TEST(NewStatic, FontIsOneAndAHalfTimesTheParentsSemibold) {
  QFont parent;
  parent.setPixelSize(13);
  QFont f = CNewStatic::MakeLabelFont(parent);
  EXPECT_EQ(f.pixelSize(), 19);  // 19.5 cut toward zero
  EXPECT_EQ(f.weight(), QFont::DemiBold);
  EXPECT_EQ(f.families().front(), QStringLiteral("宋体"));
}

TEST(TextProgress, ThirtySevenPercentWithPrefixInTwoColours) {
  Board board;
  CTextProgressCtrl bar(&board);
  bar.setGeometry(10, 10, 300, 24);
  const QColor barColour(0, 0, 160), bk(170, 170, 240), overBar(255, 255, 255), overBk(0, 0, 160);
  bar.SetBarColour(barColour);
  bar.SetTextColour(overBar);
  bar.SetTextBkColour(overBk);
  bar.SetRange(0, 100);
  bar.SetPrefix(QStringLiteral("当前进度："));
  bar.SetPos(37);
  board.show();
  EXPECT_EQ(bar.Text(), QStringLiteral("当前进度：37%"));
  QImage img = Grab(bar);
  const int w = bar.BarWidth();
  EXPECT_EQ(w, 300 * 37 / 100 + 1);
  // The top row holds no text: bar colour up to the bar's end, the unfilled colour after.
  EXPECT_EQ(Count(img, QRect(0, 0, w, 1), barColour), w);
  EXPECT_EQ(Count(img, QRect(w, 0, 300 - w, 1), bk), 300 - w);
  // The text crosses the bar's end: light over the bar (white text on dark blue), dark
  // over the rest (dark blue text on light blue).
  QRect barPart(0, 0, w, 24), restPart(w, 0, 300 - w, 24);
  EXPECT_GT(Red(img, barPart, 100, 255), 0);
  EXPECT_EQ(Red(img, restPart, 171, 255), 0);
  EXPECT_GT(Red(img, restPart, 0, 100), 0);
}

TEST(TextProgress, EmptyRangePaintsNothingAndSamePixelWidthDoesNotRepaint) {
  Board board;
  CTextProgressCtrl bar(&board);
  bar.setGeometry(10, 10, 200, 20);
  bar.SetRange(0, 0);
  bar.SetPos(0);
  board.show();
  QImage img = Grab(bar);
  EXPECT_EQ(bar.paints(), 0);
  EXPECT_EQ(bar.Text(), QString());
  EXPECT_EQ(bar.BarWidth(), 0);

  bar.SetRange(0, 1000);
  bar.SetPos(100);
  Grab(bar);
  QApplication::processEvents();
  const int paints = bar.paints();
  EXPECT_GT(paints, 0);
  bar.SetPos(100);  // same position, same width: no repaint asked
  bar.SetPos(101);  // 20.1 px -> 21 px, unchanged
  QApplication::processEvents();
  EXPECT_EQ(bar.paints(), paints);
  bar.SetPos(500);
  QApplication::processEvents();
  EXPECT_GT(bar.paints(), paints);
}

TEST(ButtonST, TransparentColourShowsTheParentAndThePointerChoosesTheFace) {
  Board board;
  CButtonST button(&board);
  QImage in(40, 20, QImage::Format_RGB32), out(40, 20, QImage::Format_RGB32);
  in.fill(kFaceTransparent);
  out.fill(kFaceTransparent);
  QPainter(&in).fillRect(10, 5, 20, 10, Qt::red);
  QPainter(&out).fillRect(10, 5, 20, 10, Qt::green);
  button.SetBitmaps(in, kFaceTransparent, out, kFaceTransparent);
  button.DrawTransparent(false);
  button.setGeometry(10, 10, 40, 20);
  board.show();
  QImage rest = Grab(button);
  EXPECT_EQ(Count(rest, QRect(0, 0, 40, 5), kGrey), 200);  // transparent: the parent shows
  EXPECT_EQ(Count(rest, QRect(10, 5, 20, 10), Qt::green), 200);
  EXPECT_EQ(Count(rest, rest.rect(), kFaceTransparent), 0);
  button.SetPointerOver(true);
  QImage over = Grab(button);
  EXPECT_EQ(Count(over, QRect(10, 5, 20, 10), Qt::red), 200);
}

TEST(Artwork, PicturesAreThereAtTheirSizes) {
  EXPECT_EQ(Artwork(QStringLiteral("fwupdate-background")).size(), QSize(680, 576));
  EXPECT_EQ(Artwork(QStringLiteral("warning")).size(), QSize(47, 45));
  EXPECT_TRUE(Artwork(QStringLiteral("nothing")).isNull());
  QImage face = PageButtonFace(QStringLiteral("驱动程序安装"), true);
  EXPECT_EQ(face.size(), QSize(154, 34));
  EXPECT_EQ(QColor(face.pixel(0, 0)).rgb() & 0xFFFFFF, kFaceTransparent.rgb() & 0xFFFFFF);
  EXPECT_FALSE(ArtworkIcon(QStringLiteral("fwupdate")).isNull());
}

}  // namespace
}  // namespace controls
