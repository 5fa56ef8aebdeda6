/*
 * Keeps a window's state in plain members behind one mutex, so that one thread can write it while
 * others read it or wait on it. Status, address and end-of-dialog calls store the new value, copy
 * the matching callback under the lock and call it once the lock is released. Status and end also
 * wake the condition variable on which the two wait methods sleep. Questions and Save As bypass
 * the mutex and go straight to a handler or a default result.
 */
#include "configtool/headless_view.h"

#include <chrono>

namespace configtool {

CHeadlessView::CHeadlessView(int browserWidth, int browserHeight)
    : width_(browserWidth), height_(browserHeight) {}

void CHeadlessView::SetStatus(const std::string& text, bool alert) {
  std::function<void(const std::string&, bool)> notify;
  {
    plat::MutexLock lock(mu_);
    status_ = text;
    alert_ = alert;
    // A long run keeps only the recent lines.
    if (history_.size() >= kMaxHistory) history_.erase(history_.begin(), history_.begin() + kMaxHistory / 2);
    // At 4096 entries the oldest 2048 have just been dropped, so this one becomes number 2049. An
    // index into the history therefore does not stay valid across calls.
    history_.emplace_back(text, alert);
    notify = onStatus;
  }
  cv_.notify_all();
  // Runs without mu_, which is not recursive, so a handler may call back into the view, for
  // example StatusText().
  if (notify) notify(text, alert);
}

std::string CHeadlessView::StatusText() {
  plat::MutexLock lock(mu_);
  return status_;
}

bool CHeadlessView::StatusAlert() {
  plat::MutexLock lock(mu_);
  return alert_;
}

std::vector<std::pair<std::string, bool>> CHeadlessView::StatusHistory() {
  plat::MutexLock lock(mu_);
  return history_;
}

void CHeadlessView::SetWindowTitle(const std::string& title) {
  plat::MutexLock lock(mu_);
  title_ = title;
}

std::string CHeadlessView::WindowTitle() {
  plat::MutexLock lock(mu_);
  return title_;
}

void CHeadlessView::SetControlText(int id, const std::string& text) {
  plat::MutexLock lock(mu_);
  texts_[id] = text;
}

std::string CHeadlessView::ControlText(int id) {
  plat::MutexLock lock(mu_);
  auto it = texts_.find(id);
  return it == texts_.end() ? std::string() : it->second;
}

void CHeadlessView::EnableControl(int id, bool enabled) {
  plat::MutexLock lock(mu_);
  enabled_[id] = enabled;
}

bool CHeadlessView::ControlEnabled(int id) {
  plat::MutexLock lock(mu_);
  auto it = enabled_.find(id);
  return it == enabled_.end() ? true : it->second;  // controls start enabled
}

void CHeadlessView::SetListItems(int id, const std::vector<std::string>& items) {
  plat::MutexLock lock(mu_);
  items_[id] = items;
  // New items drop the old selection, so a caller must fill a list before it selects in it.
  selection_[id] = -1;
}

std::vector<std::string> CHeadlessView::ListItems(int id) {
  plat::MutexLock lock(mu_);
  // An unknown id gets an empty entry here, so even this read changes the map and needs the lock.
  return items_[id];
}

void CHeadlessView::SetListSelection(int id, int index) {
  plat::MutexLock lock(mu_);
  const auto& items = items_[id];
  // With three items, 0 to 2 are kept while 3 or -1 is stored as -1; an empty list cannot have a
  // selection.
  selection_[id] = (index >= 0 && static_cast<size_t>(index) < items.size()) ? index : -1;
}

int CHeadlessView::ListSelection(int id) {
  plat::MutexLock lock(mu_);
  auto it = selection_.find(id);
  return it == selection_.end() ? -1 : it->second;
}

void CHeadlessView::ShowUrl(const std::string& url) {
  std::function<void(const std::string&)> notify;
  {
    plat::MutexLock lock(mu_);
    url_ = url;
    notify = onUrl;
  }
  if (notify) notify(url);
}

std::string CHeadlessView::Url() {
  plat::MutexLock lock(mu_);
  return url_;
}

void CHeadlessView::BrowserClientSize(int* width, int* height) {
  *width = width_;
  *height = height_;
}

AnswerButton CHeadlessView::MessageBox(const std::string& text, const std::string& caption,
                                       MessageBoxKind kind) {
  if (onMessageBox) return onMessageBox(text, caption, kind);
  return kind == MessageBoxKind::Info ? AnswerButton::Ok : answer;
}

std::optional<std::string> CHeadlessView::SaveAsDialog(const SaveAsRequest& request) {
  if (onSaveAs) return onSaveAs(request);
  return std::nullopt;
}

void CHeadlessView::EndDialog() {
  std::function<void()> notify;
  {
    plat::MutexLock lock(mu_);
    ended_ = true;
    notify = onEnd;
  }
  cv_.notify_all();
  if (notify) notify();
}

bool CHeadlessView::Ended() {
  plat::MutexLock lock(mu_);
  return ended_;
}

bool CHeadlessView::WaitForStatus(
    const std::function<bool(const std::vector<std::pair<std::string, bool>>&)>& pred, int timeoutMs) {
  plat::MutexLock lock(mu_);
  // The condition is checked before the first sleep, so a status already in the history counts.
  // `pred` runs with mu_ held and must use its argument instead of calling the view.
  return cv_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs), [&] {
    mu_.AssertHeld();  // condition checks run with the lock held
    return pred(history_);
  });
}

bool CHeadlessView::WaitForEnd(int timeoutMs) {
  plat::MutexLock lock(mu_);
  return cv_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs), [&] {
    mu_.AssertHeld();  // condition checks run with the lock held
    return ended_;
  });
}

}  // namespace configtool
