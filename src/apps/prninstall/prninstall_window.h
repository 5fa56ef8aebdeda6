// The installer's window in Qt: the installer's form (dialog units of its
// 8-point font, 1.5 × 1.625 pixels each) over the background picture, with the four
// picture buttons on the left, driven by the toolkit-free CPrnInstallDlg. Message boxes,
// the Yes/No question, the file dialog and the password dialog go through hooks that
// tests may replace.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "apps/common/download_view_qt.h"
#include "installer/prninstall_dlg.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace controls {
class CButtonST;
class CNewStatic;
class CTextProgressCtrl;
}  // namespace controls

namespace prninstall {

class PrnInstallWindow : public QDialog, public apps::QtDownloadView<installer::IPrnInstallView> {
  Q_OBJECT
 public:
  // `programFolder`: where the catalogue lies (empty: beside the program). The world is
  // selected before the window is made.
  explicit PrnInstallWindow(std::string programFolder = {}, QWidget* parent = nullptr);
  ~PrnInstallWindow() override;

  // Start: the program's icon, faces, texts, the USB detection and the install page.
  // Separate from the constructor so that a test can set its hooks first.
  void Start();

  // The message, question and file hooks are QtDownloadView's.
  using PasswordHook = std::function<std::optional<QString>(const QString& prompt)>;
  void SetPasswordHook(PasswordHook h) { passwordHook_ = std::move(h); }

  installer::CPrnInstallDlg& logic() { return dlg_; }
  QWidget* control(int id) const;
  controls::CButtonST* pageButton(int id) const;
  QComboBox* portBox() const { return port_; }
  QComboBox* seriesBox() const { return series_; }
  QListWidget* modelList() const { return models_; }
  QLineEdit* pathEdit() const { return path_; }
  QPushButton* nextButton() const { return next_; }
  QPushButton* resetButton() const { return reset_; }
  controls::CTextProgressCtrl* progressBar() const { return progress_; }
  bool InstallTimerActive() const { return installTimer_.isActive(); }
  bool DownloadTimerActive() const { return downloadTimer_.isActive(); }
  // Which face a page button shows at rest: true when it is its highlight face.
  bool ShowsHighlightAtRest(int id) const;
  // The control's rectangle in dialog units, in pixels of this window.
  static QRect Dlu(int x, int y, int w, int h);

  // IPrnInstallView (the download page's part is QtDownloadView's)
  void ShowControl(int id, bool show) override;
  void SetControlText(int id, const std::string& text) override;
  void SetPageFaces(int current) override;
  void SetEntries(int id, const std::vector<std::string>& entries) override;
  void SetSelection(int id, int index) override;
  int Selection(int id) override;
  void SetRadio(int firstId, int value) override;
  int Radio(int firstId) override;
  void StartInstallTimer(uint32_t ms) override;
  void StopInstallTimer() override;
  void RepaintAll() override;
  void EndDialog(bool ok) override;
  bool AskPassword(const std::string& prompt, std::string* password) override;
  void WakeForWorker() override;

 public slots:
  void accept() override;  // Enter: nothing (the exit button ends the window itself)
  void reject() override;  // Escape: the close guard

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* Label(int id, const char* text, QRect r);
  controls::CNewStatic* Transparent(int id, QRect r, unsigned rgb);

  std::map<int, QWidget*> controls_;
  std::map<int, controls::CNewStatic*> texts_;
  std::map<int, controls::CButtonST*> pageButtons_;
  int currentFace_ = installer::ctl::kPageInstall;
  QLabel* background_ = nullptr;
  QComboBox* port_ = nullptr;
  QComboBox* series_ = nullptr;
  QListWidget* models_ = nullptr;
  QLabel* usbMessage_ = nullptr;
  QLineEdit* path_ = nullptr;
  QPushButton* browse_ = nullptr;
  controls::CTextProgressCtrl* progress_ = nullptr;
  QButtonGroup* defaultGroup_ = nullptr;
  QButtonGroup* testPageGroup_ = nullptr;
  QPushButton* reset_ = nullptr;
  QPushButton* next_ = nullptr;
  QTimer installTimer_;
  QTimer downloadTimer_;
  PasswordHook passwordHook_;
  // Last: its workers end before the widgets they report to.
  installer::CPrnInstallDlg dlg_;
};

}  // namespace prninstall
