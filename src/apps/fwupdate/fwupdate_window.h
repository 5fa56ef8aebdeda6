// The updater's window in Qt: the controls of the download page laid out on the updater's
// form (dialog units of its 8-point font, 1.5 × 1.625 pixels each) over the background
// picture, driven by the toolkit-free CFwUpdateDlg. Message boxes, the question and the
// file dialog go through hooks that tests may replace.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include "apps/common/download_view_qt.h"
#include "lptdownload/fwupdate_dlg.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;

namespace controls {
class CNewStatic;
class CTextProgressCtrl;
}  // namespace controls

namespace fwupdate {

class VirtualCable;

class FwUpdateWindow : public QDialog, public apps::QtDownloadView<lpt::IFwUpdateView> {
  Q_OBJECT
 public:
  // `engine` outlives the window.
  explicit FwUpdateWindow(lpt::CLptDownload& engine, QWidget* parent = nullptr);
  ~FwUpdateWindow() override;

  // The virtual printer's menu (pull the cable, download mode) and the caption that says
  // so, for --virtual-printer.
  void AddVirtualPrinterMenu(VirtualCable* cable, std::function<void()> enterDownloadMode);

  lpt::CFwUpdateDlg& logic() { return dlg_; }
  QLineEdit* pathEdit() const { return path_; }
  QPushButton* startButton() const { return start_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* browseButton() const { return browse_; }
  controls::CTextProgressCtrl* progressBar() const { return progress_; }
  QComboBox* portBox() const { return port_; }
  QWidget* form() const { return form_; }
  QMenuBar* menuBar() const { return menuBar_; }
  bool TimerActive() const { return timer_.isActive(); }

  // IFwUpdateView (the download page's part is QtDownloadView's)
  void SetPortChoices(const std::vector<std::string>& entries, int selected) override;
  void SetWarningTexts(const std::array<std::string, 5>& texts) override;
  void AddAboutMenu(const std::string& text) override;
  void ShowAbout(const std::string& caption, const std::string& text) override;

 public slots:
  void reject() override;  // Escape: the same guard as closing

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QRect Dlu(int x, int y, int w, int h) const;
  // The window grows with its menu bar: the form below it keeps its full size.
  void FitToMenuBar();

  lpt::CFwUpdateDlg dlg_;
  QTimer timer_;
  QMenuBar* menuBar_ = nullptr;
  QMenu* helpMenu_ = nullptr;
  QWidget* form_ = nullptr;
  QLabel* background_ = nullptr;
  QComboBox* port_ = nullptr;
  QLineEdit* path_ = nullptr;
  QPushButton* browse_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* start_ = nullptr;
  QLabel* warningPicture_ = nullptr;
  controls::CNewStatic* warnings_[5] = {};
  controls::CTextProgressCtrl* progress_ = nullptr;
};

}  // namespace fwupdate
