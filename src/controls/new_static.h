// CNewStatic: a label that draws large text straight onto its parent's background. Each
// draw first wipes the extent of the text it showed before (in the background colour the
// window gives its static texts), then draws the new text without a background, in 1.5
// times the parent's font, semibold.
#pragma once

#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>
#include <QWidget>

namespace controls {

class CNewStatic : public QWidget {
  Q_OBJECT
 public:
  // `text`: the control's window text, taken as the text to show.
  explicit CNewStatic(const QString& text = {}, QWidget* parent = nullptr);

  // Takes the new text; the old one becomes the one to wipe. Does not repaint.
  void SetText(const QString& text);
  // Draws now in `colour`, and in that colour from then on.
  void DrawLabel(const QColor& colour);

  // The colour the window answers for static texts: what a wipe fills with (white).
  void SetWipeColour(const QColor& c) { wipeColour_ = c; }

  const QString& text() const { return text_; }
  const QString& previousText() const { return previousText_; }
  QSize extent() const { return extent_; }
  bool fontMade() const { return fontMade_; }
  bool changed() const { return changed_; }
  QColor colour() const { return colour_; }
  const QFont& labelFont() const { return font_; }

  // The label's font from its parent's: height and width × 1.5 (cut toward zero),
  // semibold, face "宋体" (with the CJK faces of this system after it).
  static QFont MakeLabelFont(const QFont& parentFont);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void EnsureFont();

  QString text_;
  QString previousText_;
  QFont font_;
  QSize extent_;
  bool fontMade_ = false;
  bool changed_ = false;
  QColor colour_{200, 0, 0};
  QColor wipeColour_{Qt::white};
};

}  // namespace controls
