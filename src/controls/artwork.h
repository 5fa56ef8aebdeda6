// The project's own pictures (SVG sources in data/artwork, built into the library):
// backgrounds, the warning picture, the program icons and the page-button faces.
#pragma once

#include <QIcon>
#include <QImage>
#include <QSize>
#include <QString>

namespace controls {

// The picture `name` ("fwupdate-background", "warning", "fwupdate", "pin24mode",
// "page-button", "page-button-highlight") at `size` (default: its own size). A null
// image when there is no such picture.
QImage Artwork(const QString& name, QSize size = {});
// A program icon from its picture, at the usual icon sizes.
QIcon ArtworkIcon(const QString& name);
// A page-button face with its label: plain or highlighted, 154 × 34 pixels, the cyan
// transparent colour (kFaceTransparent) around it.
QImage PageButtonFace(const QString& label, bool highlight);

}  // namespace controls
