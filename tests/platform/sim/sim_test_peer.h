// A peer that records what reaches it, for the simulated world's own tests, and a
// fixture that installs a simulated world at a chosen clock scale.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sim/sim_world.h"
#include "platform/world.h"

namespace plat::sim::testing {

class RecordingPeer : public SimPeer {
 public:
  bool echo = false;

  void OnOpen(SimPort&) override { std::lock_guard<std::mutex> g(mu_); ++opens_; }
  void OnClose(SimPort&) override { std::lock_guard<std::mutex> g(mu_); ++closes_; }
  void OnHostData(SimPort& port, const uint8_t* data, size_t n) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      data_.insert(data_.end(), data, data + n);
    }
    if (echo) port.SendToHost(data, n);
  }
  Err OnRequest(SimPort&, uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) override {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(code);
    requestInput_ = in;
    if (code == req::kUsbGet1284Id) {
      *out = deviceId_;
      return Err::Ok;
    }
    if (code == req::kParSetInformation) return Err::NotConnected;
    return Err::InvalidFunction;
  }
  void OnLineChange(SimPort&, const SerialLine& line) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(line);
  }
  void OnPurge(SimPort&, uint32_t flags) override {
    std::lock_guard<std::mutex> g(mu_);
    purges_.push_back(flags);
  }

  void SetDeviceId(std::vector<uint8_t> id) { std::lock_guard<std::mutex> g(mu_); deviceId_ = std::move(id); }
  std::vector<uint8_t> Data() { std::lock_guard<std::mutex> g(mu_); return data_; }
  std::vector<uint32_t> Requests() { std::lock_guard<std::mutex> g(mu_); return requests_; }
  std::vector<uint8_t> RequestInput() { std::lock_guard<std::mutex> g(mu_); return requestInput_; }
  std::vector<SerialLine> Lines() { std::lock_guard<std::mutex> g(mu_); return lines_; }
  std::vector<uint32_t> Purges() { std::lock_guard<std::mutex> g(mu_); return purges_; }
  int Opens() { std::lock_guard<std::mutex> g(mu_); return opens_; }
  int Closes() { std::lock_guard<std::mutex> g(mu_); return closes_; }

 private:
  std::mutex mu_;
  std::vector<uint8_t> data_;
  std::vector<uint32_t> requests_;
  std::vector<uint8_t> requestInput_;
  std::vector<uint8_t> deviceId_;
  std::vector<SerialLine> lines_;
  std::vector<uint32_t> purges_;
  int opens_ = 0;
  int closes_ = 0;
};

// Installs a fresh simulated world as the process's world (completion waits use its clock).
// Declare AsyncIo records before the devices that use them, so that a device is closed
// before its records go.
class SimTest : public ::testing::Test {
 protected:
  SimWorld& MakeWorld(double scale, SimOptions options = {}) {
    options.timeScale = scale;
    scope_.reset();  // the previous world goes first
    auto w = std::make_unique<SimWorld>(options);
    world_ = w.get();
    scope_ = std::make_unique<ScopedWorld>(std::move(w));
    return *world_;
  }
  SimWorld& world() { return *world_; }
  uint64_t NowMs() { return world_->clock().NowMs(); }

  std::unique_ptr<Device> Open(std::string_view name, bool overlapped = true, bool exclusive = true) {
    std::unique_ptr<Device> d;
    OpenOptions o;
    o.overlapped = overlapped;
    o.exclusive = exclusive;
    EXPECT_EQ(world_->OpenDevice(name, o, &d), Err::Ok) << name;
    return d;
  }

 private:
  SimWorld* world_ = nullptr;
  std::unique_ptr<ScopedWorld> scope_;
};

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

}  // namespace plat::sim::testing
