// CTextProgressCtrl: a progress bar that shows its percentage as text ("当前进度：37%").
// It paints the bar and the text into an off-screen image and copies that to the screen
// in one go, so it never flickers: the filled part in the bar colour with the text in the
// over-bar colour, the rest in the unfilled colour with the text in the other colour.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace controls {

class CTextProgressCtrl : public QWidget {
  Q_OBJECT
 public:
  explicit CTextProgressCtrl(QWidget* parent = nullptr);

  void SetRange(int lower, int upper);
  // Repaints only when the filled part's width in pixels changes.
  void SetPos(int pos);
  int GetPos() const { return pos_; }
  void StepIt();
  void SetStep(int step) { step_ = step; }
  void SetPrefix(const QString& prefix);
  void SetShowText(bool show);

  void SetBarColour(const QColor& c);
  void SetBkColour(const QColor& c);
  void SetTextColour(const QColor& c);    // over the filled part
  void SetTextBkColour(const QColor& c);  // over the unfilled part

  int lower() const { return lower_; }
  int upper() const { return upper_; }
  const QString& prefix() const { return prefix_; }
  // The text as drawn now ("" when the range is empty).
  QString Text() const;
  // Width of the filled part for the current position, in pixels.
  int BarWidth() const;
  // How often the control has painted itself (tests of the repaint rule).
  int paints() const { return paints_; }

  QSize sizeHint() const override { return {240, 22}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  double Fraction() const;

  int lower_ = 0, upper_ = 100, pos_ = 0, step_ = 1;
  bool showText_ = true;
  QString prefix_;
  QColor bar_, bk_{170, 170, 240}, textOverBar_, textOverBk_;
  int drawnBarWidth_ = -1;  // -1: the next SetPos repaints whatever it sets
  int paints_ = 0;
};

}  // namespace controls
