// The tool's one panel state: the selected port, the request frame being built, the last
// answer, and the state shared by the page bridge, the connection workflow and the two
// workers (restart wait, file download).
//
// Wire protocol of one exchange: one request frame
//
//   1D 1A 1B 1C 1D 'M' 'O' 'D' 'E' 7A  L-high L-low  <HTTP text, L bytes>  1B 5C
//
// written with one port Write, answered by one block (transport/tool/block.h) whose
// payload is the page itself.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "configtool/sys_info.h"
#include "configtool/tool_view.h"
#include "platform/mutex.h"
#include "transport/tool/iface.h"

namespace configtool {

enum RequestKind : int { kRequestGet = 1, kRequestPost = 2 };
enum DownloadKind : uint8_t { kDownloadFirmware = 1, kDownloadConfig = 2 };

inline constexpr size_t kRequestCapacity = 2048;
inline constexpr size_t kRequestHeadSize = 12;  // signature, function byte, length
inline constexpr size_t kRequestTailSize = 2;   // ESC '\'
inline constexpr size_t kMaxRequestText = kRequestCapacity - kRequestHeadSize - kRequestTailSize;
inline constexpr uint32_t kAnswerCapacity = 20000;

// Navigation states of the page bridge.
enum NavState : int32_t { kNavFree = 0, kNavRefuseAll = 1, kNavPassOnce = 2 };

// The fixed header lines of the two requests (without the variable ones).
inline constexpr const char* kAcceptLine =
    "Accept: image/gif, image/jpeg, image/pjpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/msword, application/vnd.ms-excel, application/vnd.ms-powerpoint, */*\r\n";
inline constexpr const char* kAcceptLanguageLine = "Accept-Language: zh-cn\r\n";
inline constexpr const char* kUserAgentLine =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1; Trident/4.0; .NET CLR "
    "2.0.50727)\r\n";
inline constexpr const char* kAcceptEncodingLine = "Accept-Encoding: gzip, deflate\r\n";
inline constexpr const char* kContentTypeLine = "Content-Type: application/x-www-form-urlencoded\r\n";
inline constexpr const char* kHostLine = "Host: 127.0.0.1\r\n";
inline constexpr const char* kConnectionLine = "Connection: Keep-Alive\r\n";
inline constexpr const char* kCacheControlLine = "Cache-Control: no-cache\r\n";

// Length of posted form data: the bytes before its first zero byte.
size_t PostBodyLength(const std::vector<uint8_t>& data);

// A worker thread slot. "Valid" means the worker's job runs; the worker clears it itself
// (Invalidate) before its last steps, so validity is a flag and not the thread's life.
// The thread is joined by the next Start, by Join, or when the slot is destroyed.
class WorkerSlot {
 public:
  WorkerSlot() = default;
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;
  ~WorkerSlot();

  // Marks the slot valid and runs `fn` on a new thread (an earlier thread is joined first,
  // or let go when Start is called from that thread itself).
  void Start(std::function<void()> fn);
  bool Valid() const { return valid_.load(); }
  void Invalidate() { valid_.store(false); }
  // Waits for the thread to end (no-op from the worker itself or without a thread).
  void Join();

 private:
  std::atomic<bool> valid_{false};
  plat::Mutex mu_;
  std::thread thread_ KP_GUARDED_BY(mu_);
};

class CPanelState {
 public:
  CPanelState() = default;
  CPanelState(const CPanelState&) = delete;
  CPanelState& operator=(const CPanelState&) = delete;

  // Builds the request frame for `path` ("/toc.htm") in `request`: GET (kind 1; no body)
  // or POST (kind 2; `body`, `bodyLength` bytes sent unchanged). False, with the frame
  // left unusable, for any other kind. A text longer than kMaxRequestText does not fit:
  // the result is true but the frame is marked unusable, so the following Transact fails
  // without writing and the caller reports it like any failed exchange.
  bool BuildRequest(std::string_view path, int kind, const uint8_t* body, size_t bodyLength);
  // Writes the frame with the port's Write and reads the answer block into `answer`
  // (capacity kAnswerCapacity). True when both succeeded: `answerLength` is the payload
  // length and the port's `markerSeen` tells whether a restart follows.
  bool Transact();
  // A failed exchange: the communication-error text in the alert colour, every navigation
  // refused from now on, the port closed. The state stays so until a new connection.
  void ReportCommFailure();
  // Back to "not connected": page and local path empty, no post data, navigation free,
  // frame phase from the start, no workers, no port. The previous page, the download
  // fields and the stop flags keep their values.
  void ResetPanelState();

  // Shorthand for the status line (no-op without an owner).
  void SetStatus(const std::string& text, bool alert);

  IToolView* owner = nullptr;
  CSysInfo* settings = nullptr;
  std::atomic<tool::CIface*> port{nullptr};  // the selected port while connected

  std::array<uint8_t, kRequestCapacity> request{};
  int32_t requestLength = 0;  // L + 14; 0 while the frame is unusable

  std::optional<std::vector<uint8_t>> postData;  // form data of the navigation being handled

  std::array<uint8_t, kAnswerCapacity> answer{};
  uint32_t answerLength = 0;

  std::string page;               // "/printer.htm"
  std::string previousPage;       // last ordinary page
  std::string localPath;          // local file of `page`
  std::string previousLocalPath;  // local file of `previousPage`

  WorkerSlot restartThread;
  WorkerSlot downloadThread;
  uint8_t downloadKind = 0;  // DownloadKind
  std::string downloadFile;
  std::atomic<uint8_t> stopRestartWait{0};
  std::atomic<uint8_t> stopDownload{0};

  std::atomic<int32_t> navState{kNavFree};
  std::atomic<uint8_t> firstNavigationSeen{0};
  std::atomic<uint8_t> framesetPhase{1};
  std::atomic<uint8_t> navCount{0};

  // Serialises the GET exchanges (held from before the exchange until the answer is saved).
  std::recursive_mutex exchangeLock;
};

}  // namespace configtool
