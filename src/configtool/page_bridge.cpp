/*
 * Turns a browser navigation into a page name, brings that page from the printer into a local
 * folder and points the browser at the copy. Outside the frameset phase a fetched page takes two
 * navigations: OnBeforeNavigate refuses the first and starts a second on the saved file, which it
 * recognises by navCount being 0. FetchPage and PostPage work through the one answer buffer of the
 * panel state, and SavePage writes that buffer to disk and keeps the last page in memory for
 * ReadLocalFile. When the printer restarts, navState refuses navigations while a worker counts
 * down, reconnects and finally frees it.
 */
#include "configtool/page_bridge.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "configtool/bridge_http.h"
#include "configtool/messages.h"
#include "platform/world.h"

namespace configtool {

namespace fs = std::filesystem;

// The order matters: RefreshCache fetches the first two pages if they are missing and deletes the
// files of the others. The array must be filled completely, because InPageTable compares each
// entry as a string and a null pointer would break it.
const char* const PageTable[kPageTableSize] = {
    "/logo.htm",     "/toc.htm",     "/welcome.htm", "/banner.htm",   "/font.htm",
    "/form.htm",     "/printer.htm", "/codes.htm",   "/cfgs.htm",     "/ser.htm",
    "/ldcfg.htm",    "/svcfg.htm",   "/setgen.htm",  "/settcp.htm",   "/setsnmp.htm",
    "/password.htm", "/embmail.htm", "/setlogp.htm", "/lpcfg1.htm",   "/lpcfg2.htm",
    "/lpcfg3.htm",   "/lpcfg4.htm",  "/lpcfg5.htm",  "/lpcfg6.htm",   "/lpcfg7.htm",
    "/lpcfg8.htm",   "/report.htm"};

// The whole name is compared, query part included: "/status.htm" matches, "/status.htm?x=1" does
// not.
bool IsDynamicPage(std::string_view page) {
  static constexpr std::string_view kDynamic[] = {"/status.htm", "/panelkey.htm", "/tgnet.htm",
                                                  "/reset.htm",  "/report.htm",   "/toggle.htm",
                                                  "/conf.cfg",   "/report.txt"};
  return std::find(std::begin(kDynamic), std::end(kDynamic), page) != std::end(kDynamic);
}

// The previous page is what PostPage and the restart worker fetch again, so names starting with
// "/prs" are kept from becoming it.
bool IsOrdinaryPage(std::string_view page) {
  return page != "/status.htm" && page != "/tgnet.htm" && page.substr(0, 4) != "/prs";
}

// Quirks-mode page (no doctype): the four-digit fields are lengths without units.
const char* const kWelcomeTemplate =
    "<html>\r\n"
    "<head>\r\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\r\n"
    "<title>Brane Pellam Printer Config Tool</title>\r\n"
    "<style type=\"text/css\">\r\n"
    "body { margin:0px; padding:0px; background:#FFFFFF; overflow:auto; }\r\n"
    "#blocki { position:absolute; left:0px; top:0px; width:0999px; height:0550px; "
    "background:#FFFFFF; }\r\n"
    ".image01{ position:absolute; top:0000; left:0000; }\r\n"
    ".image02{ position:absolute; top:0148; left:0000; }\r\n"
    ".text01{ position:absolute; top:0008; left:0360; "
    "font-family:Verdana, Ariel, Helvetica, sans-serif; font-size:36px; font-weight:bold; "
    "color:#FFFFFF; }\r\n"
    ".text02{ position:absolute; top:0060; left:0720; "
    "font-family:Verdana, Ariel, Helvetica, sans-serif; font-size:25px; font-weight:bold; "
    "color:#FFFFFF; }\r\n"
    "</style>\r\n"
    "</head>\r\n"
    "<body>\r\n"
    "<div id=\"blocki\">\r\n"
    "<img class=\"image01\" src=\"title1.gif\" alt=\"\">\r\n"
    "<div class=\"text01\">NORVIK Printer Config Tool</div>\r\n"
    "<div class=\"text02\"></div>\r\n"
    "<img class=\"image02\" src=\"printer.gif\" alt=\"\">\r\n"
    "</div>\r\n"
    "</body>\r\n"
    "</html>\r\n";

bool SetWelcomeField(std::string* page, std::string_view selector, std::string_view property,
                     int value) {
  const size_t rule = page->find(selector);
  if (rule == std::string::npos) return false;
  // The search does not stop at the end of the rule, so a property the rule lacks would be found
  // in a later one.
  const size_t prop = page->find(property, rule + selector.size());
  if (prop == std::string::npos) return false;
  const size_t digits = prop + property.size();
  // The property was found whole, so `digits` is at most the page size and the subtraction cannot
  // wrap.
  if (page->size() - digits < 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if ((*page)[digits + i] < '0' || (*page)[digits + i] > '9') return false;
  // Only four digits fit; a wider browser keeps the widest value the field can hold.
  value = std::clamp(value, 0, 9999);
  char text[8];
  std::snprintf(text, sizeof text, "%04d", value);
  // Four characters replace four, for example 42 becomes "0042". The page keeps its length and the
  // field can be set again later.
  page->replace(digits, 4, text, 4);
  return true;
}

// At 1280 by 700 the block becomes 1280 by 804, the first image moves to left 140, which is (1280
// - 1000) / 2, and the second goes to left 0, top 107. The text positions do not depend on the
// size.
void LayoutWelcomePage(std::string* page, int width, int height) {
  if (width > 1000) {
    SetWelcomeField(page, "#blocki {", "width:", width);
    SetWelcomeField(page, "#blocki {", "height:", height + 104);
  }
  SetWelcomeField(page, ".text01{", "left:", 266);
  SetWelcomeField(page, ".text01{", "top:", 42);
  SetWelcomeField(page, ".text02{", "top:", 60);
  SetWelcomeField(page, ".text02{", "left:", 599);
  if (width > 1000) {
    SetWelcomeField(page, ".image01{", "left:", (width - 1000) / 2);
    SetWelcomeField(page, ".image02{", "left:", 0);
    SetWelcomeField(page, ".image02{", "top:", 107);
  }
}

namespace {

size_t FindBytes(const uint8_t* data, size_t from, size_t end, std::string_view needle) {
  // `from` is compared first, since `end - from` would wrap to a huge number if it lay beyond
  // `end`.
  if (from > end || end - from < needle.size()) return std::string_view::npos;
  const uint8_t* it = std::search(data + from, data + end, needle.begin(), needle.end(),
                                  [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  return it == data + end ? std::string_view::npos : static_cast<size_t>(it - data);
}

// Each save of a kept page takes a new number, across all bridges of the process, so two saves do
// not share a temporary file.
std::atomic<uint32_t> gSaveCounter{0};

// Expects the leading slash. A name with a query part, such as "/toc.htm?x=1", is not in the table
// and so counts towards the bound on other pages.
bool InPageTable(std::string_view page) {
  return std::find(std::begin(PageTable), std::end(PageTable), page) != std::end(PageTable);
}

// Files of the folder that the bound never counts: the page table's, the tool's own welcome
// page and the files that ship with the tool (a printer page of the same name may be saved
// over them, but they must stay).
bool OutsideTheBound(std::string_view file) {
  static constexpr std::string_view kOwn[] = {kHomePageFile, kWelcomePageFile, kRestartPageFile,
                                              "css.css", "title1.gif", "printer.gif"};
  if (std::find(std::begin(kOwn), std::end(kOwn), file) != std::end(kOwn)) return true;
  return InPageTable("/" + std::string(file));
}

// A line of the record names a file of the folder and nothing else.
bool RecordableName(std::string_view file) {
  // Names from the record can reach fs::remove, so they are checked when read as well as when
  // noted. Refusing a leading dot also keeps the record and the temporary files, which start with
  // ".kp-", off the list.
  return !file.empty() && file[0] != '.' && file.find('/') == std::string_view::npos &&
         !OutsideTheBound(file) && IsSafePageName("/" + std::string(file));
}

}  // namespace

bool IsMissingPageAnswer(const uint8_t* data, size_t length) {
  if (data == nullptr) return false;
  // A copy is put into lower case, so the answer itself stays unchanged for saving.
  std::string head(reinterpret_cast<const char*>(data), std::min<size_t>(length, 512));
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const size_t open = head.find("<title>");
  if (open == std::string::npos) return false;
  const size_t from = open + 7, close = head.find("</title>", from);
  if (close == std::string::npos) return false;
  std::string_view title(head.data() + from, close - from);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!title.empty() && blank(title.front())) title.remove_prefix(1);
  while (!title.empty() && blank(title.back())) title.remove_suffix(1);
  // The whole title must match: " 404 Not Found " is accepted after trimming, "Page not found" is
  // not.
  return title == "not found" || title == "404 not found";
}

void RewriteAnswer(uint8_t* data, size_t length, std::string_view page) {
  if (data == nullptr) return;
  static constexpr std::string_view kStyleSheet = "/html/css.css";
  const size_t head = std::min<size_t>(length, 512);
  const size_t css = FindBytes(data, 0, head, kStyleSheet);
  // Blanks out the six characters "/html/", leaving "css.css" after spaces, which browsers strip
  // from a link. Overwriting instead of removing keeps the length and all later offsets.
  if (css != std::string_view::npos) std::memset(data + css, ' ', 6);

  if (page == "/action.htm") {
    static constexpr std::string_view kBlank = "target=\"_blank\"";
    size_t from = 0;
    for (int n = 0; n < 2; ++n) {
      const size_t at = FindBytes(data, from, length, kBlank);
      if (at == std::string_view::npos) break;
      std::memset(data + at, ' ', kBlank.size());
      from = at + kBlank.size();
    }
  }
}

// Only references to the state and the window are kept, so both must outlive the bridge.
CPageBridge::CPageBridge(CPanelState& state, IBridgeWindow& window)
    : ps_(state), win_(window), welcome_(kWelcomeTemplate) {}

std::string CPageBridge::PageFolder() const {
  return ps_.settings != nullptr ? ps_.settings->PageFolder() : std::string(kPageFolderName);
}

// The name is joined without any check; one that comes from the browser must have passed
// TakePageName first.
std::string CPageBridge::LocalFileOf(std::string_view page) const {
  std::string path = PageFolder();
  path += '/';
  if (!page.empty() && page[0] == '/') page.remove_prefix(1);
  path += page;
  return path;
}

bool CPageBridge::FitsLocalPath(std::string_view page) const {
  // The name is measured first, so an overlong one is refused before a path is built from it.
  return page.size() <= tool::kMaxPathChars && LocalFileOf(page).size() <= tool::kMaxPathChars;
}

// ---- navigation ---------------------------------------------------------------------------

bool CPageBridge::TakePageName(const std::string& url,
                               const std::optional<std::vector<uint8_t>>& postData) {
  // The name is the last path segment with its query part; a separator inside the query
  // would lead out of the page folder, so such names are refused with the others.
  const size_t slash = url.rfind('/', url.find('?'));
  // The slash is sought backwards from the question mark, or from the end without one:
  // "/a/toc.htm?x=1" gives "/toc.htm?x=1".
  if (slash == std::string::npos) return false;
  std::string name = "/" + url.substr(slash + 1);
  if (name == "/panelpop.htm") return false;
  // The rule the bridge applies to every request: a plain file name of the page folder.
  if (!IsSafePageName(name) || !FitsLocalPath(name)) return false;

  // Nothing in the state changes before this point, so a refused name leaves the current and
  // previous page as they were.
  ps_.postData = postData;
  // The page being left must be noted before ps_.page is overwritten. An empty name counts as
  // ordinary too, so after the welcome page the previous page becomes empty.
  if (IsOrdinaryPage(ps_.page)) {
    ps_.previousPage = ps_.page;
    ps_.previousLocalPath = ps_.localPath;
  }
  ps_.page = std::move(name);
  ps_.localPath = LocalFileOf(ps_.page);
  return true;
}

bool CPageBridge::OnBeforeNavigate(const NavigationEvent& event) {
  // Held to the end, fetches included, so the restart worker cannot free the navigation state
  // halfway through a decision.
  std::lock_guard<std::recursive_mutex> window(win_.WindowLock());
  constexpr bool kAllow = false, kRefuse = true;

  const int32_t state = ps_.navState.load();
  if (state == kNavRefuseAll) return kRefuse;
  // The pass is used up here: this navigation goes on through the checks below, and the next one
  // is refused.
  if (state == kNavPassOnce) ps_.navState.store(kNavRefuseAll);

  if (ps_.firstNavigationSeen.load() == 0) {
    ps_.firstNavigationSeen.store(1);
    return kAllow;
  }
  // This is the navigation to the home page file started further down. Setting navCount to 1 makes
  // the ones that follow count as frames to be fetched.
  if (ps_.framesetPhase.load() == 1 && ps_.navCount.load() == 0) {
    ps_.navCount.store(1);
    return kAllow;
  }
  if (!TakePageName(event.url, event.postData)) return kRefuse;

  if (ps_.navCount.load() == 0) {
    // A navigation the bridge started itself.
    if (ps_.page == "/index.htm") {
      // The phase is set while navCount is still 0, so the navigation started here is passed by
      // the earlier frameset check.
      ps_.framesetPhase.store(1);
      ps_.localPath = LocalFileOf(std::string("/") + kHomePageFile);
      win_.NavigateBrowser(ps_.localPath, nullptr);
      return kRefuse;
    }
    // The local copy is on its way to the browser; with the count at 1 the next navigation is
    // again treated as a request for the printer.
    ps_.navCount.store(1);
    return kAllow;
  }

  // Everything below needs the printer: a page left open after a disconnect cannot reach it.
  if (ps_.port.load() == nullptr) return kRefuse;

  if (ps_.page == "/prsdwnld.htm" || ps_.page == "/prsfwdld.htm") {
    // The gate closes before the download starts, because its worker may use the port only while
    // navigations are refused.
    ps_.navState.store(kNavRefuseAll);
    StartPanelDownload(ps_.page == "/prsfwdld.htm" ? kDownloadFirmware : kDownloadConfig);
    return kRefuse;
  }

  // Counted before the fetch, so a frame whose fetch fails still uses up its place in the frameset
  // phase.
  ps_.navCount.fetch_add(1);
  bool fetched;
  if (ps_.postData) {
    // A copy: the post may end in a disconnect, which drops the navigation's data.
    const std::vector<uint8_t> body = *ps_.postData;
    const std::string page = ps_.page, localPath = ps_.localPath;
    fetched = PostPage(page, localPath, body.data(), PostBodyLength(body));
  } else {
    const std::string page = ps_.page, localPath = ps_.localPath;
    fetched = FetchPage(page, localPath, false);
  }
  if (!fetched) return kRefuse;
  if (ps_.framesetPhase.load() == 1) {
    // The home page left the count at 1, so four frames pass with counts 2 to 5, and the fifth
    // reaches 6 and ends the phase. Frames are allowed directly, without a second navigation.
    if (ps_.navCount.load() < 6) return kAllow;
    ps_.framesetPhase.store(0);
    ps_.navCount.store(1);
    return kAllow;
  }

  // Marks the navigation started below as the bridge's own, which must pass without another fetch.
  ps_.navCount.store(0);
  if (ps_.page == "/conf.cfg" || ps_.page == "/report.txt") {
    const bool config = ps_.page == "/conf.cfg";
    // Navigations are refused while the copy is being saved. Afterwards the page is set to the one
    // the user is still looking at, and the count returns to 1 because no navigation of the bridge
    // follows.
    ps_.navState.store(kNavRefuseAll);
    SaveAsCopy(config ? SaveAsKind::Config : SaveAsKind::Report);
    ps_.page = config ? "/action.htm" : "/report.htm";
    ps_.localPath = LocalFileOf(ps_.page);
    ps_.navState.store(kNavFree);
    ps_.navCount.store(1);
    return kRefuse;
  }
  // Read only now, since FetchPage may have switched ps_.localPath to the restart page.
  const std::string localPath = ps_.localPath;
  win_.NavigateBrowser(localPath, &event);
  return kRefuse;
}

// ---- exchanges ----------------------------------------------------------------------------

bool CPageBridge::FetchPage(const std::string& page, const std::string& localFile, bool force) {
  // Covers the exchange from building the request to saving the answer, because the answer buffer
  // is shared and another exchange would overwrite it.
  std::unique_lock<std::recursive_mutex> lock(ps_.exchangeLock);
  std::error_code ec;
  // A kept page that already has a file is answered without contacting the printer.
  if (!force && fs::exists(localFile, ec) && !IsDynamicPage(page)) return true;

  if (!ps_.BuildRequest(page, kRequestGet, nullptr, 0)) return false;
  if (!ps_.Transact()) {
    // Released first, so the failure is reported outside this exchange.
    lock.unlock();
    ps_.ReportCommFailure();
    return false;
  }
  // Tested before SavePage, so a copy saved earlier is not replaced by the "not found" text.
  if (IsMissingPageAnswer(ps_.answer.data(), std::min<size_t>(ps_.answerLength, kAnswerCapacity))) {
    lock.unlock();
    ps_.SetStatus(page + MessageText(MsgPageMissing), false);
    return false;
  }
  const bool saved = SavePage(localFile, page);

  const std::string& previous = ps_.previousPage;
  // The reset page starts the restart wait only when reached from one of these three pages; from
  // elsewhere it is loaded like any other.
  if (page == "/reset.htm" &&
      (previous == "/restart.htm" || previous == "/action.htm" || previous == "/reset.htm")) {
    lock.unlock();
    ps_.SetStatus(MessageText(MsgResetPending), false);
    ps_.navState.store(kNavRefuseAll);
    if (ps_.previousPage == "/reset.htm") {
      // The browser's next navigation (to the local restart page) still passes.
      ps_.navState.store(kNavPassOnce);
      ps_.page = "/restart.htm";
      ps_.localPath = LocalFileOf(ps_.page);
    }
    // With no previous page the worker reconnects without fetching one, so it does not request the
    // reset page again.
    ps_.previousPage.clear();
    StartRestartWait();
    return true;
  }
  lock.unlock();
  if (page != "/tgnet.htm") ps_.SetStatus(page + MessageText(MsgLoaded), false);
  return saved;
}

// Rewrites the answer buffer itself, then writes it to the file and the memory copy, so both hold
// the same bytes. Returns false when the file could not be written.
bool CPageBridge::SavePage(const std::string& localFile, const std::string& page) {
  const size_t length = std::min<size_t>(ps_.answerLength, kAnswerCapacity);
  RewriteAnswer(ps_.answer.data(), length, page);
  const char* bytes = reinterpret_cast<const char*>(ps_.answer.data());
  const fs::path target(localFile);
  std::error_code ec;
  {
    // Readers wait while a page is written, so the browser never gets half a page.
    std::unique_lock<std::shared_mutex> files(filesMu_);
    if (IsDynamicPage(page)) {
      // Fetched again at every visit: written over in place, then cut to its length. Not
      // emptied first: on ext4 a file emptied and written again is flushed to the disk at
      // its close, which costs milliseconds. A copy cut short (a full disk, an ended
      // process) is replaced at the next visit, and is deleted now when the write fails.
      bool ok = false;
      {
        // Opening for both reading and writing keeps the old content but fails if the file does
        // not exist; the second open then creates it.
        std::fstream out(target, std::ios::binary | std::ios::in | std::ios::out);
        if (!out.is_open()) out.open(target, std::ios::binary | std::ios::out | std::ios::trunc);
        if (out) out.write(bytes, static_cast<std::streamsize>(length));
        if (out) out.close();
        ok = !out.fail();
      }
      // Needed when the new page is shorter: writing 700 bytes over a file of 900 leaves 200 old
      // bytes at the end, which are cut here.
      if (ok && fs::file_size(target, ec) != length) fs::resize_file(target, length, ec);
      if (!ok || ec) {
        fs::remove(target, ec);
        // Cleared directly, because ForgetSaved would lock filesMu_ again while it is held here.
        if (lastSavedFile_ == localFile) lastSavedFile_.clear();
        return false;
      }
    } else {
      // Kept for later visits: written beside the target and renamed over it, so that an
      // interrupted save never leaves a cut copy that would be served from then on.
      fs::path temp = target.parent_path();
      // The temporary file lies in the target's own folder because a rename cannot cross file
      // systems.
      temp /= ".kp-save-" + std::to_string(gSaveCounter.fetch_add(1)) + ".tmp";
      {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(bytes, static_cast<std::streamsize>(length));
        // Closed before the check, since buffered bytes are written only then and a full disk may
        // not show earlier.
        out.close();
        if (!out) {
          fs::remove(temp, ec);
          return false;
        }
      }
      fs::rename(temp, target, ec);
      if (ec) {
        fs::remove(temp, ec);
        return false;
      }
    }
    lastSavedFile_ = localFile;
    lastSavedBytes_.assign(bytes, length);
  }
  // Called after filesMu_ is released: it may reach ForgetSaved, which takes that lock and would
  // otherwise wait for itself.
  NoteOtherPage(localFile, page);
  return true;
}

bool CPageBridge::ReadLocalFile(const std::string& localFile, uintmax_t limit, std::string* bytes) {
  std::shared_lock<std::shared_mutex> files(filesMu_);
  // A remembered page larger than `limit` is not served from here; the file's own size is then
  // checked below.
  if (!lastSavedFile_.empty() && localFile == lastSavedFile_ && lastSavedBytes_.size() <= limit) {
    *bytes = lastSavedBytes_;
    return true;
  }
  std::error_code ec;
  if (!fs::is_regular_file(localFile, ec)) return false;
  const auto size = fs::file_size(localFile, ec);
  if (ec || size > limit) return false;
  std::ifstream in(localFile, std::ios::binary);
  if (!in) return false;
  bytes->resize(static_cast<size_t>(size));
  in.read(bytes->data(), static_cast<std::streamsize>(size));
  // Cut to the bytes really read, in case the file gave fewer than its size promised.
  bytes->resize(static_cast<size_t>(in.gcount()));
  return true;
}

// Takes filesMu_ itself, so it must not be called with that lock held.
void CPageBridge::ForgetSaved(const std::string& localFile) {
  std::unique_lock<std::shared_mutex> files(filesMu_);
  if (lastSavedFile_ == localFile) {
    lastSavedFile_.clear();
    lastSavedBytes_.clear();
  }
}

void CPageBridge::NoteOtherPage(const std::string& localFile, const std::string& page) {
  const fs::path target(localFile);
  const std::string name = target.filename().string();
  if (page.empty() || InPageTable(page) || !RecordableName(name)) return;

  plat::MutexLock lock(recordMu_);
  const fs::path folder = target.parent_path();
  const fs::path record = folder / kOtherPagesRecord;
  if (recordFolder_ != folder.string()) {
    // Read once per folder; from then on the tool's own copy is the record.
    recordNames_.clear();
    std::ifstream in(record, std::ios::binary);
    std::string line;
    // Reading stops once more than 256 names are held, so an oversized record cannot grow the list
    // without end. Unfit and repeated lines are skipped.
    while (std::getline(in, line) && recordNames_.size() <= 4 * kMaxOtherPages)
      if (RecordableName(line) && std::find(recordNames_.begin(), recordNames_.end(), line) == recordNames_.end())
        recordNames_.push_back(line);
    recordFolder_ = folder.string();
    // The list may differ from the file after skipped lines, so the record is written at least
    // once for each folder.
    recordOnDisk_ = false;
  }
  std::vector<std::string> names;
  names.reserve(recordNames_.size() + 1);
  for (const std::string& n : recordNames_)
    if (n != name) names.push_back(n);
  // A page saved again moves to the newest place: saving a with the list a, b, c gives b, c, a.
  names.push_back(name);
  // The oldest go first; a file already gone is simply dropped from the list.
  size_t drop = names.size() > kMaxOtherPages ? names.size() - kMaxOtherPages : 0;
  // With 65 names one is dropped, from the front. The page just saved is last and is therefore
  // never the one deleted.
  for (size_t i = 0; i < drop; ++i) {
    std::error_code ec;
    ForgetSaved((folder / names[i]).string());
    fs::remove(folder / names[i], ec);
  }
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(drop));
  // A page saved again that is already the newest changes nothing.
  if (recordOnDisk_ && names == recordNames_) return;
  recordNames_ = names;
  // Stays false if writing fails below, so the next noted page writes the record even when the
  // list is unchanged.
  recordOnDisk_ = false;

  const fs::path temp = folder / (std::string(kOtherPagesRecord) + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    for (const std::string& n : names) out << n << '\n';
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(temp, record, ec);
  if (ec)
    fs::remove(temp, ec);
  else
    recordOnDisk_ = true;
}

bool CPageBridge::PostPage(const std::string& page, const std::string& localFile,
                           const uint8_t* body, size_t bodyLength) {
  if (!ps_.BuildRequest(page, kRequestPost, body, bodyLength)) return false;
  if (!ps_.Transact()) {
    ps_.ReportCommFailure();
    return false;
  }
  if (IsMissingPageAnswer(ps_.answer.data(), std::min<size_t>(ps_.answerLength, kAnswerCapacity))) {
    ps_.SetStatus(page + MessageText(MsgPageMissing), false);
    return false;
  }
  // Must come before any further fetch, because RefreshCache and the fetch of the previous page
  // reuse the answer buffer.
  const bool saved = SavePage(localFile, page);
  if (page == "/prscfgs.htm") RefreshCache();

  tool::CIface* port = ps_.port.load();
  if (port != nullptr && port->markerSeen != 0) {
    ps_.SetStatus(MessageText(MsgResetPending), false);
    ps_.navState.store(kNavRefuseAll);
    if (page == "/prsser.htm" && port->kind == tool::kKindSerial) {
      // The printer's serial line changes: the tool cannot follow it, so it lets go.
      ps_.SetStatus(MessageText(MsgSerialChanged), false);
      // This path blocks the calling thread for two seconds and starts no restart worker.
      port->Close();
      plat::Sleep(kSerialChangeWaitMs);
      win_.DisconnectAction();
      return true;
    }
    // The cache is refreshed before the worker starts, since the worker begins by taking the port
    // out of panel mode.
    if (page == "/prssvcfg.htm" || page == "/prsldcfg.htm") RefreshCache();
    StartRestartWait();
    return true;
  }

  // The page that held the form shows the new values when it is visited again. Without a
  // previous page there is nothing to fetch (an empty name is no request).
  if (!ps_.previousPage.empty()) {
    // Copies are passed because FetchPage takes references and may clear ps_.previousPage while
    // still working.
    const std::string previous = ps_.previousPage, previousLocal = ps_.previousLocalPath;
    FetchPage(previous, previousLocal, true);
  }
  ps_.SetStatus(page + MessageText(MsgLoaded), false);
  return saved;
}

// Leaves the first two pages in place, fetching them if missing, and deletes the files of the
// other table pages so that their next visit asks the printer again.
void CPageBridge::RefreshCache() {
  for (int i = 0; i < kKeptPages; ++i) FetchPage(PageTable[i], LocalFileOf(PageTable[i]), false);
  for (int i = kKeptPages; i < kPageTableSize; ++i) {
    std::error_code ec;
    // Without this, ReadLocalFile would go on serving the deleted page from memory.
    ForgetSaved(LocalFileOf(PageTable[i]));
    fs::remove(LocalFileOf(PageTable[i]), ec);
  }
}

// Borrows the answer buffer and SavePage to store the tool's own page, so it overwrites the last
// answer of the printer.
void CPageBridge::WriteWelcomePage() {
  int width = 0, height = 0;
  win_.BrowserClientSize(&width, &height);
  LayoutWelcomePage(&welcome_, width, height);

  const size_t n = std::min<size_t>(welcome_.size(), kAnswerCapacity);
  std::memcpy(ps_.answer.data(), welcome_.data(), n);
  ps_.answerLength = static_cast<uint32_t>(n);
  ps_.page = std::string("/") + kWelcomePageFile;
  ps_.localPath = LocalFileOf(ps_.page);
  const std::string localPath = ps_.localPath, page = ps_.page;
  SavePage(localPath, page);
  // The empty name keeps the welcome page from becoming the previous page, which would later be
  // requested from the printer.
  ps_.page.clear();
  ps_.localPath.clear();
}

// ---- restart wait -------------------------------------------------------------------------

void CPageBridge::StartRestartWait() {
  // Cleared before the start, or a stop left from an earlier wait would end the new countdown
  // after one second.
  ps_.stopRestartWait.store(0);
  ps_.restartThread.Start([this] { RestartWaitWorker(); });
}

void CPageBridge::RestartWaitWorker() {
  tool::CIface* port = ps_.port.load();
  if (port != nullptr) port->LeavePanelMode(0);

  // Read once, so each number is added to the same text: " 17", then " 16", not one after the
  // other.
  const std::string base = ps_.owner != nullptr ? ps_.owner->StatusText() : std::string();
  for (int n = kRestartCountdown; n >= 1; --n) {
    plat::Sleep(1000);
    char number[16];
    std::snprintf(number, sizeof number, kCountdownFormat, n);
    ps_.SetStatus(base + number, false);
    // A stop request is noticed within about a second, and the reconnect is then skipped.
    if (ps_.stopRestartWait.load() != 0) break;
  }

  if (ps_.stopRestartWait.load() == 0) {
    bool back = false;
    // With no port the loop does not run at all, and the wait ends as a failed connection.
    for (int attempt = 0; attempt < kReconnectAttempts && port != nullptr; ++attempt) {
      if (port->EnterPanelMode()) {
        ps_.SetStatus(MessageText(MsgConnected), false);
        std::string previous, previousLocal;
        {
          // Held only while copying the names, so the window is not blocked during the fetch that
          // follows.
          std::lock_guard<std::recursive_mutex> window(win_.WindowLock());
          previous = ps_.previousPage;
          previousLocal = ps_.previousLocalPath;
        }
        if (!previous.empty()) FetchPage(previous, previousLocal, true);
        back = true;
        break;
      }
      // Each failed attempt closes the port and waits a second, so the next one starts from a
      // closed port.
      port->Close();
      plat::Sleep(1000);
    }
    if (!back) {
      if (port != nullptr) port->Shutdown();
      ps_.SetStatus(MessageText(MsgConnectFailed), false);
      win_.EnableConnectButton();
    }
  }

  // The last steps as one on the window's thread: nothing navigates in between.
  std::lock_guard<std::recursive_mutex> window(win_.WindowLock());
  ps_.navState.store(kNavFree);
  ps_.navCount.store(1);
  ps_.restartThread.Invalidate();
  // The flag is read again because the reconnect attempts do not look at it; a stop asked for
  // during them takes effect here.
  if (ps_.stopRestartWait.load() != 0) win_.DisconnectAction();
}

}  // namespace configtool
