// The control component's printer ports: one base class (CBPort) and one class per cable
// (CUSBPort, CUartPort, CECP). A port offers one byte stream in two ways of working:
//
//  - direct (DirectIo): Read and Write are one device transfer each, waited for by the
//    caller and bounded by the port's read or write time-out;
//  - buffered: a reader and a writer worker move bytes between the device and a receive
//    ring and a transmit ring; Read and Write only copy to and from the rings and never
//    wait. The caller steers the workers with hold and release and a receive budget, so
//    that a reply is fetched exactly and nothing is read ahead.
//
// Results are `bool` (true = success); nothing throws. The ports talk to the system only
// through plat::world(). Paths are UTF-16, as the component keeps them.
//
// Threads: a port is used by one caller thread at a time (the component's thread or its
// download worker), plus the port's own two workers in buffered mode. Status, options,
// ring counts, the receive budget and the hold and stop flags are atomics.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/mutex.h"
#include "platform/spooler.h"

namespace kp {

// ---- kinds, options, status -----------------------------------------------------------

using PortKind = uint8_t;
inline constexpr PortKind kPortSerial = 1;    // CUartPort
inline constexpr PortKind kPortParallel = 2;  // CECP
inline constexpr PortKind kPortUsb = 3;       // CUSBPort

// Bits of CBPort::options().
enum PortOption : uint32_t {
  DrainBeforeHold = 0x01,  // a held writer keeps sending until the transmit ring is empty
  SerializeIo = 0x02,      // the workers issue each transfer under the module-wide port lock
  DirectIo = 0x04,         // no workers; Read and Write are direct transfers
  ReplyExpected = 0x08,    // the writer releases the reader when the transmit ring empties,
                           // and the reader holds itself again when its budget runs out
};

// Bits of the 16-bit status word (CBPort::status()).
enum PortStatus : uint16_t {
  TxDone = 0x02,      // a writer step left the transmit ring empty (cleared by Open)
  RxData = 0x04,      // the receive ring holds bytes (or is nearly full)
  TxIdle = 0x08,      // the writer found the transmit ring empty
  ReaderHeld = 0x10,  // the reader is paused (or there is no reader)
  WriterHeld = 0x20,  // the writer is paused and has flushed the device (or there is none)
  IoError = 0x40,     // a transfer failed, or a direct transfer timed out
};

// The message id a status notification stands for (kind in wParam, status in lParam).
inline constexpr uint32_t WM_PORT_STATUS = 0x0500;

// Receives status notifications in place of a window message. Called from the worker
// threads; must not block. Returns true when the notification was taken ("posted").
class PortStatusSink {
 public:
  virtual ~PortStatusSink() = default;
  virtual bool PostPortStatus(PortKind kind, uint16_t status) = 0;
};

// The record passed to Open.
struct PortSettings {
  uint8_t portNumber = 0;                  // 1-based: COMn, LPTn, or the n-th USB printer
  PortStatusSink* notifyWindow = nullptr;  // none: no notifications (the component's choice)
  uint32_t readTimeoutMs = 0;              // direct read time-out; 0 keeps 1000
  uint32_t writeTimeoutMs = 0;             // direct write time-out; 0 keeps 1000
  // Serial block (CUartPort only).
  uint32_t baud = 0;
  uint8_t byteSize = 0;
  uint8_t stopBits = 0;                    // 0 one, 1 one and a half, 2 two
  uint8_t parity = 0;                      // non-zero: parity checking on
  uint8_t flow = 0;                        // 1 XON/XOFF, 2 DSR/DTR handshake, other none
  // Caller-owned ring storage, used only when both pointer and size are non-zero; it
  // must outlive the open port.
  uint8_t* rxBuffer = nullptr;
  uint16_t rxSize = 0;
  uint8_t* txBuffer = nullptr;
  uint16_t txSize = 0;
};

// A copy of a ring's five fields.
struct RingState {
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  uint32_t putIndex = 0;
  uint32_t takeIndex = 0;
  int32_t count = 0;
};

inline constexpr uint32_t kDefaultTimeoutMs = 1000;
inline constexpr uint32_t kDefaultRxSize = 1024;
inline constexpr uint32_t kDefaultTxSize = 4096;
inline constexpr uint32_t kMaxWorkerWrite = 65536;  // one writer transfer at most
inline constexpr size_t kMaxPathChars = 260;        // device paths, without the terminator

// ---- the base port -------------------------------------------------------------------

class CBPort {
 public:
  CBPort(const CBPort&) = delete;
  CBPort& operator=(const CBPort&) = delete;

