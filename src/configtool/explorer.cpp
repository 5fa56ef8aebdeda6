#include "configtool/explorer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/text.h"

namespace configtool {

namespace fs = std::filesystem;

namespace {

constexpr auto kPassLifetime = std::chrono::seconds(30);
constexpr uintmax_t kMaxServedFile = 64u * 1024u * 1024u;

std::string NewSecret() {
  std::random_device rd;
  std::string out;
  char hex[3];
  for (int i = 0; i < 32; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(rd() & 0xFF));
    out += hex;
  }
  return out;
}

BridgeResponse Plain(int status, const std::string& text) {
  BridgeResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = text + "\n";
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

BridgeResponse SeeOther(const std::string& location) {
  BridgeResponse r;
  r.status = 303;
  r.headers.emplace_back("Location", location);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// A page name as it may stand inside a script string and an attribute.
std::string UrlPathForMarkup(const std::string& name) {
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        std::string_view("/._-~?=&%").find(c) != std::string_view::npos) {
      out += c;
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", u);
      out += esc;
    }
  }
  return out;
}

// The strip: fixed at the bottom of a document shown whole or of the home page's page
// frame; the text is set as text, never as markup.
constexpr const char* kStatusStrip =
    "<div id=\"kp-status\" style=\"display:none;position:fixed;left:0;right:0;bottom:0;z-index:2147483647;"
    "margin:0;padding:3px 8px;font:13px sans-serif;background:#eef0f2;border-top:1px solid #9aa5b1\"></div>"
    "<script>(function(){if(window!==top&&window.name!=='main')return;"
    "var d=document.getElementById('kp-status');if(!d)return;d.style.display='block';"
    "function u(){fetch('/kp-status',{cache:'no-store',credentials:'same-origin'})"
    ".then(function(r){return r.ok?r.json():null;}).then(function(s){if(!s)return;"
    "d.textContent=s.text;d.style.color=s.alert?'#ff0000':'#000000';}).catch(function(){});}"
    "u();setInterval(u,1000);})();</script>";

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string WithStatusStrip(std::string html) {
  const std::string lower = plat::AsciiLower(html);
  if (lower.find("<frameset") != std::string::npos) return html;
  const size_t body = lower.rfind("</body");
  html.insert(body == std::string::npos ? html.size() : body, kStatusStrip);
  return html;
}

bool IsToolPage(std::string_view name) {
  static constexpr std::string_view kToolPages[] = {"/homepage.html", "/welcome_local.htm",
                                                    "/css.css", "/title1.gif", "/printer.gif"};
  for (auto p : kToolPages)
    if (name == p) return true;
  return false;
}

std::optional<std::string> BridgeResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (plat::EqualsNoCase(k, name)) return v;
  return std::nullopt;
}

// What the handling of one request collected: where the tool sent the browser meanwhile,
// and what the browser is to take as a download or has uploaded.
struct CExplorer1::Capture {
  CExplorer1* owner = nullptr;
  const BridgeRequest* request = nullptr;
  Capture* previous = nullptr;
  std::optional<std::string> top;     // the whole browser goes to this page
  std::optional<std::string> framed;  // the requesting frame goes to this page
  std::optional<std::pair<std::string, std::string>> download;  // local file, file name
  bool uploadParsed = false;
  std::optional<UploadPart> upload;
};

namespace {
thread_local void* tCapture = nullptr;  // CExplorer1::Capture* of this thread
}

CExplorer1::CExplorer1(IMainView& view, std::recursive_mutex& windowLock)
    : view_(view), windowLock_(windowLock) {
  identity_.secret = NewSecret();
  location_ = std::string("/") + kWelcomePageFile;
}

CExplorer1::~CExplorer1() {
  RemoveUploads("");
  if (!uploadFolder_.empty()) {
    std::error_code ec;
    fs::remove(uploadFolder_, ec);  // only when empty
  }
}

void CExplorer1::Attach(CPageBridge* bridge, std::string uploadFolder) {
  bridge_ = bridge;
  uploadFolder_ = std::move(uploadFolder);
  ready_.store(true);
}

void CExplorer1::SetPort(int port) { identity_.port = port; }

CExplorer1::Capture* CExplorer1::CurrentCapture() {
  auto* c = static_cast<Capture*>(tCapture);
  return (c != nullptr && c->owner == this) ? c : nullptr;
}

std::string CExplorer1::UrlOf(const std::string& localPath) const {
  std::string rest;
  const std::string folder = bridge_ != nullptr ? bridge_->PageFolder() + "/" : std::string();
  if (!folder.empty() && localPath.compare(0, folder.size(), folder) == 0)
    rest = localPath.substr(folder.size());
  else
    rest = localPath.substr(localPath.find_last_of('/') + 1);
  return identity_.BaseUrl() + "/" + rest;
}

