// The firmware download of a window: the image file box, the browse button, "下一步",
// the percentage bar, the 100 ms watch with its stall rule, the worker thread and the
// result messages. The updater's window and the installer's firmware page both own one
// and differ only in their other controls; the window is reached through IDownloadView,
// so the same logic runs under Qt and in the tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lptdownload/lpt_download.h"

namespace lpt {

// DownloadResult values.
inline constexpr int kResultRunning = 0;
inline constexpr int kResultSuccess = 1;
inline constexpr int kResultOpenFailed = -1;
inline constexpr int kResultReadFailed = -2;
inline constexpr int kResultTransferFailed = -3;
inline constexpr int kResultNoMemory = -4;

inline constexpr uint32_t kTickMs = 100;
inline constexpr uint32_t kStallTicks = 200;  // ticks without growth before the download is given up
// Images from this size on are refused before anything is read (k × 100 would no longer
// fit 32 bits, and no firmware comes near it): a file larger than memory allows is never
// loaded.
inline constexpr uint64_t kMaxImageBytes = 42949673;

inline constexpr const char* kImageFilter =
    "Edition Files (*.mot)|*.mot|Data Files (*.data)|*.data|All Files (*.*)|*.*||";
inline constexpr const char* kImageInitialName = "*.mot";
inline constexpr const char* kProgressPrefix = "当前进度：";

enum class MsgIcon : uint8_t { None, Error, Warning, Information };

struct ResultMessage {
  const char* text;
  const char* caption;
  MsgIcon icon;
};
ResultMessage ResultMessageFor(int result);

// A file filter as the open-file dialog takes it ("label|patterns|label|patterns||"),
// split into its entries.
struct FileFilter {
  std::string label;     // "Edition Files (*.mot)"
  std::string patterns;  // "*.mot" (several separated by ';')
};
std::vector<FileFilter> ParseFileFilter(const std::string& filter);

// What the download logic needs of its window. All calls come on the window's thread.
class IDownloadView {
 public:
  virtual ~IDownloadView() = default;
  // The image path edit box.
  virtual std::string ImagePathText() = 0;
  virtual void SetImagePathText(const std::string& text) = 0;
  // The percentage bar.
  virtual void SetProgressRange(int lower, int upper) = 0;
  virtual void SetProgressPos(int pos) = 0;
  virtual void SetProgressPrefix(const std::string& prefix) = 0;
  // "下一步" and the cancel (reset) button.
  virtual void EnableStartAndCancel(bool enable) = 0;
  // The window's download timer: DownloadTick every `ms` until StopTimer.
  virtual void StartTimer(uint32_t ms) = 0;
  virtual void StopTimer() = 0;
  // Message boxes owned by the window (modal).
  virtual void Message(const std::string& text, const std::string& caption, MsgIcon icon) = 0;
  virtual bool AskYesNo(const std::string& text, const std::string& caption) = 0;
  // Open-file dialog; the chosen full path, or nothing when the user cancels.
  virtual std::optional<std::string> ChooseOpenFile(const std::string& initialName,
                                                    const std::string& filter) = 0;
};

class CDownloadPage {
 public:
  // `appName`: caption of the program's own message boxes.
  CDownloadPage(IDownloadView& view, CLptDownload& engine, std::string appName);
  // Gives up a worker that still runs and waits for it to end (port released).
  ~CDownloadPage();
  CDownloadPage(const CDownloadPage&) = delete;
  CDownloadPage& operator=(const CDownloadPage&) = delete;

  void ChooseImage();
  void StartDownload();
  void DownloadTick();
  // The worker's body: sends the file at `path` and sets DownloadResult as its last act.
  static void DownloadWorker(CDownloadPage* window, std::string path);

  // Controls -> data, data -> controls (the image path box).
  void TakeControls();
  void PushData();

  bool Downloading() const { return downloading.load(); }
  bool WorkerRunning() const { return worker_.joinable(); }

  // The window's fields of a download.
  std::string imagePath;
  std::atomic<bool> downloading{false};
  std::atomic<int> DownloadResult{kResultRunning};
  uint8_t maxProgress = 0;
  uint32_t stallTicks = 0;

 private:
  // Asks a worker that still runs to stop waiting and waits until it has ended.
  void EndWorker();
  // Why Prepare failed, for the line under "当前端口无效！".
  std::string PortProblemText() const;

  IDownloadView& view_;
  CLptDownload& engine_;
  std::string appName_;
  std::thread worker_;
};

// A second line for "当前端口无效！": what is wrong with the port and what to do.
std::string PortProblemText(const plat::PortIoProblem& problem);

}  // namespace lpt