  // Virtual operations, in their fixed slot order.
  // Open's options: 0 keeps the previous way of working; any other value chooses direct
  // transfers when bit 0 is set (else the workers) and the port lock when bit 1 is set.
  virtual bool Open(const PortSettings* settings, unsigned options);              // 0
  virtual ~CBPort();                                                              // 1: Close
  virtual bool Read(void* buffer, unsigned length, unsigned* got);                // 2
  virtual bool Write(const void* buffer, unsigned length, unsigned* put);         // 3
  virtual void Purge();                                                           // 4
  virtual bool Reconnect(bool useLastPath);                                       // 5
  virtual bool Close();                                                           // 6
  virtual bool SetChannel(uint8_t channel);                                       // 7
  // which: 0 both rings, 1 the transmit ring, 2 the receive ring and the budget.
  virtual void ResetBuffers(uint8_t which);                                       // 8
  // `length`: buffer size on entry, bytes returned on exit.
  virtual bool GetDeviceId(void* buffer, unsigned* length);                       // 9
  virtual bool GetPortStatus(uint8_t* status, unsigned* length);                  // 10
  virtual bool IsConnected();                                                     // 11
  virtual bool ResetPrinter();                                                    // 12

  // Drops every byte waiting for the caller: the receive ring, a read the reader still has
  // in flight, and what the device already holds. An exchange starts here, so that a late
  // or unread answer to an earlier one is not taken for this one's reply. Leaves the reader
  // held with no budget. Only from the caller's thread.
  void DiscardInput();
  // Ends another thread's direct transfer (it fails). Buffered transfers belong to the
  // workers and are left alone: callers waiting on the rings wait in short slices. Any thread.
  void CancelTransfers() {
    if (device_ && (options() & DirectIo)) device_->CancelIo();
  }

  // The reset-and-apply step every Open runs first. Only on a closed port (false and no
  // change on an open one).
  bool ApplySettings(const PortSettings* settings);
  // The open sequence shared by all kinds: spooler printers on this port are re-pointed
  // while the device is opened, the options are applied, the workers started.
  bool OpenDevice(const std::u16string& path, unsigned options);
  // One device request that completes before returning. `outSize`: capacity of `out` on
  // entry, bytes returned on exit (may be null when there is no output). On a parallel
  // port "not connected" counts as success.
  bool DeviceRequest(uint32_t code, const void* in, unsigned inSize, void* out, unsigned* outSize);

  // ---- buffered mode ----
  void ExpectBytes(uint16_t n);
  // what 1: until the receive ring holds a byte; 2: until the transmit ring is empty.
  // timeoutMs 0: no limit. False on IoError or time-out.
  bool WaitFor(uint8_t what, unsigned timeoutMs);
  // Copies the transmit ring into *saved; with a replacement, holds the writer (letting it
  // drain first), installs the replacement and lets the writer go again. Returns saved.
  RingState* SwapTransmitRing(RingState* saved, const RingState* replacement);
  void HoldReader();
  void ReleaseReader();
  void HoldWriter(bool drainFirst);
  void ReleaseWriter();
  void PostStatus();

  // ---- state ----
  PortKind kind() const { return kind_; }
  uint8_t portNumber() const { return portNumber_; }
  uint8_t channel() const { return channel_; }
  bool IsOpen() const { return device_ != nullptr; }
  uint16_t status() const { return status_.load(); }
  uint16_t lastPosted() const { return lastPosted_.load(); }
  uint32_t options() const { return options_.load(); }
  void SetOptions(uint32_t bits) { options_.fetch_or(bits); }
  void ClearOptions(uint32_t bits) { options_.fetch_and(~bits); }
  int32_t receiveBudget() const { return receiveBudget_.load(); }
  uint32_t readTimeoutMs() const { return readTimeoutMs_; }
  uint32_t writeTimeoutMs() const { return writeTimeoutMs_; }
  RingState ReceiveRing() const;
  RingState TransmitRing() const;
  bool ReaderRunning() const { return readerThread_.joinable(); }
  bool WriterRunning() const { return writerThread_.joinable(); }
  uint16_t redirectedCount() const { return redirected_.Count(); }

