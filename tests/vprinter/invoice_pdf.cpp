// Writes the invoice the end-to-end print test sends through CUPS: a 241 x 140 mm page
// with a logo, rules, Latin and Chinese text, all solid black (no grey that a halftone
// would render differently on the two paths being compared).
//
//   escp_invoice_pdf OUT.pdf
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <cstdio>

// Draws one page with a QPainter straight onto a QPdfWriter, with positions given in millimetres
// and scaled by mm. Shapes rely on a resting painter state of no pen and a black brush; the text
// lambda turns the pen on and restores that state afterwards. The exit code is 2 for a wrong
// argument count and 1 when painting cannot start.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: escp_invoice_pdf OUT.pdf\n");
    return 2;
  }
  // Must be set before the application object exists, because Qt picks its platform plugin during
  // construction; offscreen needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QPdfWriter pdf(QString::fromLocal8Bit(argv[1]));
  pdf.setResolution(720);
  // Portrait keeps the width and height as given, though the page is wider than tall; Landscape
  // would swap them. Zero margins put the origin at the paper's corner.
  pdf.setPageLayout(QPageLayout(QPageSize(QSizeF(241, 140), QPageSize::Millimeter, "Invoice"),
                                QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
  pdf.setTitle("Invoice 2026-0042");
  QPainter p(&pdf);
  if (!p.isActive()) return 1;
  // Device units per millimetre, about 28.35; the 720 must match setResolution above or everything
  // changes size.
  const double mm = 720 / 25.4;
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);

  // The logo: a disc with a white N cut out of it, beside a bar.
  QPainterPath logo;
  logo.addEllipse(QPointF(22 * mm, 20 * mm), 9 * mm, 9 * mm);
  QPainterPath letter;
  letter.addPolygon(QPolygonF({QPointF(17 * mm, 25 * mm), QPointF(17 * mm, 15 * mm), QPointF(19.5 * mm, 15 * mm),
                               QPointF(24.5 * mm, 21.5 * mm), QPointF(24.5 * mm, 15 * mm), QPointF(27 * mm, 15 * mm),
                               QPointF(27 * mm, 25 * mm), QPointF(24.5 * mm, 25 * mm), QPointF(19.5 * mm, 18.5 * mm),
                               QPointF(19.5 * mm, 25 * mm)}));
  // Subtracting leaves a real hole, so no white is painted.
  p.drawPath(logo.subtracted(letter));
  p.drawRect(QRectF(33 * mm, 11 * mm, 2 * mm, 18 * mm));

  QFont latin("DejaVu Sans");
  QFont chinese("WenQuanYi Micro Hei");
  // yMm is the text's baseline, not its top. Glyphs are drawn with the pen, while a pen left on
  // would outline and thicken later rectangles.
  auto text = [&](const QFont& base, double pt, bool bold, double xMm, double yMm, const QString& s) {
    QFont f = base;
    f.setPointSizeF(pt);
    f.setBold(bold);
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(QPointF(xMm * mm, yMm * mm), s);
    p.setPen(Qt::NoPen);
  };
  text(latin, 16, true, 40, 18, "NORVIK TRADING CO.");
  text(chinese, 12, false, 40, 26, QString::fromUtf8("诺维克贸易有限公司 · 发票"));
  text(latin, 11, true, 170, 18, "INVOICE 2026-0042");
  text(latin, 9, false, 170, 25, "Date: 18.12.2026");

  // The table: header, five rows, rules between them, the total.
  const double left = 12, right = 229, top = 38, row = 9;
  auto rule = [&](double yMm, double thickMm) { p.drawRect(QRectF(left * mm, yMm * mm, (right - left) * mm, thickMm * mm)); };
  rule(top, 0.6);
  text(latin, 10, true, 14, top + 6.5, "Item");
  text(latin, 10, true, 34, top + 6.5, "Description");
  text(latin, 10, true, 150, top + 6.5, "Qty");
  text(latin, 10, true, 172, top + 6.5, "Price");
  text(latin, 10, true, 205, top + 6.5, "Total");
  rule(top + row, 0.4);
  const char* const items[][5] = {
      {"0001", "Continuous paper 241 mm", "10", "12.50", "125.00"},
      {"0002", "色带 Ribbon cartridge", "4", "8.90", "35.60"},
      {"0003", "Invoice forms, 3 parts", "2", "41.00", "82.00"},
      {"0004", "打印头清洁 Head cleaning", "1", "25.00", "25.00"},
      {"0005", "Tractor feed unit", "1", "64.00", "64.00"},
  };
  for (int i = 0; i < 5; ++i) {
    // Row 0 has its baseline at 38 + 9 + 6.5 = 53.5 mm, row 4 at 89.5.
    const double y = top + row * (i + 1) + 6.5;
    text(latin, 10, false, 14, y, items[i][0]);
    const QString desc = QString::fromUtf8(items[i][1]);
    // The first character picks the font for the whole string, so a description must not be empty.
    text(desc.at(0).unicode() > 0x2000 ? chinese : latin, 10, false, 34, y, desc);
    text(latin, 10, false, 152, y, items[i][2]);
    text(latin, 10, false, 172, y, items[i][3]);
    text(latin, 10, false, 205, y, items[i][4]);
    rule(top + row * (i + 2), 0.2);
  }
  // Column rules.
  for (double x : {30.0, 146.0, 166.0, 198.0})
    p.drawRect(QRectF(x * mm, top * mm, 0.3 * mm, row * 6 * mm));
  const double totalY = top + row * 6 + 9;
  text(latin, 12, true, 150, totalY, "TOTAL DUE");
  // A literal, not computed: it and the Chinese amount below must be changed together with the
  // items.
  text(latin, 12, true, 198, totalY, "331.60");
  text(chinese, 10, false, 14, totalY, QString::fromUtf8("合计：叁佰叁拾壹元陆角"));
  rule(totalY + 3, 0.8);
  text(latin, 8, false, 14, 132, "Norvik Trading Co. - Harbour Road 7 - thank you for your order");
  p.end();
  return 0;
}
