/*
 * Drives the installer's window: it fills and switches the install, manual and update pages,
 * starts the chosen action and brings the installation worker's questions to the user.
 * StartInstall hands an InstallRequest to the controller; the worker then queues each box through
 * Post and waits, while OnInstallTimer delivers the boxes, copies the status and ends the run once
 * there is a result. mu_ guards the request queue, the answers and closing_, which both threads
 * use. Leaving during a run sets closing_ first, which releases a waiting worker.
 */
#include "installer/prninstall_dlg.h"

#include <algorithm>
#include <cstdio>

#include "lptdownload/fwupdate_dlg.h"
#include "platform/world.h"

namespace installer {

namespace {

// What each page shows (the install page's port controls depend on the USB detection).
const std::set<int> kInstallControls = {ctl::kModelLabel,    ctl::kSeriesBox,   ctl::kModelList, ctl::kDefaultLabel,
                                        ctl::kDefaultYes,    ctl::kDefaultNo,   ctl::kTestPageLabel,
                                        ctl::kTestPageYes,   ctl::kTestPageNo,  ctl::kStatusLabel, ctl::kStatus};
const std::set<int> kManualControls = {ctl::kModelLabel, ctl::kSeriesBox, ctl::kModelList, ctl::kManualHint1,
                                       ctl::kManualHint2};
const std::set<int> kUpdateControls = {ctl::kPortLabel, ctl::kPortBox,  ctl::kImageLabel,    ctl::kImagePath,
                                       ctl::kBrowse,    ctl::kWarningPicture, ctl::kWarning1, ctl::kWarning2,
                                       ctl::kWarning3,  ctl::kWarning4, ctl::kWarning5,      ctl::kProgressLabel,
                                       ctl::kProgress};
// The warning lines in their order on the form.
constexpr int kWarningIds[5] = {ctl::kWarning1, ctl::kWarning2, ctl::kWarning3, ctl::kWarning4, ctl::kWarning5};

lpt::MsgIcon IconOf(MessageKind kind) { return kind == MessageKind::Error ? lpt::MsgIcon::Error : lpt::MsgIcon::None; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Adds to the install page's fixed controls either the USB message or the port label and box,
// never both. An unknown page gives an empty set, with which ShowPage hides every page control.
std::set<int> PageControls(int page, bool usbDetected) {
  switch (page) {
    case kInstallPage: {
      std::set<int> s = kInstallControls;
      if (usbDetected) {
        s.insert(ctl::kUsbMessage);
      } else {
        s.insert(ctl::kPortLabel);
        s.insert(ctl::kPortBox);
      }
      return s;
    }
    case kManualPage: return kManualControls;
    case kUpdatePage: return kUpdateControls;
    default: return {};
  }
}

// Built once, on the first call, from every page in both USB states. A page added to PageControls
// must join this loop too, or its own controls stay visible after the user leaves it.
const std::set<int>& AllPageControls() {
  static const std::set<int> all = [] {
    std::set<int> s;
    for (int page : {kInstallPage, kManualPage, kUpdatePage})
      for (bool usb : {false, true}) {
        std::set<int> p = PageControls(page, usb);
        s.insert(p.begin(), p.end());
      }
    return s;
  }();
  return all;
}

// Gives the index of the first entry that begins with the prefix, ignoring ASCII case, or -1: in
// "COM1:", "LPT1:" the prefix "lpt1" gives 1. An empty prefix matches the first entry.
int FindPrefix(const std::vector<std::string>& entries, const std::string& prefix) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    if (e.size() < prefix.size()) continue;
    if (std::equal(prefix.begin(), prefix.end(), e.begin(), [](char a, char b) { return Lower(a) == Lower(b); }))
      return static_cast<int>(i);
  }
  return -1;
}

int FindPrefixOrFirst(const std::vector<std::string>& entries, const std::string& prefix) {
  if (entries.empty()) return -1;
  return std::max(FindPrefix(entries, prefix), 0);
}

// Bytes are compared unsigned, so UTF-8 names that begin with a Chinese word come after ASCII ones
// even where char is signed. Entries that differ only in case keep their given order: "b", "A",
// "a" becomes "A", "a", "b".
void SortLikeListBox(std::vector<std::string>* entries) {
  std::stable_sort(entries->begin(), entries->end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(Lower(x)) < static_cast<unsigned char>(Lower(y));
    });
  });
}

// A box or question the worker waits on until the window's thread has answered it.
struct CPrnInstallDlg::Request {
  enum Kind { Message, Password } kind = Message;
  std::string text, caption;
  lpt::MsgIcon icon = lpt::MsgIcon::None;
  // The answer: written and read under the dialog's mu_.
  bool answered = false;
  bool ok = false;
  std::string password;
};