 protected:
  explicit CBPort(PortKind kind);
  plat::Device* device() const { return device_.get(); }
  void SetKind(PortKind k) { kind_ = k; }

  uint8_t portNumber_ = 1;
  uint8_t channel_ = 0;

 private:
  struct Ring {
    std::atomic<uint8_t*> buffer{nullptr};
    std::atomic<uint32_t> size{0};
    std::atomic<uint32_t> putIndex{0};
    std::atomic<uint32_t> takeIndex{0};
    std::atomic<int32_t> count{0};
    RingState Snapshot() const;
    void Install(const RingState& s);
    void Empty();
  };

  void ResetFields();
  // Waits until what was written has left the host (the transmit ring of a running writer
  // and the device's queue), for at most the write time-out; false when it has not.
  bool DrainOutput();
  void RedirectPrinters();
  void RestorePrinters();
  bool StartWorkers();
  bool DirectTransfer(bool isRead, void* buffer, unsigned length, unsigned* done);
  bool BufferedRead(void* buffer, unsigned length, unsigned* got);
  bool BufferedWrite(const void* buffer, unsigned length, unsigned* put);

  // Workers.
  void ReaderMain();
  void WriterMain();
  void ReaderStep(bool mayIssue = true);
  void WriterStep();
  bool CollectPendingWrite();
  // DiscardInput's second half, with the reader parked: drops what the device holds and
  // empties the receive ring.
  void DrainDevice();
  // The ring's indices after a finished transfer, with the ring's lock held.
  void AccountRead(uint32_t n) KP_REQUIRES(rxMu_);
  void AccountWrite(uint32_t n) KP_REQUIRES(txMu_);
  // Sleeps up to `ms` clock ms, waking early when `gen` moves past `seen` or on stop.
  void Nap(uint32_t ms, const std::atomic<uint64_t>& gen, uint64_t seen,
           const std::atomic<bool>& stop);
  void KickReader();
  void KickWriter();
  void KickWaiters();
  void SetStatus(uint16_t bits) { status_.fetch_or(bits); }
  void ClearStatus(uint16_t bits) { status_.fetch_and(static_cast<uint16_t>(~bits)); }
  bool WaitWorkerEnd(std::thread& t, const std::atomic<bool>& done, uint32_t ms);

  PortKind kind_;
  PortStatusSink* notifyWindow_ = nullptr;
  std::unique_ptr<plat::Device> device_;

  // Reader block.
  std::thread readerThread_;
  std::atomic<bool> readerStop_{false};
  std::atomic<bool> readerHold_{false};
  std::atomic<bool> readerDone_{false};
  // Counts the reader's held cycles with no read in flight (DiscardInput waits for one).
  std::atomic<uint64_t> readerParks_{0};
  // The reader is held with no read in flight, and issues none before it has seen a
  // release under rxMu_: a caller that holds it and finds this set need not wait for it.
  bool readerParked_ KP_GUARDED_BY(rxMu_) = false;
  std::unique_ptr<plat::AsyncIo> readEvent_;
  uint32_t readTimeoutMs_ = kDefaultTimeoutMs;
  // Writer block.
  std::thread writerThread_;
  std::atomic<bool> writerStop_{false};
  std::atomic<bool> writerHold_{false};
  std::atomic<bool> writerDone_{false};
  std::unique_ptr<plat::AsyncIo> writeEvent_;
  uint32_t writeTimeoutMs_ = kDefaultTimeoutMs;

  std::atomic<uint16_t> status_{0};
  std::atomic<uint16_t> lastPosted_{0xFFFF};
  std::atomic<uint32_t> options_{0};
  std::atomic<int32_t> receiveBudget_{0};

  Ring rx_;
  Ring tx_;
  // Index bookkeeping of each ring is done under its lock (never held while waiting).
  plat::Mutex rxMu_;
  plat::Mutex txMu_;
  // A reset or swap moves the generation on, so that a transfer issued before it is not
  // accounted at the new ring's indices.
  uint64_t rxGeneration_ KP_GUARDED_BY(rxMu_) = 0;
  uint64_t txGeneration_ KP_GUARDED_BY(txMu_) = 0;
  uint64_t pendingReadGeneration_ KP_GUARDED_BY(rxMu_) = 0;
  uint32_t pendingReadOffset_ KP_GUARDED_BY(rxMu_) = 0;
  uint64_t pendingWriteGeneration_ KP_GUARDED_BY(txMu_) = 0;
  std::atomic<uint32_t> pendingRead_{0};
  std::atomic<uint32_t> pendingWrite_{0};
  // Writer thread only: since when a held writer has waited on its transfer.
  bool heldWriteTiming_ = false;
  uint32_t heldWriteSince_ = 0;

