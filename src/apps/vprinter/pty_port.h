// The master side of a pseudo-terminal as the printer's serial cable: what the host writes
// to the slave reaches the printer, what the printer sends is readable on the slave. The
// line the host set on the slave (speed, frame) is the host line the printer compares
// with its own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/mutex.h"
#include "platform/sim/sim_world.h"

namespace vprinter::app {

class PtyPort final : public plat::sim::SimPort {
 public:
  PtyPort() = default;
  ~PtyPort() override;

  // Opens a pseudo-terminal, keeps its slave open (so the master never sees a hang-up
  // when host programs come and go) and sets the slave raw at the given line.
  bool Create(uint32_t baud, uint8_t byteSize, uint8_t parity, uint8_t stopBits, std::string* error);
  const std::string& SlavePath() const { return slavePath_; }
  // In packet mode: each read starts with a status byte (TIOCPKT_DATA before the host's
  // bytes; any other value announces a change of the slave's settings, and stands alone).
  int MasterFd() const { return master_; }
  // The slave's current line, read from the terminal settings.
  plat::sim::SerialLine ReadLine() const;
  bool Stalled() const { return stalled_; }
  void CountFromHost(size_t n) { fromHost_ += n; }

  const std::string& Name() const override { return slavePath_; }
  plat::DeviceKind Kind() const override { return plat::DeviceKind::Serial; }
  void SendToHost(const uint8_t* data, size_t n) override;
  void SetModemStatus(uint32_t bits) override { modem_ = bits; }
  plat::sim::SerialLine HostLine() const override { return ReadLine(); }
  void SetRate(uint32_t) override {}  // a pseudo-terminal runs at its own pace
  void SetStalled(bool stalled) override { stalled_ = stalled; }
  void SetPresent(bool present) override { present_ = present; }
  bool Present() const override { return present_; }
  bool OpenByHost() const override { return true; }
  void ClearToHost() override {}
  uint64_t BytesFromHost() const override { return fromHost_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  plat::Mutex writeMu_;  // keeps one answer's bytes together on the master; guards no data
  std::atomic<bool> present_{true};
  std::atomic<bool> stalled_{false};
  std::atomic<uint32_t> modem_{0};
  std::atomic<uint64_t> fromHost_{0};
};

// The speeds the program offers for its line.
bool SupportedBaud(uint32_t baud);

}  // namespace vprinter::app