// The installation worker's view: on the worker's thread, its boxes go to the window's
// thread and it waits there until the user has closed them. The status line is polled by
// timer 1 from the controller.
class CPrnInstallDlg::WorkerView final : public IInstallView {
 public:
  explicit WorkerView(CPrnInstallDlg& dlg) : dlg_(dlg) {}
  // The text is not used here because the controller's Relay has stored it before this call.
  void SetStatus(const std::string&) override { dlg_.view_.WakeForWorker(); }
  void ShowMessage(const std::string& text, const std::string& caption, MessageKind kind) override {
    // Shared by the queue and the waiting worker: on closing, Post may return while the window
    // still holds the request.
    auto r = std::make_shared<Request>();
    r->text = text;
    // A failure says why in the system's words under the fixed text. The catalogue and
    // the printing system are the worker's while it runs, so it reads the reason here.
    if (kind == MessageKind::Error && !dlg_.info_.Problem().empty()) r->text += "\n" + dlg_.info_.Problem();
    r->caption = caption;
    r->icon = IconOf(kind);
    dlg_.Post(r);
  }

 private:
  CPrnInstallDlg& dlg_;
};

// Boxes of the window's own thread (the manual page).
class CPrnInstallDlg::WindowView final : public IInstallView {
 public:
  explicit WindowView(IPrnInstallView& view) : view_(view) {}
  void SetStatus(const std::string& text) override { view_.SetControlText(ctl::kStatus, text); }
  void ShowMessage(const std::string& text, const std::string& caption, MessageKind kind) override {
    view_.Message(text, caption, IconOf(kind));
  }

 private:
  IPrnInstallView& view_;
};

// windowThread_ is the constructing thread, so the dialog must be built on the thread that runs
// the window.
CPrnInstallDlg::CPrnInstallDlg(IPrnInstallView& view, std::string programFolder)
    : view_(view),
      info_(std::move(programFolder)),
      workerView_(std::make_unique<WorkerView>(*this)),
      windowView_(std::make_unique<WindowView>(view)),
      windowThread_(std::this_thread::get_id()),
      controller_(info_, *workerView_),
      page_(view, engine_, kProgramName) {
  controller_.SetPasswordQuestion(
      [this](const std::string& prompt, std::string* password) { return AskPasswordFromAnyThread(prompt, password); });
}

CPrnInstallDlg::~CPrnInstallDlg() {
  {
    plat::MutexLock g(mu_);
    // Set before Abandon, which blocks this thread until the worker ends: a worker waiting in Post
    // for a box would otherwise get no answer, and neither thread would go on.
    closing_ = true;
  }
  answered_.notify_all();
  // The worker goes on unanswered to its end (a request it waits on is abandoned); then
  // the printing system must no longer call back into a window that is gone.
  controller_.Abandon();
  controller_.WaitForWorker();
  controller_.SetPasswordQuestion({});
}

// ---- worker requests -------------------------------------------------------------------

void CPrnInstallDlg::Post(const std::shared_ptr<Request>& r) {
  {
    plat::MutexLock g(mu_);
    // Nobody answers once the window is closing. The request goes back with answered still false,
    // which a password question takes as a refusal.
    if (closing_) return;
    requests_.push_back(r);
  }
  view_.WakeForWorker();
  plat::MutexLock lk(mu_);
  // The condition is tested before the first wait, so an answer given between the two locks is not
  // missed.
  answered_.wait(lk.native(), [&] {
    mu_.AssertHeld();  // the wait holds it again before it asks
    return r->answered || closing_;
  });
}

// Runs on the window's thread and shows the queued requests in the order they came. mu_ is
// released while a box is up, since Post and the closing code need it meanwhile.
void CPrnInstallDlg::DeliverWorkerRequests() {
  for (;;) {
    std::shared_ptr<Request> r;
    {
      plat::MutexLock g(mu_);
      if (requests_.empty()) return;
      r = requests_.front();
      requests_.pop_front();
    }
    // The status the worker set before its box stands on the window while the box is up.
    const std::string status = controller_.StatusText();
    if (status != shownStatus_) {
      shownStatus_ = status;
      view_.SetControlText(ctl::kStatus, status);
    }
    bool ok = true;
    std::string password;
    // OnCloseRequest reads this: a close request that arrives while the box is up is refused
    // without offering to abandon the installation.
    showingWorkerBox_ = true;
    if (r->kind == Request::Message) {
      view_.Message(r->text, r->caption, r->icon);
    } else {
      ok = view_.AskPassword(r->text, &password);
    }
    showingWorkerBox_ = false;
    {
      plat::MutexLock g(mu_);
      r->ok = ok;
      r->password = std::move(password);
      r->answered = true;
    }
    answered_.notify_all();
  }
}

