#include "component/module_state.h"

#include <memory>

#include "platform/world.h"

namespace kp {

namespace {

// Constant-initialised, so they exist before and after every other static of the module.
// The lock orders the instance's creation and end; the pointer itself is atomic.
constinit plat::Mutex g_moduleMutex;
constinit std::atomic<KorPrnModule*> g_instance{nullptr};
constinit std::atomic<long> g_lockCount{0};

plat::Mutex& ModuleMutex() { return g_moduleMutex; }
std::atomic<KorPrnModule*>& Instance() { return g_instance; }

// Unloading the library ends the module's state with it.
struct UnloadAtExit {
  ~UnloadAtExit() { KorPrnModule::Unload(); }
} g_unloadAtExit;

}  // namespace

KorPrnModule& KorPrnModule::Get() {
  KorPrnModule* m = Instance().load(std::memory_order_acquire);
  if (m) return *m;
  plat::MutexLock lock(ModuleMutex());
  m = Instance().load(std::memory_order_relaxed);
  if (!m) {
    m = new KorPrnModule();
    Instance().store(m, std::memory_order_release);
  }
  return *m;
}

void KorPrnModule::Unload() {
  plat::MutexLock lock(ModuleMutex());
  std::unique_ptr<KorPrnModule> m(Instance().exchange(nullptr));
}

KorPrnModule* KorPrnModule::IfLoaded() { return Instance().load(std::memory_order_acquire); }

KorPrnModule::~KorPrnModule() {
  StopWorkers();
  DropCurrent();
  // The ports close themselves as they go; the log writes out what it still holds.
}

void KorPrnModule::StopWorkers() {
  if (workers.OnWorkerThread()) return;
  waitEpoch.fetch_add(1);
  workers.StopAndJoin(nullptr, nullptr, [this] { CancelCurrentTransfers(); });
}

void KorPrnModule::EndTestWaits() {
  if (workers.OnWorkerThread()) return;
  waitEpoch.fetch_add(1);
  // A devTestEx4 read without limit on another thread ends with its transfer.
  if (waitWithoutLimit.load()) CancelCurrentTransfers();
  if (workers.Running(WorkerKind::TestWait) == 0) return;
  const WorkerKind k = WorkerKind::TestWait;
  workers.StopAndJoin(nullptr, &k, [this] { CancelCurrentTransfers(); });
}

void KorPrnModule::DropCurrent() {
  if (!workers.OnWorkerThread()) StopWorkers();
  plat::MutexLock g(portMu);
  CBPort* p = currentPort.exchange(nullptr);
  if (p) p->Close();
}

void KorPrnModule::CancelCurrentTransfers() {
  plat::MutexLock g(portMu);
  if (CBPort* p = currentPort.load()) p->CancelTransfers();
}

// ---- workers --------------------------------------------------------------------------------

namespace {
thread_local const std::atomic<bool>* t_stopFlag = nullptr;  // the worker's own stop flag
thread_local const WorkerPool* t_pool = nullptr;
thread_local std::atomic<bool>* t_done = nullptr;
}  // namespace

bool ThreadStopRequested() { return t_stopFlag && t_stopFlag->load(); }

CallStopScope::CallStopScope(const std::atomic<bool>* flag) {
  if (t_stopFlag) return;  // a worker's own flag, or an outer call's
  t_stopFlag = flag;
  set_ = true;
}

CallStopScope::~CallStopScope() {
  if (set_) t_stopFlag = nullptr;
}

void MarkWorkerDone() {
  if (t_done) t_done->store(true);
}

bool WorkerPool::Start(std::shared_ptr<ObjectJobs> owner, WorkerKind kind, std::function<void()> fn) {
  std::vector<std::thread> finished;
  bool ok = false;
  {
    plat::MutexLock g(mu_);
    ReapLocked(&finished);
    Worker w{owner, kind, std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false), {}};
    auto done = w.done;
    auto stop = w.stop;
    try {
      w.thread = std::thread([fn = std::move(fn), done, stop, this] {
        t_stopFlag = stop.get();
        t_pool = this;
        t_done = done.get();
        fn();
        done->store(true);
      });
      workers_.push_back(std::move(w));
      ok = true;
    } catch (...) {
    }
  }
  for (auto& t : finished) t.join();
  return ok;
}

void WorkerPool::ReapLocked(std::vector<std::thread>* finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      finished->push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::StopAndJoin(const ObjectJobs* owner, const WorkerKind* kind, const std::function<void()>& before) {
  std::vector<Worker> ending;
  {
    plat::MutexLock g(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((!owner || it->owner.get() == owner) && (!kind || it->kind == *kind)) {
        it->stop->store(true);
        ending.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : ending) {
    // A transfer may start just after a cancel: cancel again until the worker is out.
    while (!w.done->load()) {
      if (before) before();
      plat::Sleep(10);
    }
    if (w.thread.joinable()) w.thread.join();
  }
}

int WorkerPool::Running(WorkerKind kind) const {
  plat::MutexLock g(mu_);
  int n = 0;
  for (const auto& w : workers_) n += (w.kind == kind && !w.done->load()) ? 1 : 0;
  return n;
}

bool WorkerPool::AnyRunning() const {
  plat::MutexLock g(mu_);
  for (const auto& w : workers_) {
    if (!w.done->load()) return true;
  }
  return false;
}

bool WorkerPool::OnWorkerThread() const { return t_pool == this; }

std::atomic<long>& ModuleLockCount() { return g_lockCount; }

}  // namespace kp
