#include "platform/world.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace plat {

namespace {
std::mutex g_worldMu;
std::unique_ptr<World> g_world;        // owner
std::atomic<World*> g_current{nullptr};  // fast path for world()
}  // namespace

World& world() {
  World* w = g_current.load(std::memory_order_acquire);
  if (w) return *w;
  std::lock_guard<std::mutex> g(g_worldMu);
  if (!g_world) {
    // A program that reaches the machine before choosing which machine it runs on would
    // touch the real one although it was asked to simulate it: that is a bug, stop here.
    std::fputs("plat::world() was called before a world was selected (plat::SelectWorld)\n", stderr);
    std::abort();
  }
  return *g_world;
}

bool WorldSelected() { return g_current.load(std::memory_order_acquire) != nullptr; }

std::unique_ptr<World> SelectWorld(std::unique_ptr<World> w) {
  std::lock_guard<std::mutex> g(g_worldMu);
  std::unique_ptr<World> prev = std::move(g_world);
  g_world = std::move(w);
  g_current.store(g_world.get(), std::memory_order_release);
  return prev;
}

}  // namespace plat