bool CPrnInstallDlg::AskPasswordFromAnyThread(const std::string& prompt, std::string* password) {
  // The window's thread must ask directly: through Post it would wait for an answer that only it
  // can give.
  if (std::this_thread::get_id() == windowThread_) return view_.AskPassword(prompt, password);
  auto r = std::make_shared<Request>();
  r->kind = Request::Password;
  r->text = prompt;
  Post(r);
  plat::MutexLock g(mu_);
  // Not answered means the window is closing; ok is false when AskPassword failed. Both leave
  // *password untouched.
  if (!r->answered || !r->ok) return false;
  *password = std::move(r->password);
  return true;
}

// ---- data and controls -----------------------------------------------------------------

void CPrnInstallDlg::TakeControls() {
  // 0 is the first button of a pair, 1 the second. A reading that is neither falls back to the
  // form's default: yes for the default printer, no for the test page.
  makeDefault = view_.Radio(ctl::kDefaultYes) == 1 ? 1 : 0;
  testPage = view_.Radio(ctl::kTestPageYes) == 0 ? 0 : 1;
  page_.TakeControls();
}

void CPrnInstallDlg::PushData() {
  view_.SetRadio(ctl::kDefaultYes, makeDefault);
  view_.SetRadio(ctl::kTestPageYes, testPage);
  page_.PushData();
}

// Keeps a copy of what the control shows, because SelectedText turns the control's index back into
// text through it. An empty list gets selection -1, whatever the caller asked for.
void CPrnInstallDlg::SetList(int id, std::vector<std::string>* store, std::vector<std::string> entries, int selected) {
  *store = std::move(entries);
  view_.SetEntries(id, *store);
  view_.SetSelection(id, store->empty() ? -1 : selected);
}

std::string CPrnInstallDlg::SelectedText(int id, const std::vector<std::string>& entries) {
  const int i = view_.Selection(id);
  return (i >= 0 && static_cast<size_t>(i) < entries.size()) ? entries[static_cast<size_t>(i)] : std::string();
}

// The box shows port names, but the installation gets the device URI of a listed port. A name not
// in listedPorts_, such as a fallback port, is passed on as it is.
std::string CPrnInstallDlg::PortArgument() const {
  for (const PortEntry& p : listedPorts_)
    if (p.name == portChoice) return p.uri;
  return portChoice;
}

// ---- start and pages -------------------------------------------------------------------

void CPrnInstallDlg::OnInitDialog() {
  view_.SetPageFaces(ctl::kPageInstall);
  for (size_t i = 0; i < 5; ++i) view_.SetControlText(kWarningIds[i], lpt::kWarningTexts[i]);
  view_.SetControlText(ctl::kManualHint1, kManualHint1Text);
  view_.SetControlText(ctl::kManualHint2, kManualHint2Text);
  view_.SetControlText(ctl::kTitle, kTitleInstall);
  PushData();
  for (int id : AllPageControls()) view_.ShowControl(id, false);
  DetectUsbPrinter();
  ShowInstallPage();
}

void CPrnInstallDlg::DetectUsbPrinter() {
  std::string port;
  const bool found = usb_.FindPortName(&port);
  usb_.CloseDevice();  // the printer is not kept open
  if (!found) return;
  usbDetected = true;
  usbPortName = port;
  char text[512];
  std::snprintf(text, sizeof text, kUsbMessageFormat, port.c_str());
  view_.SetControlText(ctl::kUsbMessage, text);
  // A printer that cannot be opened, or that does not say its model, is reported once.
  if (!info_.ReadUsbModel(&modelName) || modelName.empty())
    view_.Message(kMsgUsbUnreadable, kProgramName, lpt::MsgIcon::None);
}

void CPrnInstallDlg::ShowPage(int page) {
  currentPage = page;
  const std::set<int> shown = PageControls(page, usbDetected);
  for (int id : AllPageControls())
    if (!shown.count(id)) view_.ShowControl(id, false);
  for (int id : shown) view_.ShowControl(id, true);
}

