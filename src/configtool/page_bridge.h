// The page bridge: between the browser and the printer's web panel. Every navigation of the
// browser comes here first; the bridge turns it into a page name, fetches or posts the page
// over the panel link into the local page folder ("p1" in the data folder) and lets the
// browser show the local copy. A few page names start tool actions instead: going home,
// saving the configuration or the report, sending a firmware or configuration file, and
// waiting while the printer restarts.
//
// Threads: OnBeforeNavigate and everything it calls run on the window's thread (the holder
// of the window lock); the restart wait and the download run on their own workers, which
// touch the port only while the navigation state refuses every navigation.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "configtool/panel_download.h"
#include "configtool/panel_state.h"
#include "platform/mutex.h"

namespace configtool {

// One navigation of the browser (the browser control's before-navigate event).
struct NavigationEvent {
  std::string url;  // "http://127.0.0.1:<port>/toc.htm?x=1"
  int32_t flags = 0;
  std::string targetFrame;
  std::optional<std::vector<uint8_t>> postData;  // the form data of a POST
  std::string headers;
};

enum class AnswerButton : uint8_t { Ok, Cancel };

// What the bridge needs from the main window.
class IBridgeWindow {
 public:
  virtual ~IBridgeWindow() = default;
  // The browser's Navigate: show `localPath` (a file of the page folder). `like` carries the
  // flags, frame, post data and headers of a navigation being started again on its local
  // file; without it the whole browser shows the file.
  virtual void NavigateBrowser(const std::string& localPath, const NavigationEvent* like) = 0;
  // The window's Disconnect action (from the window's thread or a worker).
  virtual void DisconnectAction() = 0;
  virtual void EnableConnectButton() = 0;
  // Client area of the browser.
  virtual void BrowserClientSize(int* width, int* height) = 0;
  // Save As dialog owned by the browser; none when cancelled.
  virtual std::optional<std::string> SaveAsDialog(const SaveAsRequest& request) = 0;
  // A question with OK and Cancel (caption "Config Tool", exclamation icon).
  virtual AnswerButton AskOkCancel(const std::string& text) = 0;
  // Hands a saved copy to the browser as its own download instead of a Save As dialog;
  // false when the browser cannot take it (then the dialog is used).
  virtual bool OfferDownload(const std::string& localFile, const std::string& fileName) = 0;
  // The local file that holds the bytes the browser uploaded as `fileName` with the form
  // being handled; none when no such file came with it.
  virtual std::optional<std::string> UploadedFile(const std::string& fileName) = 0;
  // Held by everything that runs "on the window's thread".
  virtual std::recursive_mutex& WindowLock() = 0;
};

// The page names the tool knows: the first two stay in the local folder across connections.
inline constexpr int kPageTableSize = 27;
inline constexpr int kKeptPages = 2;
extern const char* const PageTable[kPageTableSize];

// Pages that are fetched at every visit, never taken from the local copy.
bool IsDynamicPage(std::string_view page);
// Pages whose name and local file become the previous page when the browser leaves them.
bool IsOrdinaryPage(std::string_view page);

inline constexpr const char* kHomePageFile = "homepage.html";
inline constexpr const char* kWelcomePageFile = "welcome_local.htm";
inline constexpr const char* kRestartPageFile = "restart.htm";
inline constexpr int kRestartCountdown = 17;
inline constexpr int kReconnectAttempts = 4;
inline constexpr uint32_t kSerialChangeWaitMs = 2000;

// The welcome page template (windows-1252 text) and its layout: each number the layout
// changes is a field of four digits right after its property name.
extern const char* const kWelcomeTemplate;
// Writes `value` (0..9999; beyond it the nearest) as four digits over the digits after the
// first `property` after `selector`. False when either is missing.
bool SetWelcomeField(std::string* page, std::string_view selector, std::string_view property,
                     int value);
// The layout for a browser of `width` by `height` pixels, changed in place.
void LayoutWelcomePage(std::string* page, int width, int height);

// The printer's answer for a page it does not have. The panel link carries the page alone,
// without a status line, so the page says it itself: its title, within the first 512 bytes,
// is "Not found" or "404 Not Found" (ASCII case and blanks around it do not matter). Such
// an answer is never saved, shown or reported loaded.
bool IsMissingPageAnswer(const uint8_t* data, size_t length);

// The page folder keeps at most this many pages outside the page table (dynamic pages,
// form answers, names with a query part, answers the check above cannot tell). The tool
// lists the ones it saved, oldest first, in the record file below; when one more is saved,
// the oldest beyond the bound are deleted. Files it did not save are never touched.
inline constexpr size_t kMaxOtherPages = 64;
inline constexpr const char* kOtherPagesRecord = ".kp-other-pages";

// The two rewrites of a saved answer, in place and never past `length`: the style sheet
// link "/html/css.css" within the first 512 bytes points to the local "css.css", and on
// "/action.htm" the first two target="_blank" open in place.
void RewriteAnswer(uint8_t* data, size_t length, std::string_view page);

class CPageBridge {
 public:
  CPageBridge(CPanelState& state, IBridgeWindow& window);
  CPageBridge(const CPageBridge&) = delete;
  CPageBridge& operator=(const CPageBridge&) = delete;

