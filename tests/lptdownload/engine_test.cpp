// The download engine: the register handshake value by value against a scripted port,
// the percentage rule, a missing or refusing provider, and a whole image through the
// virtual printer's register model.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "lptdownload/lpt_download.h"
#include "platform/sim/sim_world.h"
#include "vprinter/sim_setup.h"
#include "vprinter/vp_fixture.h"

namespace lpt {
namespace {

using Bytes = std::vector<uint8_t>;

// A provider whose status register plays a script (the last value repeats) and that
// records every register access as "R379", "W378=41", "W37A=05".
class ScriptedPort : public plat::PortIo {
 public:
  struct Shared {
    std::deque<uint8_t> status{0x98};
    std::vector<std::string> log;
    int starts = 0, stops = 0;
    bool refuse = false;
    std::function<void()> onStrobe;  // called at every strobe-on write
  };
  explicit ScriptedPort(Shared* s) : s_(s) {}
  bool Start(plat::PortIoProblem* why) override {
    if (s_->refuse) {
      why->err = plat::Err::AccessDenied;
      why->device = "/dev/parport0";
      why->group = "lp";
      return false;
    }
    ++s_->starts;
    started_ = true;
    return true;
  }
  void Stop() override {
    ++s_->stops;
    started_ = false;
  }
  bool Started() const override { return started_; }
  bool GetPortVal(uint16_t a, uint8_t* v) override {
    s_->log.push_back("R" + Hex(a));
    *v = s_->status.front();
    if (s_->status.size() > 1) s_->status.pop_front();
    return true;
  }
  bool SetPortVal(uint16_t a, uint8_t v) override {
    s_->log.push_back("W" + Hex(a) + "=" + Hex2(v));
    if (a == 0x37A && v == kControlStrobeOn && s_->onStrobe) s_->onStrobe();
    return true;
  }

