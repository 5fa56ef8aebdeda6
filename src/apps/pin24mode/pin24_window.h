// Pin24Mode's window: light yellow, one light green button that sends the 24-pin mode
// sequence. Failures are shown in a message box (a hook in tests).
#pragma once

#include <QTimer>
#include <QWidget>

#include <functional>

#include "pin24/mode_switch.h"

class QPushButton;

namespace pin24app {

class Pin24Window : public QWidget, public pin24::IPin24View {
  Q_OBJECT
 public:
  // `virtualPrinter`: the window serves the built-in virtual printer (its caption says so).
  explicit Pin24Window(bool virtualPrinter = false, QWidget* parent = nullptr);
  ~Pin24Window() override;

  QPushButton* button() const { return button_; }
  pin24::CPin24Mode& logic() { return logic_; }
  void SetMessageHook(std::function<void(const QString&)> h) { messageHook_ = std::move(h); }

  void SetBusy(bool busy) override;
  void ShowFailure(const std::string& text) override;

 private:
  pin24::CPin24Mode logic_;
  QPushButton* button_ = nullptr;
  QTimer poll_;
  std::function<void(const QString&)> messageHook_;
};

}  // namespace pin24app