// Entry i of the box and listedPorts_[i] are the same port when the listing succeeds;
// PreferredPort relies on that.
void CPrnInstallDlg::FillPorts() {
  listedPorts_.clear();
  std::vector<std::string> names;
  if (info_.ListPorts(&listedPorts_)) {
    for (const PortEntry& p : listedPorts_) names.push_back(p.name);
  } else {
    listedPorts_.clear();
    for (const char* p : kFallbackPorts) names.emplace_back(p);
  }
  // Worked out in its own statement because the next call moves from names, and the order in which
  // a call's arguments are evaluated is not fixed.
  const int preferred = PreferredPort(names);
  SetList(ctl::kPortBox, &portEntries_, std::move(names), preferred);
}

// Tries the preferred port's name first, then its device URI, which finds it listed under another
// name, and then settles for the first entry. Only an empty list gives -1.
int CPrnInstallDlg::PreferredPort(const std::vector<std::string>& entries) const {
  if (entries.empty()) return -1;
  const int byName = FindPrefix(entries, kPreferredPort);
  if (byName >= 0) return byName;
  const std::string lpt1 = DeviceUriForPort(kPreferredPort);
  for (size_t i = 0; i < listedPorts_.size() && i < entries.size(); ++i)
    if (listedPorts_[i].uri == lpt1) return static_cast<int>(i);
  return 0;
}

void CPrnInstallDlg::ShowInstallPage() {
  ShowPage(kInstallPage);
  view_.SetControlText(ctl::kTitle, kTitleInstall);
  shownStatus_.clear();
  view_.SetControlText(ctl::kStatus, "");
  FillPorts();
  SetList(ctl::kSeriesBox, &seriesEntries_, {}, -1);
  std::string series;
  // The page narrows to one series and one model only when the USB printer's model can be read and
  // a series is found for it. Otherwise the user chooses from the full series list.
  if (info_.ReadUsbModel(&modelName) && !modelName.empty() && info_.FindSeriesOfModel(modelName, &series)) {
    SetList(ctl::kSeriesBox, &seriesEntries_, {series}, 0);
    SetList(ctl::kModelList, &modelEntries_, {modelName}, 0);
    return;
  }
  std::vector<std::string> all;
  info_.GetSeriesList(&all);
  SetList(ctl::kSeriesBox, &seriesEntries_, std::move(all), 0);
  FillModelList();
}

void CPrnInstallDlg::ShowManualPage() {
  ShowPage(kManualPage);
  view_.SetControlText(ctl::kTitle, kTitleManual);
  std::vector<std::string> all;
  info_.GetSeriesList(&all);
  SetList(ctl::kSeriesBox, &seriesEntries_, std::move(all), 0);
  FillModelList();
}

void CPrnInstallDlg::ShowUpdatePage() {
  view_.SetControlText(ctl::kTitle, kTitleUpdate);
  view_.SetProgressPos(0);
  ShowPage(kUpdatePage);
  listedPorts_.clear();
  SetList(ctl::kPortBox, &portEntries_, {kParallelPortEntry}, 0);
}

// Works from the current selection of the series box, so callers set that first. With no series
// selected the model list stays empty.
void CPrnInstallDlg::FillModelList() {
  SetList(ctl::kModelList, &modelEntries_, {}, -1);
  const std::string series = SelectedText(ctl::kSeriesBox, seriesEntries_);
  if (series.empty()) return;
  std::vector<std::string> models;
  info_.GetModelList(series, &models);
  SortLikeListBox(&models);
  SetList(ctl::kModelList, &modelEntries_, std::move(models), 0);
}

void CPrnInstallDlg::OnPageButton(int id) {
  if (Busy()) return;
  switch (id) {
    case ctl::kPageInstall: view_.SetPageFaces(id); ShowInstallPage(); break;
    case ctl::kPageManual: view_.SetPageFaces(id); ShowManualPage(); break;
    case ctl::kPageUpdate: view_.SetPageFaces(id); ShowUpdatePage(); break;
    default: return;
  }
  view_.RepaintAll();
}

// ---- actions ---------------------------------------------------------------------------

void CPrnInstallDlg::OnNext() {
  if (Busy()) return;  // the button is disabled meanwhile
  TakeControls();
  switch (currentPage) {
    case kInstallPage: StartInstall(); break;
    case kManualPage: OpenManualOfSelection(); break;
    case kUpdatePage: page_.StartDownload(); break;
    default: break;
  }
}

