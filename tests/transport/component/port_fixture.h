// Shared pieces of the port tests: a simulated world swapped in for the test, and a peer
// that records what the host did and answers as a test tells it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sim/sim_world.h"
#include "platform/world.h"
#include "transport/component/ports.h"
#include "wait.h"

namespace kp::test {

using kp_test::WaitUntil;

// Clock scale of the tests: the 3000 and 5000 ms waits cost 150 and 250 ms, while the
// shortest pause that matters (a 10 ms DSR poll, a 50 ms worker slice) stays at or above
// half a real millisecond, and time-outs of 1000 ms are 50 real ms.
inline constexpr double kScale = 20.0;

struct Request {
  uint32_t code;
  std::vector<uint8_t> in;
  uint32_t atMs;  // clock time
};

class RecordingPeer : public plat::sim::SimPeer {
 public:
  using Responder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& all)>;
  using RequestHandler =
      std::function<plat::Err(uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out)>;

  void OnHostData(plat::sim::SimPort& port, const uint8_t* data, size_t n) override {
    std::vector<uint8_t> reply;
    {
      std::lock_guard<std::mutex> g(mu_);
      received_.insert(received_.end(), data, data + n);
      chunks_.push_back(n);
      if (responder_) reply = responder_(received_);
    }
    if (!reply.empty()) port.SendToHost(reply);
  }
  plat::Err OnRequest(plat::sim::SimPort&, uint32_t code, const std::vector<uint8_t>& in,
                      std::vector<uint8_t>* out) override {
    RequestHandler h;
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back({code, in, plat::TickCount()});
      h = handler_;
    }
    return h ? h(code, in, out) : plat::Err::InvalidFunction;
  }
  void OnLineChange(plat::sim::SimPort& port, const plat::sim::SerialLine& line) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(line);
    dtrTimes_.push_back(plat::TickCount());
    if (dsrFollowsDtr_) port.SetModemStatus(line.dtr ? plat::kModemDsrOn : 0);
  }
  void OnPurge(plat::sim::SimPort&, uint32_t flags) override {
    std::lock_guard<std::mutex> g(mu_);
    purges_.push_back(flags);
  }

  void SetResponder(Responder r) { std::lock_guard<std::mutex> g(mu_); responder_ = std::move(r); }
  void SetRequestHandler(RequestHandler h) { std::lock_guard<std::mutex> g(mu_); handler_ = std::move(h); }
  void SetDsrFollowsDtr(bool on) { std::lock_guard<std::mutex> g(mu_); dsrFollowsDtr_ = on; }

  std::vector<uint8_t> Received() { std::lock_guard<std::mutex> g(mu_); return received_; }
  std::vector<size_t> Chunks() { std::lock_guard<std::mutex> g(mu_); return chunks_; }
  std::vector<Request> Requests() { std::lock_guard<std::mutex> g(mu_); return requests_; }
  std::vector<plat::sim::SerialLine> Lines() { std::lock_guard<std::mutex> g(mu_); return lines_; }
  std::vector<uint32_t> LineTimes() { std::lock_guard<std::mutex> g(mu_); return dtrTimes_; }
  std::vector<uint32_t> Purges() { std::lock_guard<std::mutex> g(mu_); return purges_; }
  void ClearRecords() {
    std::lock_guard<std::mutex> g(mu_);
    received_.clear(); chunks_.clear(); requests_.clear(); lines_.clear(); dtrTimes_.clear(); purges_.clear();
  }

 private:
  std::mutex mu_;
  Responder responder_;
  RequestHandler handler_;
  bool dsrFollowsDtr_ = false;
  std::vector<uint8_t> received_;
  std::vector<size_t> chunks_;
  std::vector<Request> requests_;
  std::vector<plat::sim::SerialLine> lines_;
  std::vector<uint32_t> dtrTimes_;
  std::vector<uint32_t> purges_;
};

// Echoes whatever arrives (each new chunk).
inline RecordingPeer::Responder EchoNew() {
  auto seen = std::make_shared<size_t>(0);
  return [seen](const std::vector<uint8_t>& all) {
    std::vector<uint8_t> out(all.begin() + static_cast<std::ptrdiff_t>(*seen), all.end());
    *seen = all.size();
    return out;
  };
}

// A world swapped in for the life of the fixture.
class SimFixture : public ::testing::Test {
 protected:
  explicit SimFixture(double scale = kScale) {
    plat::sim::SimOptions o;
    o.timeScale = scale;
    auto w = std::make_unique<plat::sim::SimWorld>(o);
    world_ = w.get();
    scoped_ = std::make_unique<plat::ScopedWorld>(std::move(w));
  }
  plat::sim::SimWorld& world() { return *world_; }

  plat::sim::SimWorld* world_ = nullptr;
  std::unique_ptr<plat::ScopedWorld> scoped_;
};

inline PortSettings Settings(uint8_t port = 1) {
  PortSettings s;
  s.portNumber = port;
  return s;
}

// Open options: bit 0 direct transfers, bit 1 the port lock; any other non-zero value
// chooses workers without the lock (0 would keep the previous choice).
inline constexpr unsigned kDirect = 0x1;
inline constexpr unsigned kSerialized = 0x2;
inline constexpr unsigned kBuffered = 0x100;

}  // namespace kp::test
