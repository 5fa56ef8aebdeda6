// The browser control wrapper: the tool's browser is a real browser engine (or any browser
// the user opens) that talks HTTP to the tool's loopback bridge. This class turns the two
// directions into each other:
//
//  - The tool's Navigate (a local file of the page folder) fires the page bridge's
//    before-navigate handler at once, as the browser control would; when the handler lets
//    it pass, the browser is sent there (the view loads the address, or, inside a request,
//    the answer redirects the frame or the whole page).
//  - A request of the browser that loads a document or a frame, or posts a form, is a
//    navigation: it goes through the handler. "Allow" serves the local file; "refuse"
//    answers 204 No Content (the browser stays where it is). Pictures and style sheets of
//    the pages are served from the page folder without the handler.
//
// The security checks are in bridge_http.h. No sockets here (bridge_server.h serves it).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "configtool/bridge_http.h"
#include "configtool/main_view.h"
#include "configtool/page_bridge.h"
#include "platform/mutex.h"

namespace configtool {

struct BridgeResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> Header(std::string_view name) const;
};

class CExplorer1 {
 public:
  CExplorer1(IMainView& view, std::recursive_mutex& windowLock);
  ~CExplorer1();
  CExplorer1(const CExplorer1&) = delete;
  CExplorer1& operator=(const CExplorer1&) = delete;

  // The page bridge that receives the navigations, and the folder for uploaded files. Until
  // then (the window is still initialising) requests are answered 503.
  void Attach(CPageBridge* bridge, std::string uploadFolder);
  // The bridge's address (the server sets the port once it listens). The secret of the run
  // is made here.
  void SetPort(int port);
  const BridgeIdentity& Identity() const { return identity_; }
  // The window-less front end: saved copies become the browser's own downloads.
  void SetBrowserDownloads(bool on) { browserDownloads_ = on; }
  // The window-less front end has no status line: documents shown whole (and the page frame
  // of the home page) get a strip at their bottom that shows the tool's status text, read
  // from `source` (text, alert) through kStatusPath.
  using StatusSource = std::function<std::pair<std::string, bool>()>;
  void SetStatusStrip(StatusSource source) { statusSource_ = std::move(source); }

  // The browser control's Navigate.
  void Navigate(const std::string& localPath, const NavigationEvent* like);
  // One request of the browser.
  BridgeResponse HandleRequest(const BridgeRequest& request);

  // Inside the handling of a request: the browser takes `localFile` as a download.
  bool OfferDownload(const std::string& localFile, const std::string& fileName);
  // Inside the handling of a form post: the file uploaded as `fileName`, written to the
  // upload folder.
  std::optional<std::string> UploadedFile(const std::string& fileName);

  // Removes the files of earlier uploads (their download has ended).
  void ForgetUploads() { RemoveUploads(""); }

  // The bridge address of a local file of the page folder.
  std::string UrlOf(const std::string& localPath) const;
  // The page the whole browser shows, as the tool last set it ("/homepage.html").
  std::string Location();

 private:
  struct Capture;
  Capture* CurrentCapture();
  BridgeResponse Navigation(const BridgeRequest& request, const std::string& name);
  BridgeResponse ServeFile(const std::string& name, bool head);
  BridgeResponse MoveTop(const BridgeRequest& request, const std::string& name);
  void AddPass(const std::string& name);
  bool TakePass(const std::string& name);
  void RemoveUploads(const std::string& keep);

  IMainView& view_;
  std::recursive_mutex& windowLock_;
  CPageBridge* bridge_ = nullptr;
  std::atomic<bool> ready_{false};  // attached: bridge_ and the settings behind it are set
  std::string uploadFolder_;
  BridgeIdentity identity_;
  bool browserDownloads_ = false;
  StatusSource statusSource_;

  plat::Mutex stateMu_;
  std::string location_ KP_GUARDED_BY(stateMu_);
  // The tool moved the whole browser outside a request.
  bool pendingMove_ KP_GUARDED_BY(stateMu_) = false;
  // The view has loaded the entry address.
  bool viewHasKey_ KP_GUARDED_BY(stateMu_) = false;
  std::map<std::string, std::chrono::steady_clock::time_point> passes_ KP_GUARDED_BY(stateMu_);
  std::vector<std::string> uploads_ KP_GUARDED_BY(stateMu_);
  uint64_t uploadCounter_ KP_GUARDED_BY(stateMu_) = 0;
};

// Pages of the tool itself (never printer pages): served to the browser as they are.
bool IsToolPage(std::string_view name);

// The status strip's source of the status text (JSON: {"text": ..., "alert": ...}).
inline constexpr const char* kStatusPath = "/kp-status";
// An HTML page with the status strip added before its closing body tag (or at its end); a
// frame set is left as it is.
std::string WithStatusStrip(std::string html);
// `text` as a JSON string literal.
std::string JsonString(std::string_view text);

}  // namespace configtool
