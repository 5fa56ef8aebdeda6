/*
 * Holds the process's current world and the fallback services a world gets when it does not
 * override them. SelectWorld installs a world under a mutex and publishes its pointer atomically,
 * so world() normally takes no lock. The fallbacks are stateless statics shared by all worlds.
 */
#include "platform/world.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/mutex.h"

namespace plat {

namespace {

class NoPrinterSystem final : public PrinterSystem {
 public:
  void SetServer(std::string) override {}
  std::string ServerName() override { return "none"; }
  void SetPasswordQuestion(PasswordQuestion) override {}
  std::string LastErrorText() override { return "no printing system here"; }
  void SetDeadline(uint32_t) override {}
  uint32_t Deadline() override { return kDefaultDeadlineMs; }
  void AbandonRequests() override {}
  Err ListQueues(std::vector<PrintQueue>*) override { return Err::NotSupported; }
  Err AddQueue(const NewQueue&) override { return Err::NotSupported; }
  Err DeleteQueue(std::string_view) override { return Err::NotSupported; }
  Err PurgeJobs(std::string_view) override { return Err::NotSupported; }
  Err SetDefault(std::string_view) override { return Err::NotSupported; }
  Err SetInfo(std::string_view, std::string_view) override { return Err::NotSupported; }
  Err PrintTestPage(std::string_view, int*) override { return Err::NotSupported; }
  Err ListJobs(std::string_view, std::vector<PrintJob>*) override { return Err::NotSupported; }
  Err ListDevices(uint32_t, std::vector<PrintDevice>*) override { return Err::NotSupported; }
};

class NoDesktop final : public Desktop {
 public:
  Err OpenWithViewer(const std::string&) override { return Err::NotSupported; }
  bool AskPassword(const std::string&, std::string*) override { return false; }
};

Mutex g_worldMu;
std::unique_ptr<World> g_world KP_GUARDED_BY(g_worldMu);  // owner
// Mirrors g_world and does not own it; SelectWorld changes both under g_worldMu.
std::atomic<World*> g_current{nullptr};  // fast path for world()
}  // namespace

PrinterSystem& World::printers() {
  static NoPrinterSystem none;
  return none;
}

Desktop& World::desktop() {
  static NoDesktop none;
  return none;
}

// The lambda keeps `this`, which is why the provider must not outlive the world. The device name
// is filled in before the open, so a failure can already name the port.
std::unique_ptr<PortIo> World::OpenPortIo() {
  return MakeRawParallelPortIo([this](std::unique_ptr<RawParallel>* out, PortIoProblem* why) {
    why->device = "LPT1";
    return OpenRawParallel(1, out);
  });
}

World& world() {
  World* w = g_current.load(std::memory_order_acquire);
  if (w) return *w;
  // Looks again under the lock: a world installed since the load above is still found.
  MutexLock g(g_worldMu);
  if (!g_world) {
    // A program that reaches the machine before choosing which machine it runs on would
    // touch the real one although it was asked to simulate it: that is a bug, stop here.
    std::fputs("plat::world() was called before a world was selected (plat::SelectWorld)\n", stderr);
    std::abort();
  }
  return *g_world;
}

bool WorldSelected() { return g_current.load(std::memory_order_acquire) != nullptr; }

// The caller receives the old world and decides when it dies; references obtained from world()
// earlier are valid only until then. Passing null leaves no world selected, so the next world()
// call aborts.
std::unique_ptr<World> SelectWorld(std::unique_ptr<World> w) {
  MutexLock g(g_worldMu);
  std::unique_ptr<World> prev = std::move(g_world);
  g_world = std::move(w);
  // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
  // the constructed world.
  g_current.store(g_world.get(), std::memory_order_release);
  return prev;
}

}  // namespace plat

namespace plat {

DialogService& World::dialogs() {
  static CancelDialogs cancel;
  return dialogs_ ? *dialogs_ : cancel;
}

void World::SetDialogs(std::shared_ptr<DialogService> service) { dialogs_ = std::move(service); }

}  // namespace plat