void CPrnInstallDlg::StartInstall() {
  if (Busy()) return;
  TakeControls();
  // A detected USB port takes the place of the port box, which is not on the page then.
  if (usbDetected) {
    portChoice = usbPortName;
  } else {
    portChoice = SelectedText(ctl::kPortBox, portEntries_);
    if (portChoice.empty()) {
      view_.Message(kMsgChoosePort, kProgramName, lpt::MsgIcon::None);
      return;
    }
  }
  modelName = SelectedText(ctl::kModelList, modelEntries_);
  if (modelName.empty()) {
    view_.Message(kMsgChoosePrinter, kProgramName, lpt::MsgIcon::None);
    return;
  }
  InstallRequest request;
  request.model = modelName;
  request.port = PortArgument();
  // These members hold button indexes, not truth values: makeDefault 0 is the yes button and asks
  // for the default printer, while testPage 1 is the no button and skips the test page.
  request.makeDefault = makeDefault == 0;
  request.testPage = testPage == 0;
  view_.EnableStartAndCancel(false);
  shownStatus_.clear();
  view_.SetControlText(ctl::kStatus, "");
  view_.StartInstallTimer(kInstallTickMs);
  if (!controller_.Start(std::move(request))) {  // cannot happen from idle; never leave the buttons off
    view_.StopInstallTimer();
    view_.EnableStartAndCancel(true);
  }
}

void CPrnInstallDlg::OnInstallTimer() {
  DeliverWorkerRequests();
  // The result first: once it is set the worker has written its last status, which the
  // line then shows.
  const int result = controller_.InstallResult();
  const std::string status = controller_.StatusText();
  if (status != shownStatus_) {
    shownStatus_ = status;
    view_.SetControlText(ctl::kStatus, status);
  }
  // Writes the stored radio values back on each tick, so a change made to them during the run does
  // not last.
  PushData();
  if (result == 0) return;
  view_.StopInstallTimer();
  // Joins the worker and clears the controller's result and installing flag; until then Start
  // would refuse the next run.
  controller_.Finish();
  view_.EnableStartAndCancel(true);
}

// Blocks until the worker has ended. closing_ stays set afterwards, so later requests get no
// answer; OnCloseRequest lets the window close right after this.
void CPrnInstallDlg::AbandonInstall() {
  {
    plat::MutexLock g(mu_);
    closing_ = true;  // the worker's last boxes are not shown
  }
  answered_.notify_all();
  controller_.Abandon();
  view_.StopInstallTimer();
  controller_.Finish();
  // The timer no longer runs, so the worker's last status is copied to the window here.
  view_.SetControlText(ctl::kStatus, controller_.StatusText());
  view_.EnableStartAndCancel(true);
}

void CPrnInstallDlg::OpenManualOfSelection() {
  TakeControls();
  modelName = SelectedText(ctl::kModelList, modelEntries_);
  // The boxes go through windowView_ because this is the window's thread; workerView_ would make
  // it wait for itself.
  OpenManual(info_, *windowView_, modelName);
}

void CPrnInstallDlg::OnReset() {
  if (Busy()) return;  // the button is disabled meanwhile
  ResetForm();
}

void CPrnInstallDlg::ResetForm() {
  page_.imagePath.clear();
  makeDefault = 0;
  testPage = 1;
  page_.DownloadResult.store(lpt::kResultRunning);
  view_.SetProgressPos(0);
  if (!modelEntries_.empty()) view_.SetSelection(ctl::kModelList, 0);
  if (!portEntries_.empty()) view_.SetSelection(ctl::kPortBox, PreferredPort(portEntries_));
  if (!seriesEntries_.empty()) view_.SetSelection(ctl::kSeriesBox, 0);
  // Must follow the series selection above, whose models it lists; it then selects the first of
  // them.
  FillModelList();
  shownStatus_.clear();
  view_.SetControlText(ctl::kStatus, "");
  PushData();
}

void CPrnInstallDlg::OnExit() {
  if (Installing()) {
    view_.Message(kMsgExitInstalling, kProgramName, lpt::MsgIcon::None);
    return;
  }
  if (Downloading()) {
    view_.Message(kMsgExitDownloading, kProgramName, lpt::MsgIcon::None);
    return;
  }
  view_.SetPageFaces(ctl::kExit);
  TakeControls();
  view_.EndDialog(true);
}

// True lets the window close. An installation can be given up on the user's word, and the call
// then waits for the worker to end; a running download keeps the window open.
bool CPrnInstallDlg::OnCloseRequest() {
  if (Installing()) {
    // While the worker waits for the printing system the user may give up on it; while
    // it waits for the user's own box, the box is answered first.
    if (showingWorkerBox_ || !view_.AskYesNo(kAskAbandonInstall, kProgramName)) {
      view_.Message(kMsgCloseInstalling, kProgramName, lpt::MsgIcon::None);
      return false;
    }
    AbandonInstall();
    return true;
  }
  if (Downloading()) {
    view_.Message(kMsgCloseDownloading, kProgramName, lpt::MsgIcon::None);
    return false;
  }
  return true;
}

}  // namespace installer
