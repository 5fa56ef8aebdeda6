/*
 * Carries a firmware download from the window to the port and reports how it ended. The window's
 * thread checks the path, asks the user and claims the port; a worker then reads the file and
 * sends it while timer ticks poll the engine's percentage and DownloadResult. The engine passes to
 * the worker when it starts and returns once EndWorker has joined it, so that join must come
 * before the next Prepare.
 */
#include "lptdownload/download_page.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

namespace lpt {

namespace {

constexpr const char* kAskChoose = "请选择打印机版本文件！";
constexpr const char* kConfirmCaption = "确认框";
constexpr const char* kConfirmText = "确定要进行版本升级？确保打印机与主机的缆线已接好，并且打印机已进入下载模式！";
constexpr const char* kPortInvalid = "当前端口无效！";
constexpr const char* kNotReady = "打印机与主机的缆线没连接好，或者打印机没有进入下载模式！";

// Closes the file however the worker leaves.
struct FileCloser {
  // unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

ResultMessage ResultMessageFor(int result) {
  switch (result) {
    case kResultSuccess: return {"打印机版本更新成功！", "OK", MsgIcon::None};
    case kResultOpenFailed: return {"打开版本文件失败！", "ERROR", MsgIcon::Error};
    case kResultReadFailed: return {"读取版本文件失败！", "ERROR", MsgIcon::Error};
    case kResultTransferFailed: return {"更新版本过程中有错误发生！", "ERROR", MsgIcon::Error};
    // kResultNoMemory has no text of its own and lands here, as does any unknown value.
    default: return {"其他错误发生！", "ERROR", MsgIcon::Error};
  }
}

std::vector<FileFilter> ParseFileFilter(const std::string& filter) {
  std::vector<FileFilter> out;
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t bar; (bar = filter.find('|', start)) != std::string::npos; start = bar + 1) {
    parts.push_back(filter.substr(start, bar - start));
  }
  // A last part without a closing bar still counts. After a closing bar start equals the size and
  // nothing is added, so "A|*.a||" splits into "A", "*.a" and one empty part.
  if (start < filter.size()) parts.push_back(filter.substr(start));
  // Pairs of label and patterns up to the first empty label (the "||" end).
  for (size_t i = 0; i + 1 < parts.size() && !parts[i].empty(); i += 2) {
    out.push_back({parts[i], parts[i + 1]});
  }
  return out;
}

std::string PortProblemText(const plat::PortIoProblem& p) {
  const std::string dev = p.device.empty() ? std::string("并口") : p.device;
  switch (p.err) {
    case plat::Err::Ok: return {};
    case plat::Err::FileNotFound:
      return "没有找到并口设备 " + dev + "：请确认本机有并口，并已加载 ppdev 驱动。";
    case plat::Err::Busy:
      return "并口设备 " + dev + " 正被其他程序使用：请先关闭占用它的程序（例如打印服务），再试一次。";
    case plat::Err::AccessDenied:
      if (!p.group.empty()) {
        return "没有使用 " + dev + " 的权限：请把您的用户加入“" + p.group + "”组，重新登录后再试。";
      }
      return "没有使用 " + dev + " 的权限：请让管理员为您开放该设备。";
    default:
      return "并口设备 " + dev + " 无法使用（" + plat::ErrName(p.err) + "）。";
  }
}

CDownloadPage::CDownloadPage(IDownloadView& view, CLptDownload& engine, std::string appName)
    : view_(view), engine_(engine), appName_(std::move(appName)) {}

CDownloadPage::~CDownloadPage() { EndWorker(); }

void CDownloadPage::TakeControls() { imagePath = view_.ImagePathText(); }

void CDownloadPage::PushData() { view_.SetImagePathText(imagePath); }

void CDownloadPage::ChooseImage() {
  if (auto path = view_.ChooseOpenFile(kImageInitialName, kImageFilter)) {
    imagePath = *path;
    view_.SetProgressPos(0);
  }
  PushData();
}

std::string CDownloadPage::PortProblemText() const { return lpt::PortProblemText(engine_.LastProblem()); }

void CDownloadPage::StartDownload() {
  if (downloading.load()) return;  // the window keeps "下一步" disabled meanwhile
  TakeControls();
  if (imagePath.empty()) {
    view_.Message(kAskChoose, appName_, MsgIcon::None);
    return;
  }
  if (!view_.AskYesNo(kConfirmText, kConfirmCaption)) return;
  // A worker given up by the stall rule has ended by now (EndWorker); make sure.
  EndWorker();
  if (!engine_.Prepare()) {
    std::string why = PortProblemText();
    view_.Message(why.empty() ? std::string(kPortInvalid) : std::string(kPortInvalid) + "\n" + why, appName_,
                  MsgIcon::None);
    return;
  }
  if (!engine_.ProbeReady()) {
    view_.Message(kNotReady, appName_, MsgIcon::None);
    // Prepare has claimed the port, so this early way out has to give it back.
    engine_.Release();
    return;
  }
  view_.SetProgressRange(0, 100);
  view_.SetProgressPos(0);
  view_.SetProgressPrefix(kProgressPrefix);
  maxProgress = 0;
  stallTicks = 0;
  downloading.store(true);
  view_.EnableStartAndCancel(false);
  DownloadResult.store(kResultRunning);
  engine_.progress.store(0);
  // EndWorker sets the abandon flag even after a success; left set, it would make SendByte fail at
  // the first status read that is not ready.
  engine_.ResumeSending();
  view_.StartTimer(kTickMs);
  worker_ = std::thread(&CDownloadPage::DownloadWorker, this, imagePath);
}

void CDownloadPage::DownloadWorker(CDownloadPage* window, std::string path) {
  CLptDownload& engine = window->engine_;
  int result = kResultOpenFailed;
  // Only a regular file is an image: a device (/dev/zero), a folder or a pipe typed into
  // the box counts as a file that cannot be opened.
  std::error_code ec;
  std::unique_ptr<std::FILE, FileCloser> f;
  if (!path.empty() && std::filesystem::is_regular_file(path, ec)) f.reset(std::fopen(path.c_str(), "rb"));
  if (f) {
    // Stays the answer when the image reaches kMaxImageBytes or the allocation fails.
    result = kResultNoMemory;
    long length = -1;
    if (std::fseek(f.get(), 0, SEEK_END) == 0) length = std::ftell(f.get());
    std::rewind(f.get());
    if (length < 0) {
      result = kResultReadFailed;
    } else if (static_cast<uint64_t>(length) < kMaxImageBytes) {
      std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[static_cast<size_t>(length) + 1]);
      if (image) {
        // The whole image is in memory before the first byte goes out, so a read error cannot
        // leave the printer with part of it.
        size_t n = std::fread(image.get(), 1, static_cast<size_t>(length), f.get());
        if (n < static_cast<size_t>(length)) {
          result = kResultReadFailed;
        } else {
          f.reset();  // the file is not held open while the printer takes it
          result = engine.SendImage(image.get(), n) ? kResultSuccess : kResultTransferFailed;
        }
      }
    }
  }
  engine.Release();
  window->DownloadResult.store(result);
}

void CDownloadPage::EndWorker() {
  if (!worker_.joinable()) return;
  // A worker waiting in SendByte sees the flag after at most one kLongPauseMs pause, so the join
  // does not hang on a printer that stays busy.
  engine_.Abandon();
  worker_.join();
}

void CDownloadPage::DownloadTick() {
  uint8_t p = engine_.GetProgress();
  if (p > maxProgress) {
    maxProgress = p;
    stallTicks = 0;
  } else if (++stallTicks > kStallTicks) {
    // Growth means a higher whole percentage. After 200 ticks without it the 201st, about 20
    // seconds on, gives up; the exchange replaces only kResultRunning, so a result the worker has
    // just stored wins.
    int running = kResultRunning;
    DownloadResult.compare_exchange_strong(running, kResultTransferFailed);
  }
  view_.SetProgressPos(maxProgress);
  PushData();
  // This copy decides the message: a worker given up by the stall rule still stores its own result
  // on the way out, during EndWorker.
  int result = DownloadResult.load();
  if (result == kResultRunning) return;
  view_.StopTimer();
  // The worker stops waiting for the printer and gives the port back before anything
  // else can start.
  EndWorker();
  downloading.store(false);
  maxProgress = 0;
  view_.SetProgressPos(0);
  view_.EnableStartAndCancel(true);
  ResultMessage m = ResultMessageFor(result);
  view_.Message(m.text, m.caption, m.icon);
  DownloadResult.store(kResultRunning);
  PushData();
}

}  // namespace lpt
