#include "installer/install_worker.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/mutex.h"

#include "installer/name_table.h"
#include "platform/world.h"

namespace installer {

void InstallWorker(CInstallInfo& info, IInstallView& view, const InstallRequest& request, std::atomic<int>& result,
                   const std::atomic<bool>* stop) {
  info.ClearProblem();
  auto stopped = [&] { return stop && stop->load(); };
  auto fail = [&] {
    view.SetStatus(kStatusFailed);
    // An abandoned installation ends without a box: nobody waits for one.
    if (stopped()) info.SetProblem("the installation was abandoned");
    else view.ShowMessage(kMsgInstallFailed, kMsgCaptionOk, MessageKind::Error);
    result.store(-1);
  };

  // The printer name of the model. A model without one stops here: a nameless queue
  // would be no use to anyone.
  std::string printerName;
  if (!info.GetPrinterName(request.model, &printerName, kNameChars)) {
    std::string why;
    if (info.CatalogueState(&why) == plat::Err::Ok)
      why = "the catalogue names no printer (PRINTER_NAME) for the model " + request.model;
    info.SetProblem(why);
    fail();
    return;
  }
  // Nothing is removed before the new printer is known to be installable here (driver,
  // port, device): a failure then leaves the machine as it was.
  if (!info.CheckInstallable(printerName, request.port) || stopped()) {
    fail();
    return;
  }

  // Older installations of the same printer go first.
  std::vector<std::string> older;
  const int n = info.FindInstalledPrinters(printerName, &older);
  if (n > 0) {
    for (const std::string& queue : older) info.RemovePrinter(queue);
  }

  // The new queue on the chosen port, with the model's driver.
  view.SetStatus(kStatusInstalling);
  if (stopped() || !info.InstallPrinter(printerName, request.port) || stopped()) {
    fail();
    return;
  }
  // Installed: said at once; the remaining steps are extras the user asked for.
  view.SetStatus(kStatusInstalled);
  view.ShowMessage(kMsgInstalled, kMsgCaptionOk, MessageKind::Info);
  plat::Sleep(kStepPauseMs);
  // Abandoned while the box was up: nothing more is done with the new printer.
  if (stopped()) {
    fail();
    return;
  }
  // The default printer, when asked for.
  if (request.makeDefault) {
    view.SetStatus(kStatusSettingDefault);
    info.MakeDefaultPrinter(printerName);
  }
  plat::Sleep(kStepPauseMs);
  // The LM family is shown under its Chinese name (it was made default under its ASCII name).
  const std::string shown = ShownNameOfPrinter(printerName);
  if (IsRenamedPrinter(printerName)) info.RenamePrinter(printerName, shown);
  // CUPS's test page, when asked for.
  if (request.testPage) {
    view.SetStatus(kStatusPrintingTestPage);
    info.PrintTestPage(IsRenamedPrinter(printerName) ? shown : printerName);
  }
  // Later steps' failures are not reported as the installation's; the problem text keeps them.
  plat::Sleep(kStepPauseMs);
  view.SetStatus(kStatusComplete);
  result.store(1);
}

std::string ManualToOpen(const CInstallInfo& info, std::string_view model) {
  std::string path;
  if (!info.BuildManualPath(model, &path, kPathChars)) return {};
  // The manual must be a file inside the manual folder once ".." and links are resolved:
  // a catalogue value must not hand any other file of the machine to the viewer.
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::canonical(info.programFolder + kManualFolderName, ec);
  if (ec) return {};
  const std::filesystem::path file = std::filesystem::canonical(path, ec);
  if (ec) return {};
  const std::string f = file.string(), d = folder.string() + "/";
  if (f.compare(0, d.size(), d) != 0) return {};
  // Readable as a file: a folder or a device is no manual.
  if (!plat::FileOpensForReading(f, plat::FileShare::Read)) return {};
  return path;
}

bool OpenManual(const CInstallInfo& info, IInstallView& view, std::string_view model, plat::Err* viewer,
                std::string* opened) {
  if (viewer) *viewer = plat::Err::Ok;
  if (model.empty()) {
    view.ShowMessage(kMsgChoosePrinter, kProgramName, MessageKind::Info);
    return false;
  }
  const std::string path = ManualToOpen(info, model);
  if (path.empty()) {
    view.ShowMessage(kMsgNoManual, kProgramName, MessageKind::Info);
    return false;
  }
  if (opened) *opened = path;
  const plat::Err e = plat::world().desktop().OpenWithViewer(path);
  if (viewer) *viewer = e;
  return true;
}

// Keeps the last status text for a window that polls, and passes everything on.
class CInstallController::Relay final : public IInstallView {
 public:
  explicit Relay(IInstallView& view) : view_(view) {}
  void SetStatus(const std::string& text) override {
    {
      plat::MutexLock g(mu_);
      status_ = text;
    }
    view_.SetStatus(text);
  }
  void ShowMessage(const std::string& text, const std::string& caption, MessageKind kind) override {
    view_.ShowMessage(text, caption, kind);
  }
  std::string Status() const {
    plat::MutexLock g(mu_);
    return status_;
  }
  void SetProblem(std::string p) {
    plat::MutexLock g(mu_);
    problem_ = std::move(p);
  }
  std::string Problem() const {
    plat::MutexLock g(mu_);
    return problem_;
  }

 private:
  IInstallView& view_;
  mutable plat::Mutex mu_;
  std::string status_ KP_GUARDED_BY(mu_);
  std::string problem_ KP_GUARDED_BY(mu_);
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
  stop_.store(false);
  worker_ = std::thread([this, request = std::move(request)] {
    std::atomic<int> r{0};
    InstallWorker(info_, *relay_, request, r, &stop_);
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

void CInstallController::Abandon() {
  if (!installing_.load() || !worker_.joinable()) return;
  stop_.store(true);
  // Again and again until the worker has ended: a request it begins between two of its
  // steps is ended the same way.
  while (result_.load() == 0) {
    plat::world().printers().AbandonRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  worker_.join();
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