 private:
  static std::string Hex(uint16_t a) {
    char b[8];
    std::snprintf(b, sizeof b, "%03X", a);
    return b;
  }
  static std::string Hex2(uint8_t a) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", a);
    return b;
  }
  Shared* s_;
  bool started_ = false;
};

PortIoLoader Scripted(ScriptedPort::Shared* s) {
  return [s] { return std::make_unique<ScriptedPort>(s); };
}

TEST(LptEngine, HandshakeWaitsForAllThreeReadyLinesThenStrobesFiveAndFour) {
  struct Case {
    std::deque<uint8_t> status;
    int reads;  // status reads before the byte goes out
  };
  const Case cases[] = {
      {{0x98}, 1},
      {{0xFF}, 1},                    // other lines do not matter
      {{0x18, 0x98}, 2},              // busy
      {{0x88, 0x90, 0x08, 0xD8}, 4},  // not selected, error active, both
      {{0x00, 0x78, 0x98}, 3},        // power off, nothing on the cable
  };
  for (const Case& c : cases) {
    ScriptedPort::Shared s;
    s.status = c.status;
    CLptDownload engine(Scripted(&s));
    ASSERT_TRUE(engine.Prepare());
    ASSERT_TRUE(engine.SendByte(0x41));
    std::vector<std::string> want(static_cast<size_t>(c.reads), "R379");
    want.insert(want.end(), {"W378=41", "W37A=05", "W37A=04"});
    EXPECT_EQ(s.log, want) << "first status " << int(c.status.front());
  }
}

TEST(LptEngine, AbandonedWaitEndsWithoutWriting) {
  ScriptedPort::Shared s;
  s.status = {0x18};
  CLptDownload engine(Scripted(&s));
  ASSERT_TRUE(engine.Prepare());
  engine.Abandon();
  EXPECT_FALSE(engine.SendByte(0x41));
  for (const auto& e : s.log) EXPECT_EQ(e, "R379");
  engine.ResumeSending();
  s.status = {0x98};
  EXPECT_TRUE(engine.SendByte(0x42));
}

TEST(LptEngine, ProbeReadsAtMostOneHundredThousandTimes) {
  ScriptedPort::Shared s;
  s.status.assign(kProbeReads - 1, 0x18);
  s.status.push_back(0x98);
  CLptDownload engine(Scripted(&s));
  ASSERT_TRUE(engine.Prepare());
  EXPECT_TRUE(engine.ProbeReady());
  EXPECT_EQ(s.log.size(), size_t(kProbeReads));
  s.status = {0x18};
  s.log.clear();
  EXPECT_FALSE(engine.ProbeReady());
  EXPECT_EQ(s.log.size(), size_t(kProbeReads));
}

// The percentage after each byte, as the worker leaves it for the window's timer.
std::vector<int> ProgressSequence(size_t size) {
  ScriptedPort::Shared s;
  CLptDownload engine(Scripted(&s));
  std::vector<int> seen;
  // At a byte's strobe the progress of the bytes before it is visible.
  s.onStrobe = [&] { seen.push_back(engine.GetProgress()); };
  EXPECT_TRUE(engine.Prepare());
  Bytes image(size, 0x55);
  EXPECT_TRUE(engine.SendImage(image.data(), image.size()));
  seen.erase(seen.begin());  // before the first byte: 0
  seen.push_back(engine.GetProgress());
  return seen;
}

TEST(LptEngine, PercentageRule) {
  EXPECT_EQ(ProgressSequence(7), (std::vector<int>{14, 28, 42, 57, 71, 85, 100}));
  std::vector<int> p250 = ProgressSequence(250);
  ASSERT_EQ(p250.size(), 250u);
  EXPECT_EQ(p250[0], 0);
  EXPECT_EQ(p250[1], 0);
  EXPECT_EQ(p250[2], 1);  // 300 / 250
  for (size_t k = 1; k <= 250; ++k) EXPECT_EQ(p250[k - 1], int(k * 100 / 250)) << k;
  EXPECT_EQ(p250.back(), 100);
  EXPECT_EQ(ProgressSequence(1), (std::vector<int>{100}));
  // An empty image is sent at once.
  ScriptedPort::Shared s;
  CLptDownload engine(Scripted(&s));
  EXPECT_TRUE(engine.SendImage(nullptr, 0));
  EXPECT_EQ(engine.GetProgress(), 0);
}

TEST(LptEngine, WithoutProviderNothingHappensAndStatusReadsZero) {
  CLptDownload engine([] { return std::unique_ptr<plat::PortIo>(); });
  EXPECT_EQ(engine.library, nullptr);
  EXPECT_FALSE(engine.Prepare());
  EXPECT_EQ(engine.LastProblem().err, plat::Err::FileNotFound);
  EXPECT_FALSE(engine.driverReady);
  engine.SetBase(0x378);
  EXPECT_EQ(engine.ReadStatus(), 0);
  engine.WriteData(1);
  engine.WriteControl(5);
  EXPECT_FALSE(engine.ProbeReady());
  engine.Release();
}

TEST(LptEngine, PrepareClaimsReleaseGivesBackOnce) {
  ScriptedPort::Shared s;
  {
    CLptDownload engine(Scripted(&s));
    ASSERT_TRUE(engine.Prepare());
    EXPECT_TRUE(engine.driverReady);
    EXPECT_EQ(engine.dataPort, 0x378);
    EXPECT_EQ(engine.statusPort, 0x379);
    EXPECT_EQ(engine.controlPort, 0x37A);
    engine.Release();
    engine.Release();
    EXPECT_EQ(s.stops, 1);
    ASSERT_TRUE(engine.Prepare());  // started anew for each download
  }
  EXPECT_EQ(s.starts, 2);
  EXPECT_EQ(s.stops, 2);  // destruction releases a running driver
  s.refuse = true;
  CLptDownload refused(Scripted(&s));
  EXPECT_FALSE(refused.Prepare());
  EXPECT_FALSE(refused.driverReady);
  EXPECT_EQ(refused.LastProblem().err, plat::Err::AccessDenied);
  EXPECT_EQ(refused.LastProblem().group, "lp");
}

TEST(LptEngine, ImageThroughTheVirtualPrintersRegisters) {
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  plat::ScopedWorld world(vprinter::MakeSimWorldWithPrinter(&printer, {.timeScale = 20.0}));
  CLptDownload engine;
  ASSERT_TRUE(engine.Prepare());
  EXPECT_FALSE(engine.ProbeReady());  // not in download mode: busy
  printer->EnterLptDownloadMode();
  ASSERT_TRUE(engine.ProbeReady());
  Bytes image = vprinter::testing::SRecordImage("V4.01", 40);
  ASSERT_TRUE(engine.SendImage(image.data(), image.size()));
  engine.Release();
  EXPECT_EQ(printer->LastFirmwareImage(), image);
  EXPECT_EQ(printer->LastImageVerdict(), vprinter::ImageVerdict::Accepted);
}

}  // namespace
}  // namespace lpt
