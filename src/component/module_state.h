// What every PrnCtrl object of the process shares: the settings, the three port objects,
// the connected port, the download state and the communication log. It comes into being
// when the module is first used and goes when the module unloads (or the host takes its
// world back): the open port is closed then and the log written out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "component/exchange_table.h"
#include "component/log_file.h"
#include "platform/mutex.h"
#include "transport/component/ports.h"

namespace kp {

// Bits of the option flags.
inline constexpr uint32_t kOptExitRestart = 0x1;
inline constexpr uint32_t kOptInitDevice = 0x2;
inline constexpr uint32_t kOptIoMode = 0x4;

inline constexpr uint8_t kLptModeNibble = 1;
inline constexpr uint8_t kLptModeEcp = 4;

// What one PrnCtrl object shares with its worker threads: the download buffer, the result
// of its long test and the flag that ends them. Workers hold it, not the object, so an
// object can go while a worker ends; the object's release stops and joins its workers.
struct ObjectJobs {
  std::vector<uint8_t> buffer;           // the download buffer (the whole file)
  std::atomic<bool> downloadRunning{false};
  std::atomic<uint8_t> testResult{0};    // devTestEx: 100 while running, then the answer
};

enum class WorkerKind : uint8_t { Download, TestWait };

// The component's worker threads. Every one is joined: by its object's release, by a
// Disconnect (test waits), by a port drop or by the module's end, so no worker outlives
// the use of the component.
class WorkerPool {
 public:
  // false when no thread could be started.
  bool Start(std::shared_ptr<ObjectJobs> owner, WorkerKind kind, std::function<void()> fn);
  // Tells the workers of `owner` (all owners when null) of `kind` (all kinds when null) to
  // end (their thread's stop flag) and joins them. `before` runs after the flags are set
  // and before the joins (to cancel the transfers they wait on).
  void StopAndJoin(const ObjectJobs* owner, const WorkerKind* kind, const std::function<void()>& before = {});
  int Running(WorkerKind kind) const;
  bool AnyRunning() const;
  // The calling thread is one of the pool's workers.
  bool OnWorkerThread() const;

 private:
  struct Worker {
    std::shared_ptr<ObjectJobs> owner;
    WorkerKind kind;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
  };
  void ReapLocked(std::vector<std::thread>* finished) KP_REQUIRES(mu_);
  mutable plat::Mutex mu_;
  std::list<Worker> workers_ KP_GUARDED_BY(mu_);
};

class KorPrnModule {
 public:
  // The module's state, made on first use.
  static KorPrnModule& Get();
  // Closes the port, writes out the log and forgets the state; the next Get starts afresh
  // with the defaults. Only while no call is in flight.
  static void Unload();

  KorPrnModule() = default;
  ~KorPrnModule();
  KorPrnModule(const KorPrnModule&) = delete;
  KorPrnModule& operator=(const KorPrnModule&) = delete;

  bool IoMode() const { return (optionFlags.load() & kOptIoMode) != 0; }
  CBPort* Current() const { return currentPort.load(); }
  // Closes the current port (if any) and forgets it. The port has one user at a time:
  // workers that use it are ended and joined first (from a worker, only the close).
  void DropCurrent();
  // The module while it is loaded, else null (an object going after the module).
  static KorPrnModule* IfLoaded();
  // A worker uses the port: members that talk to the printer are refused meanwhile.
  bool PortInUse() const { return workers.AnyRunning(); }
  // Ends the waits of long tests (Disconnect, a port drop): their reads are cancelled and
  // their workers joined.
  void EndTestWaits();
  // Ends every worker (module end, port drop).
  void StopWorkers();
  // Cancels the transfers in flight on the current port; never while it is being closed.
  void CancelCurrentTransfers();

  std::atomic<uint32_t> timeoutMs{60000};
  std::atomic<uint8_t> lptMode{kLptModeNibble};
  std::atomic<uint8_t> lptPortIdx{1};
  std::atomic<uint32_t> optionFlags{kOptIoMode};
  std::atomic<uint32_t> baud{9600};
  std::atomic<int16_t> updateState{0};
  std::atomic<bool> waitWithoutLimit{false};
  // Moves on when waits must end (Disconnect): a wait without limit ends with it.
  std::atomic<uint32_t> waitEpoch{0};

  CUSBPort usb;
  CECP ecp;
  CUartPort uart;
  std::atomic<CBPort*> currentPort{nullptr};
  // Held while the current port is dropped and closed, and while another thread cancels its
  // transfers, so that a cancel never meets a closing port.
  plat::Mutex portMu;

  CLogFile log;
  CExchgTbl exchangeTable;
  WorkerPool workers;
};

// The calling worker is done with the port: called right before it writes its result, which
// is its last act, so a host that sees the result finds the port free.
void MarkWorkerDone();
// The calling worker has been told to end (its object goes, the port is dropped, a
// Disconnect ends a test wait); reads and polls end early then. False on the host's
// thread, unless another thread cancelled its call (CallStopScope).
bool ThreadStopRequested();

// While alive, ThreadStopRequested() on this host thread reads `flag` (a call that another
// thread may cancel). A worker thread keeps its own flag.
class CallStopScope {
 public:
  explicit CallStopScope(const std::atomic<bool>* flag);
  ~CallStopScope();
  CallStopScope(const CallStopScope&) = delete;
  CallStopScope& operator=(const CallStopScope&) = delete;

 private:
  bool set_ = false;
};

// Objects alive plus factory locks; the module may unload only at zero.
std::atomic<long>& ModuleLockCount();

}  // namespace kp
