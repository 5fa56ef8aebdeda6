#include "component/module_state.h"

#include <memory>

namespace kp {

namespace {

// Constant-initialised, so they exist before and after every other static of the module.
constinit std::mutex g_moduleMutex;
constinit std::atomic<KorPrnModule*> g_instance{nullptr};
constinit std::atomic<long> g_lockCount{0};

std::mutex& ModuleMutex() { return g_moduleMutex; }
std::atomic<KorPrnModule*>& Instance() { return g_instance; }

// Unloading the library ends the module's state with it.
struct UnloadAtExit {
  ~UnloadAtExit() { KorPrnModule::Unload(); }
} g_unloadAtExit;

}  // namespace

KorPrnModule& KorPrnModule::Get() {
  KorPrnModule* m = Instance().load(std::memory_order_acquire);
  if (m) return *m;
  std::lock_guard<std::mutex> lock(ModuleMutex());
  m = Instance().load(std::memory_order_relaxed);
  if (!m) {
    m = new KorPrnModule();
    Instance().store(m, std::memory_order_release);
  }
  return *m;
}

void KorPrnModule::Unload() {
  std::lock_guard<std::mutex> lock(ModuleMutex());
  std::unique_ptr<KorPrnModule> m(Instance().exchange(nullptr));
}

KorPrnModule::~KorPrnModule() {
  DropCurrent();
  // The ports close themselves as they go; the log writes out what it still holds.
}

void KorPrnModule::DropCurrent() {
  CBPort* p = currentPort.exchange(nullptr);
  if (p) p->Close();
}

std::atomic<long>& ModuleLockCount() { return g_lockCount; }

}  // namespace kp
