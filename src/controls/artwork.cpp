/*
 * Renders SVGs from the Qt resources into images; icons and button faces build on the same
 * routine.
 */
#include "controls/artwork.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace controls {

QImage Artwork(const QString& name, QSize size) {
  QSvgRenderer svg(QStringLiteral(":/artwork/%1.svg").arg(name));
  if (!svg.isValid()) return {};
  // One side of zero or less is enough: {0, 20} also gives the default size.
  if (size.isEmpty()) size = svg.defaultSize();
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage's pixels are uninitialised and would show where the SVG paints nothing.
  img.fill(Qt::transparent);
  QPainter p(&img);
  svg.render(&p);
  return img;
}

QIcon ArtworkIcon(const QString& name) {
  QIcon icon;
  // Renders the SVG afresh per size, so small icons are not scaled-down large ones.
  for (int s : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(Artwork(name, {s, s})));
  return icon;
}

QImage PageButtonFace(const QString& label, bool highlight) {
  QImage face = Artwork(highlight ? QStringLiteral("page-button-highlight") : QStringLiteral("page-button"));
  if (face.isNull()) return face;
  QPainter p(&face);
  QFont f;
  f.setPixelSize(15);
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(highlight ? QColor(Qt::white) : QColor(0x1d, 0x3f, 0x66));
  // Leaves 30 pixels left and 6 right: a 154-pixel face centres its label near x = 89.
  p.drawText(QRect(30, 0, face.width() - 36, face.height()), Qt::AlignCenter, label);
  return face;
}

}  // namespace controls
