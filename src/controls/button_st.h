// CButtonST: a button drawn from two pictures, one while the pointer is over it and one
// otherwise, each with a colour that stands for "transparent" (the parent's background
// shows through there).
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QImage>

namespace controls {

// The colour the project's button faces use for "transparent".
inline const QColor kFaceTransparent{0, 255, 255};

class CButtonST : public QAbstractButton {
  Q_OBJECT
 public:
  explicit CButtonST(QWidget* parent = nullptr);

  // `in`: shown while the pointer is over the button; `out`: otherwise.
  void SetBitmaps(const QImage& in, const QColor& transparentIn, const QImage& out, const QColor& transparentOut);
  // Draws over the parent's background; `repaint` false: no repaint now.
  void DrawTransparent(bool repaint);

  bool PointerOver() const { return over_; }
  // For tests and for a window that moves the pointer itself.
  void SetPointerOver(bool over);

  // A picture with every pixel of `transparent` made fully transparent.
  static QImage WithTransparency(const QImage& image, const QColor& transparent);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QImage in_, out_;
  bool over_ = false;
};

}  // namespace controls
