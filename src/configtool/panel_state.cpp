/*
 * Builds HTTP requests into frames, exchanges them with the printer over the selected port, and
 * runs the panel's worker threads. BuildRequest must come before Transact: it fills `request` and
 * sets requestLength, and a length of 0 makes Transact fail without writing. WorkerSlot keeps its
 * valid flag apart from the thread itself, so a job can count as over while its thread is still
 * ending.
 */
#include "configtool/panel_state.h"

#include <cstdio>
#include <cstring>

#include "configtool/messages.h"

namespace configtool {

size_t PostBodyLength(const std::vector<uint8_t>& data) {
  if (data.empty()) return 0;
  const void* zero = std::memchr(data.data(), 0, data.size());
  return zero == nullptr ? data.size()
                         : static_cast<size_t>(static_cast<const uint8_t*>(zero) - data.data());
}

// ---- WorkerSlot ---------------------------------------------------------------------------

WorkerSlot::~WorkerSlot() { Join(); }

void WorkerSlot::Start(std::function<void()> fn) {
  plat::MutexLock lock(mu_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // the worker starts its successor: it ends by itself
    else
      thread_.join();
  }
  // Set before the thread exists: set afterwards, it could overwrite the Invalidate of a worker
  // that finishes quickly.
  valid_.store(true);
  thread_ = std::thread(std::move(fn));
}

void WorkerSlot::Join() {
  std::thread t;
  {
    plat::MutexLock lock(mu_);
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    // The thread is moved out under the lock and joined without it, so a Start made meanwhile is
    // not held up. A second Join then finds no thread and returns without waiting.
    t = std::move(thread_);
  }
  t.join();
}

// ---- CPanelState --------------------------------------------------------------------------

namespace {

// Appends to the frame being built; remembers when the text no longer fits.
class FrameWriter {
 public:
  FrameWriter(uint8_t* frame, size_t capacity) : frame_(frame), capacity_(capacity) {}
  void Put(const void* data, size_t n) {
    if (n == 0) return;
    // pos_ never exceeds capacity_, so the subtraction cannot wrap as pos_ + n could. After one
    // overflow later pieces are refused too, even short ones, so the text never has a gap.
    if (overflow_ || n > capacity_ - pos_) {
      overflow_ = true;
      return;
    }
    std::memcpy(frame_ + pos_, data, n);
    pos_ += n;
  }
  void Put(std::string_view s) { Put(s.data(), s.size()); }
  size_t pos() const { return pos_; }
  bool overflow() const { return overflow_; }

 private:
  uint8_t* frame_;
  size_t capacity_;
  size_t pos_ = 0;
  bool overflow_ = false;
};

}  // namespace

bool CPanelState::BuildRequest(std::string_view path, int kind, const uint8_t* body,
                               size_t bodyLength) {
  // Zero until the frame is complete, so each early return below leaves it unusable.
  requestLength = 0;
  if (kind != kRequestGet && kind != kRequestPost) return false;
  if (kind == kRequestPost && bodyLength > 0 && body == nullptr) return false;

  static constexpr auto kHead = tool::PanelCommand(tool::kFnRequest);
  std::memcpy(request.data(), kHead.data(), kHead.size());

  // The text goes between the 12-byte head and the 2-byte tail.
  FrameWriter w(request.data() + kRequestHeadSize, kMaxRequestText);
  w.Put(kind == kRequestGet ? "GET " : "POST ");
  w.Put(path);
  w.Put(" HTTP/1.1\r\n");
  w.Put(kAcceptLine);
  w.Put(kAcceptLanguageLine);
  w.Put(kUserAgentLine);
  if (kind == kRequestGet) {
    w.Put(kAcceptEncodingLine);
    w.Put(kHostLine);
    w.Put(kConnectionLine);
    w.Put("\r\n");
  } else {
    w.Put(kContentTypeLine);
    w.Put(kAcceptEncodingLine);
    w.Put(kHostLine);
    char lengthLine[48];
    std::snprintf(lengthLine, sizeof lengthLine, "Content-Length: %zu\r\n", bodyLength);
    w.Put(lengthLine);
    w.Put(kConnectionLine);
    w.Put(kCacheControlLine);
    w.Put("\r\n");
    if (bodyLength > 0) w.Put(body, bodyLength);
  }
  // A text that does not fit leaves the frame unusable: the exchange then fails.
  if (w.overflow()) return true;

  const size_t textLength = w.pos();
  // High byte first: a text of 300 bytes gives 01 2C, the tail goes to 312 and 313, and
  // requestLength becomes 314.
  request[10] = static_cast<uint8_t>((textLength >> 8) & 0xFF);
  request[11] = static_cast<uint8_t>(textLength & 0xFF);
  request[kRequestHeadSize + textLength] = 0x1B;
  request[kRequestHeadSize + textLength + 1] = 0x5C;
  requestLength = static_cast<int32_t>(textLength + kRequestHeadSize + kRequestTailSize);
  return true;
}

bool CPanelState::Transact() {
  tool::CIface* p = port.load();
  if (p == nullptr || requestLength <= 0) return false;
  if (!p->Write(request.data(), requestLength)) return false;
  answerLength = kAnswerCapacity;
  // Passes the capacity in and brings the payload length back.
  int length = static_cast<int>(answerLength);
  const bool ok = p->ReadBlock(answer.data(), &length);
  answerLength = ok ? static_cast<uint32_t>(length) : 0;
  return ok;
}

// The port is closed but its pointer stays set; ResetPanelState is what clears it.
void CPanelState::ReportCommFailure() {
  SetStatus(MessageText(MsgCommError), true);
  navState.store(kNavRefuseAll);
  if (tool::CIface* p = port.load()) p->Close();
}

void CPanelState::ResetPanelState() {
  page.clear();
  localPath.clear();
  postData.reset();
  navState.store(kNavFree);
  navCount.store(0);
  firstNavigationSeen.store(0);
  framesetPhase.store(1);
  // Only the flags are cleared: a worker thread still running is neither stopped nor waited for
  // here.
  restartThread.Invalidate();
  downloadThread.Invalidate();
  port.store(nullptr);
}

void CPanelState::SetStatus(const std::string& text, bool alert) {
  if (owner != nullptr) owner->SetStatus(text, alert);
}

}  // namespace configtool