std::string CExplorer1::Location() {
  plat::MutexLock lock(stateMu_);
  return location_;
}

void CExplorer1::Navigate(const std::string& localPath, const NavigationEvent* like) {
  std::lock_guard<std::recursive_mutex> window(windowLock_);
  if (bridge_ == nullptr) return;
  NavigationEvent event;
  event.url = UrlOf(localPath);
  if (like != nullptr) {
    event.flags = like->flags;
    event.targetFrame = like->targetFrame;
    event.postData = like->postData;
    event.headers = like->headers;
  }
  // The control raises its before-navigate event inside Navigate.
  if (bridge_->OnBeforeNavigate(event)) return;

  const std::string target = event.url.substr(identity_.BaseUrl().size());
  const std::string name = PageNameFromTarget(target).value_or("/");
  if (Capture* c = CurrentCapture()) {
    // Inside a request: its answer takes the browser there.
    if (like != nullptr) {
      c->framed = name;
    } else {
      c->top = name;
      plat::MutexLock lock(stateMu_);
      location_ = name;
    }
    return;
  }
  std::string url = event.url;
  {
    plat::MutexLock lock(stateMu_);
    if (like == nullptr) {
      location_ = name;
      pendingMove_ = true;
    } else {
      passes_[name] = std::chrono::steady_clock::now() + kPassLifetime;
    }
    // The first address the view loads hands over the key: the answer sets the session
    // cookie and sends the view on to the page it is to show.
    if (!viewHasKey_ && like == nullptr) {
      viewHasKey_ = true;
      url = identity_.EntryUrl();
    }
  }
  view_.ShowUrl(url);
}

BridgeResponse CExplorer1::HandleRequest(const BridgeRequest& request) {
  if (!ready_.load()) return Plain(503, "The configuration tool is starting");
  const RequestVerdict verdict = AnalyzeRequest(request, identity_);
  switch (verdict.kind) {
    case BridgeRequestKind::Refused:
      return Plain(verdict.status, verdict.reason);
    case BridgeRequestKind::Entry: {
      BridgeResponse r = SeeOther("/");
      r.headers.emplace_back("Set-Cookie", std::string(kBridgeCookieName) + "=" + identity_.secret +
                                               "; Path=/; HttpOnly; SameSite=Strict");
      return r;
    }
    case BridgeRequestKind::Root: {
      // The page the window settles on: not while a Connect or Disconnect is under way.
      std::lock_guard<std::recursive_mutex> window(windowLock_);
      std::string location;
      {
        plat::MutexLock lock(stateMu_);
        location = location_;
        pendingMove_ = false;
      }
      return SeeOther(location);
    }
    case BridgeRequestKind::Subresource:
      if (statusSource_ && verdict.pageName == kStatusPath) {
        const auto [text, alert] = statusSource_();
        BridgeResponse r;
        r.contentType = "application/json; charset=utf-8";
        r.body = "{\"text\":" + JsonString(text) + ",\"alert\":" + (alert ? "true" : "false") + "}\n";
        r.headers.emplace_back("Cache-Control", "no-store");
        return r;
      }
      return ServeFile(verdict.pageName, request.method == "HEAD");
    case BridgeRequestKind::Navigation:
      return Navigation(request, verdict.pageName);
  }
  return Plain(500, "Internal error");
}

