#include "installer/install_worker.h"

#include <fstream>

#include "installer/name_table.h"
#include "platform/world.h"

namespace installer {

void InstallWorker(CInstallInfo& info, IInstallView& view, const InstallRequest& request, std::atomic<int>& result) {
  info.ClearProblem();
  auto fail = [&] {
    view.SetStatus(kStatusFailed);
    view.ShowMessage(kMsgInstallFailed, kMsgCaptionOk, MessageKind::Error);
    result.store(-1);
  };

  // 1. The printer name of the model. A model without one stops here: a nameless queue
  // would be no use to anyone.
  std::string printerName;
  if (!info.GetPrinterName(request.model, &printerName, kNameChars)) {
    info.SetProblem("the catalogue names no printer (PRINTER_NAME) for the model " + request.model);
    fail();
    return;
  }
  // Nothing is removed before the new printer is known to be installable here (driver,
  // port, device): a failure then leaves the machine as it was.
  if (!info.CheckInstallable(printerName, request.port)) {
    fail();
    return;
  }

  // 2, 3. Older printers of the same shown name go first.
  std::vector<std::string> older;
  const int n = info.FindInstalledPrinters(printerName, &older);
  if (n > 0) {
    for (const std::string& name : older) info.RemovePrinter(name);
    info.RescanDevices();
  }
  info.RescanDevices();

  // 4 to 6.
  view.SetStatus(kStatusInstalling);
  if (!info.InstallPrinter(printerName, request.port)) {
    fail();
    return;
  }
  // 7.
  view.SetStatus(kStatusInstalled);
  view.ShowMessage(kMsgInstalled, kMsgCaptionOk, MessageKind::Info);
  plat::Sleep(kStepPauseMs);
  // 8.
  if (request.makeDefault) {
    view.SetStatus(kStatusSettingDefault);
    info.MakeDefaultPrinter(printerName);
  }
  plat::Sleep(kStepPauseMs);
  // 9. The LM family is shown under its Chinese name (it was made default under its ASCII name).
  const std::string shown = ShownNameOfPrinter(printerName);
  if (IsRenamedPrinter(printerName)) info.RenamePrinter(printerName, shown);
  // 10.
  if (request.testPage) {
    view.SetStatus(kStatusPrintingTestPage);
    info.PrintTestPage(IsRenamedPrinter(printerName) ? shown : printerName);
  }
  // 11. Later steps' failures are not reported as the installation's; the problem text keeps them.
  plat::Sleep(kStepPauseMs);
  view.SetStatus(kStatusComplete);
  result.store(1);
}

bool OpenManual(const CInstallInfo& info, IInstallView& view, std::string_view model) {
  if (model.empty()) {
    view.ShowMessage(kMsgChoosePrinter, kProgramName, MessageKind::Info);
    return false;
  }
  std::string path;
  if (!info.BuildManualPath(model, &path, kPathChars) || !std::ifstream(path, std::ios::binary)) {
    view.ShowMessage(kMsgNoManual, kProgramName, MessageKind::Info);
    return false;
  }
  plat::world().desktop().OpenWithViewer(path);  // the viewer's own failure is the desktop's to show
  return true;
}

// Keeps the last status text for a window that polls, and passes everything on.
class CInstallController::Relay final : public IInstallView {
 public:
  explicit Relay(IInstallView& view) : view_(view) {}
  void SetStatus(const std::string& text) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      status_ = text;
    }
    view_.SetStatus(text);
  }
  void ShowMessage(const std::string& text, const std::string& caption, MessageKind kind) override {
    view_.ShowMessage(text, caption, kind);
  }
  std::string Status() const {
    std::lock_guard<std::mutex> g(mu_);
    return status_;
  }
  void SetProblem(std::string p) {
    std::lock_guard<std::mutex> g(mu_);
    problem_ = std::move(p);
  }
  std::string Problem() const {
    std::lock_guard<std::mutex> g(mu_);
    return problem_;
  }

 private:
  IInstallView& view_;
  mutable std::mutex mu_;
  std::string status_;
  std::string problem_;
};

CInstallController::CInstallController(CInstallInfo& info, IInstallView& view)
    : info_(info), relay_(std::make_unique<Relay>(view)) {}

CInstallController::~CInstallController() {
  if (worker_.joinable()) worker_.join();
}

bool CInstallController::Start(InstallRequest request) {
  if (installing_.load()) return false;
  if (worker_.joinable()) worker_.join();
  installing_.store(true);
  result_.store(0);
  relay_->SetProblem({});
  relay_->SetStatus("");
  worker_ = std::thread([this, request = std::move(request)] {
    std::atomic<int> r{0};
    InstallWorker(info_, *relay_, request, r);
    relay_->SetProblem(info_.Problem());
    result_.store(r.load());  // last: the window's timer reads it
  });
  return true;
}

int CInstallController::Finish() {
  const int r = result_.load();
  if (r == 0) return 0;
  if (worker_.joinable()) worker_.join();
  result_.store(0);
  installing_.store(false);
  return r;
}

void CInstallController::WaitForWorker() {
  if (worker_.joinable()) worker_.join();
}

int CInstallController::RunHere(const InstallRequest& request) {
  if (installing_.exchange(true)) return 0;
  std::atomic<int> r{0};
  relay_->SetProblem({});
  InstallWorker(info_, *relay_, request, r);
  relay_->SetProblem(info_.Problem());
  installing_.store(false);
  return r.load();
}

std::string CInstallController::StatusText() const { return relay_->Status(); }
std::string CInstallController::Problem() const { return relay_->Problem(); }

void CInstallController::SetPasswordQuestion(plat::PasswordQuestion question) {
  plat::world().printers().SetPasswordQuestion(std::move(question));
}

}  // namespace installer