  // Wake-ups of the workers and of the callers waiting in WaitFor / SwapTransmitRing. The
  // generations are atomics read without it, but moved on only under it, so that a
  // waiter between its check and its wait cannot miss the notification. One condition
  // per party, so that a kick wakes only the thread it is meant for.
  plat::Mutex wakeMu_;
  std::condition_variable readerCv_;
  std::condition_variable writerCv_;
  std::condition_variable waiterCv_;
  std::atomic<uint64_t> readerGen_{0};
  std::atomic<uint64_t> writerGen_{0};
  std::atomic<uint64_t> waiterGen_{0};

  plat::PrinterRedirect redirected_;

  // Default ring storage of this port.
  std::array<uint8_t, kDefaultRxSize> rxStorage_{};
  std::array<uint8_t, kDefaultTxSize> txStorage_{};
};

// ---- USB printer ---------------------------------------------------------------------

class CUSBPort : public CBPort {
 public:
  CUSBPort();
  ~CUSBPort() override;

  bool Open(const PortSettings* settings, unsigned options) override;
  bool Reconnect(bool useLastPath) override;
  bool SetChannel(uint8_t channel) override;
  bool GetDeviceId(void* buffer, unsigned* length) override;
  bool GetPortStatus(uint8_t* status, unsigned* length) override;
  bool IsConnected() override;
  bool ResetPrinter() override;

  // Stores both IDs and forgets devicePath when either differs from the stored filter.
  void SetIdFilter(uint16_t pid, uint16_t vid);
  void GetIdFilter(uint16_t* pid, uint16_t* vid) const;
  // which: 0 "DeviceInstance", 1 "SymbolicLink", 2 "Linked", 3 "Port Description",
  // 4 "Port Number" of the index-th printer interface that passes the ID filter. False
  // when there is none; *noMore tells that the index is past the last interface.
  bool QueryInterfaceValue(uint8_t which, uint16_t index, std::u16string* out, bool* noMore);

  const std::u16string& devicePath() const { return devicePath_; }
  // Device path of the last successful open of any USB port in this process.
  static std::u16string LastUsbPath();
  static void SetLastUsbPath(const std::u16string& path);

 private:
  bool PassesFilter(const std::string& subkeyName) const;

  std::u16string devicePath_;
  uint16_t pidFilter_ = 0;
  uint16_t vidFilter_ = 0;
};

// ---- serial port ---------------------------------------------------------------------

class CUartPort : public CBPort {
 public:
  CUartPort();
  ~CUartPort() override;

  bool Open(const PortSettings* settings, unsigned options) override;
  bool SetChannel(uint8_t channel) override;
  bool ResetPrinter() override;

  bool Configure(const PortSettings* settings);
  bool SetBaud(uint32_t baud);
  // The modem lines (plat::kModem*); false when closed or the read fails.
  bool GetModemStatus(uint32_t* bits);

  uint32_t baud() const { return baud_; }
  uint8_t byteSize() const { return byteSize_; }
  uint8_t stopBits() const { return stopBits_; }
  uint8_t parity() const { return parity_; }
  uint8_t flow() const { return flow_; }

 private:
  uint32_t baud_ = 38400;
  uint8_t byteSize_ = 8;
  uint8_t stopBits_ = 0;
  uint8_t parity_ = 0;
  uint8_t flow_ = 1;
};

// ---- parallel port -------------------------------------------------------------------

class CECP : public CBPort {
 public:
  CECP();
  ~CECP() override;

  bool Open(const PortSettings* settings, unsigned options) override;
  bool Reconnect(bool useLastPath) override;
  bool Close() override;
  bool SetChannel(uint8_t channel) override;
  bool GetDeviceId(void* buffer, unsigned* length) override;
  bool IsConnected() override;
  bool ResetPrinter() override;

  // 1 compatibility, 2 nibble, 3 byte, 4 ECP, 5 EPP.
  bool SetMode(uint8_t mode);
  uint8_t mode() const { return mode_; }

 private:
  uint8_t mode_ = 1;
};

}  // namespace kp