BridgeResponse CExplorer1::Navigation(const BridgeRequest& request, const std::string& name) {
  const bool post = request.method == "POST";
  // The tool's own pages: a reload shows them again without a new navigation.
  if (!post && IsToolPage(name)) {
    {
      plat::MutexLock lock(stateMu_);
      if (pendingMove_ && name == location_) pendingMove_ = false;
    }
    return ServeFile(name, false);
  }

  std::lock_guard<std::recursive_mutex> window(windowLock_);
  {
    // The tool moved the whole browser while no request was open: the next navigation of
    // a window-less browser learns it now.
    std::string location;
    {
      plat::MutexLock lock(stateMu_);
      if (pendingMove_) {
        pendingMove_ = false;
        location = location_;
      }
    }
    if (!location.empty() && location != name) return MoveTop(request, location);
  }
  if (!post && TakePass(name)) return ServeFile(name, false);
  if (bridge_ == nullptr) return Plain(503, "Not ready");

  Capture capture;
  capture.owner = this;
  capture.request = &request;
  capture.previous = static_cast<Capture*>(tCapture);
  tCapture = &capture;
  NavigationEvent event;
  event.url = identity_.BaseUrl() + request.target;
  if (post) event.postData = request.body;
  const bool refused = bridge_->OnBeforeNavigate(event);
  tCapture = capture.previous;

  if (capture.download) {
    const auto& [localFile, fileName] = *capture.download;
    BridgeResponse r = ServeFile("/" + BaseNameOf(localFile), false);
    if (r.status == 200) {
      r.contentType = "application/octet-stream";
      r.headers.emplace_back("Content-Disposition",
                             "attachment; filename=\"" + DispositionFileName(fileName) + "\"");
      return r;
    }
    return Plain(204, "");
  }
  if (capture.top) return MoveTop(request, *capture.top);
  if (!refused) return ServeFile(name, false);
  if (capture.framed) {
    // The second pass of the navigation already passed the handler: the frame gets the
    // local file, a posted form by a redirect so that reloading does not post again.
    if (!post && *capture.framed == name) return ServeFile(name, false);
    AddPass(*capture.framed);
    return SeeOther(*capture.framed);
  }
  BridgeResponse r;
  r.status = 204;
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

BridgeResponse CExplorer1::MoveTop(const BridgeRequest& request, const std::string& name) {
  const auto dest = request.Header("Sec-Fetch-Dest");
  if (dest && *dest == "document") return SeeOther(name);
  // A frame cannot be redirected out of its frame set: its answer moves the whole page.
  const std::string url = UrlPathForMarkup(name);
  BridgeResponse r;
  r.contentType = "text/html; charset=utf-8";
  r.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Config Tool</title>\n"
           "<script>top.location.replace(\"" + url + "\");</script></head>\n"
           "<body><p><a href=\"" + url + "\" target=\"_top\">Continue</a></p></body></html>\n";
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

BridgeResponse CExplorer1::ServeFile(const std::string& name, bool head) {
  (void)head;  // the server leaves out the body of a HEAD answer
  if (bridge_ == nullptr || !IsSafePageName(name)) return Plain(404, "No such page");
  BridgeResponse r;
  if (!bridge_->ReadLocalFile(bridge_->LocalFileOf(name), kMaxServedFile, &r.body)) return Plain(404, "No such page");
  r.contentType = ContentTypeFor(name);
  if (statusSource_ && std::string_view(r.contentType) == "text/html") r.body = WithStatusStrip(std::move(r.body));
  // Every visit must come back here: the handler decides, not the browser's cache.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

void CExplorer1::AddPass(const std::string& name) {
  plat::MutexLock lock(stateMu_);
  passes_[name] = std::chrono::steady_clock::now() + kPassLifetime;
}

bool CExplorer1::TakePass(const std::string& name) {
  plat::MutexLock lock(stateMu_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = passes_.begin(); it != passes_.end();) {
    if (it->second < now)
      it = passes_.erase(it);
    else
      ++it;
  }
  auto it = passes_.find(name);
  if (it == passes_.end()) return false;
  passes_.erase(it);
  return true;
}

bool CExplorer1::OfferDownload(const std::string& localFile, const std::string& fileName) {
  if (!browserDownloads_) return false;
  Capture* c = CurrentCapture();
  if (c == nullptr) return false;
  c->download = std::make_pair(localFile, fileName);
  return true;
}

std::optional<std::string> CExplorer1::UploadedFile(const std::string& fileName) {
  Capture* c = CurrentCapture();
  if (c == nullptr || c->request->method != "POST" || uploadFolder_.empty()) return std::nullopt;
  if (!c->uploadParsed) {
    c->uploadParsed = true;
    const auto contentType = c->request->Header("Content-Type");
    if (contentType)
      c->upload = ParseMultipartUpload(*contentType, c->request->body.data(), c->request->body.size());
  }
  if (!c->upload || c->upload->fileName != fileName) return std::nullopt;

  std::error_code ec;
  fs::create_directories(uploadFolder_, ec);
  fs::permissions(uploadFolder_, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::string path;
  {
    plat::MutexLock lock(stateMu_);
    path = uploadFolder_ + "/upload-" + std::to_string(++uploadCounter_) + ".bin";
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::nullopt;
    out.write(reinterpret_cast<const char*>(c->request->body.data() + c->upload->offset),
              static_cast<std::streamsize>(c->upload->size));
    out.close();
    if (!out) {
      fs::remove(path, ec);
      return std::nullopt;
    }
  }
  // Only the file of the running download is kept.
  RemoveUploads(path);
  plat::MutexLock lock(stateMu_);
  uploads_.push_back(path);
  return path;
}

void CExplorer1::RemoveUploads(const std::string& keep) {
  plat::MutexLock lock(stateMu_);
  std::vector<std::string> kept;
  for (const auto& path : uploads_) {
    if (path == keep) {
      kept.push_back(path);
      continue;
    }
    std::error_code ec;
    fs::remove(path, ec);
  }
  uploads_ = std::move(kept);
}

}  // namespace configtool
