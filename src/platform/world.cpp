#include "platform/world.h"

#include <atomic>
#include <mutex>

#include "platform/linux/linux_world.h"

namespace plat {

namespace {
std::mutex g_worldMu;
std::unique_ptr<World> g_world;        // owner
std::atomic<World*> g_current{nullptr};  // fast path for world()
}  // namespace

std::unique_ptr<PortIo> World::OpenPortIo() {
  return MakeRawParallelPortIo([this](std::unique_ptr<RawParallel>* out, PortIoProblem* why) {
    why->device = "LPT1";
    return OpenRawParallel(1, out);
  });
}

World& world() {
  World* w = g_current.load(std::memory_order_acquire);
  if (w) return *w;
  std::lock_guard<std::mutex> g(g_worldMu);
  if (!g_world) {
    g_world = linux_world::MakeLinuxWorld();
    g_current.store(g_world.get(), std::memory_order_release);
  }
  return *g_world;
}

std::unique_ptr<World> SelectWorld(std::unique_ptr<World> w) {
  std::lock_guard<std::mutex> g(g_worldMu);
  std::unique_ptr<World> prev = std::move(g_world);
  g_world = std::move(w);
  g_current.store(g_world.get(), std::memory_order_release);
  return prev;
}

}  // namespace plat