  // The navigation handler. Returns true to refuse (cancel) the navigation.
  bool OnBeforeNavigate(const NavigationEvent& event);
  // Page name and post data from a navigation; false to refuse it.
  bool TakePageName(const std::string& url, const std::optional<std::vector<uint8_t>>& postData);
  // GET `page` into `localFile` (kept copies are used unless `force`).
  bool FetchPage(const std::string& page, const std::string& localFile, bool force);
  // POST `body` to `page`, answer into `localFile`.
  bool PostPage(const std::string& page, const std::string& localFile, const uint8_t* body,
                size_t bodyLength);
  // Saves the answer buffer to `localFile` with the two rewrites.
  bool SavePage(const std::string& localFile, const std::string& page);
  void RefreshCache();
  void WriteWelcomePage();
  void StartRestartWait();

  // Downloads and save-as copies (panel_download.cpp).
  bool StartPanelDownload(uint8_t kind);
  bool LoadDownloadFile();
  bool SendDownloadFile();
  void SaveAsCopy(SaveAsKind kind);

  // The local file of a page name: the page folder and the name without its "/".
  std::string LocalFileOf(std::string_view page) const;
  std::string PageFolder() const;
  // Whether a page name and its local file stay within the limits of a path.
  bool FitsLocalPath(std::string_view page) const;
  // The content of a local file of the page folder as the browser gets it: the page saved
  // last from memory, any other read from the folder, never while it is being written.
  // False when there is no such file or it is larger than `limit` bytes.
  bool ReadLocalFile(const std::string& localFile, uintmax_t limit, std::string* bytes);

  const std::string& WelcomePage() const { return welcome_; }

 private:
  // Notes a saved page outside the page table and deletes the oldest beyond the bound.
  void NoteOtherPage(const std::string& localFile, const std::string& page);
  void RestartWaitWorker();
  void PanelDownloadWorker();
  void ReleaseDownloadData();
  // A page file that is deleted is no longer served from memory.
  void ForgetSaved(const std::string& localFile);

  CPanelState& ps_;
  IBridgeWindow& win_;
  std::string welcome_;                // the template, changed in place
  std::vector<uint8_t> downloadData_;  // the loaded download file, until it is sent
  plat::Mutex recordMu_;  // the record file of other pages (window thread and worker)
  // The record as last read or written, and the folder it belongs to.
  std::string recordFolder_ KP_GUARDED_BY(recordMu_);
  std::vector<std::string> recordNames_ KP_GUARDED_BY(recordMu_);
  bool recordOnDisk_ KP_GUARDED_BY(recordMu_) = false;  // the file holds exactly recordNames_
  // Page files written in place against the server's threads that read them; the page
  // saved last, kept so that its answer needs no read of the file.
  std::shared_mutex filesMu_;
  std::string lastSavedFile_;   // under filesMu_
  std::string lastSavedBytes_;  // under filesMu_
};

}  // namespace configtool
