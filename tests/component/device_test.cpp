// Device tests and service settings as scripts use them, in both ways of working of the
// port: one-byte verdicts, dot frames, service values, settings blocks, and the long tests
// with their waiting worker or their wait without limit.
#include <thread>

#include "component/device_tests.h"
#include "component_fixture.h"

namespace kp::test {
namespace {

using namespace autom;

class DeviceTest : public ComponentTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ConnectOn(3, GetParam());
    P().ClearReceived();
  }
  TestPrinter& P() { return *usbPrinter; }
  // Polls the long test's result on the scaled clock until it leaves 100.
  int64_t AwaitTestResult(IDispatch* obj = nullptr) {
    for (int i = 0; i < 400; ++i) {
      const int64_t r = Call("GetdevTestExResult", {}, nullptr, obj).AsInt64();
      if (r != kTestRunning) return r;
      plat::Sleep(50);
    }
    return kTestRunning;
  }
};

std::string Block(const std::string& payloadHex, int announced = -1) {
  const int n = announced >= 0 ? announced : static_cast<int>(payloadHex.size() / 2);
  char len[5];
  std::snprintf(len, sizeof len, "%04X", n);
  return std::string(32, '1') + len + "FFFF" + std::string(8, '2') + payloadHex;
}

TEST_P(DeviceTest, OneByteVerdictsAreMapped) {
  const Bytes cmd = {0x1D, 0x01, 0x20};  // command 24
  struct Case {
    std::optional<uint8_t> answer;
    int64_t want;
  } cases[] = {{0x00, 1}, {0x01, 0}, {0x02, 2}, {std::nullopt, 0}};
  Put("Timeout", I(300));
  for (const auto& c : cases) {
    P().Clear();
    if (c.answer) P().Add({cmd, 0, {*c.answer}});
    EXPECT_EQ(Int("devTest", {I(24)}), c.want);
  }
  P().Clear();
  P().Add({{0x1D, 0x01, 0x22}, 0, {0x00}});
  EXPECT_EQ(Int("dotCheck"), 1);
  EXPECT_EQ(Int("devTest", {I(53)}), 0);  // past the table: nothing sent
}

TEST_P(DeviceTest, DotFramesAreBuiltFromTheirTriplets) {
  struct Case {
    const char* member;
    const char* text;
    Bytes frame;  // empty: nothing sent, result 0
  } cases[] = {
      {"dotTest", "000001000007", {0x1D, 0x02, 0x23, 0x00, 0x00, 0x01, 0x07, 0x80}},
      {"dotSet", "003002009", {0x1D, 0x02, 0x23, 0x01, 0x03, 0x00, 0x7F, 0x7F, 0x09, 0x80}},
      {"dotTest", "0000010000070000050", {}},  // 19 characters
      {"dotTest", "0000010", {}},               // 7 characters
      {"dotTest", "000001", {}},                // no pair
      {"dotSet", "00124800", {}},               // not a multiple of three
      {"dotSet", "001248001", {}},              // index 248: the end mark would not fit
      {"dotSet", "00100a001", {}},              // not a digit
  };
  for (const auto& c : cases) {
    P().Clear();
    P().ClearReceived();
    P().Add({{0x1D, 0x02, 0x23}, 0, {}});
    if (!c.frame.empty()) P().Add({c.frame, 0, {0x00}});
    EXPECT_EQ(Int(c.member, {S(c.text)}), c.frame.empty() ? 0 : 1) << c.text;
    EXPECT_EQ(P().Received(), c.frame) << c.text;
  }
  // Index 247 is the last one: a frame of 255 bytes.
  std::vector<uint8_t> frame;
  unsigned pairs = 0;
  ASSERT_TRUE(BuildDotFrame(u"001247001", true, &frame, &pairs));
  EXPECT_EQ(frame.size(), 255u);
  EXPECT_EQ(frame.back(), 0x80);
}

TEST_P(DeviceTest, SilentPrinterGivesOneForDotsAndValues) {
  Put("Timeout", I(300));
  EXPECT_EQ(Int("dotTest", {S("000001000007")}), 1);
  EXPECT_EQ(Int("setDevVal", {I(12), S("0A0B")}), 1);
  EXPECT_EQ(Int("setMAC", {S(Block("AB")), I(0)}), 0);
}

TEST_P(DeviceTest, ServiceValueGoesWithItsLength) {
  const Bytes frame = {0x1D, 0x02, 0x20, 0x00, 0x02, 0x0A, 0x0B};
  P().Add({frame, 0, {0x00}});
  EXPECT_EQ(Int("setDevVal", {I(12), S("0A0B")}), 1);
  EXPECT_EQ(P().Received(), frame);
  P().ClearReceived();
  EXPECT_EQ(Int("setDevVal", {I(12), S("0A0")}), 0);  // odd digits
  EXPECT_EQ(Int("setDevVal", {I(12), S("")}), 0);
  EXPECT_TRUE(P().Received().empty());
}

TEST_P(DeviceTest, SettingsBlocksCarryTheirSumsAndTheTotalLength) {
  // Two blocks: payload sums 0x0102 + 0x03 and 0x10.
  const std::string text = Block("FF03") + Block("10");
  Bytes frame = {0x1D, 0x02, 0x62, 0x05, 0x00, 24 + 2 + 24 + 1};
  auto head = [](uint8_t hi, uint8_t lo, uint8_t len) {
    Bytes h(16, 0x11);
    h.insert(h.end(), {0x00, len, hi, lo, 0x22, 0x22, 0x22, 0x22});
    return h;
  };
  frame = Cat({frame, head(0x01, 0x02, 2), Bytes{0xFF, 0x03}});
  frame = Cat({frame, head(0x00, 0x10, 1), Bytes{0x10}});
  P().Add({frame, 0, {0x00}});
  EXPECT_EQ(Int("setMAC", {S(text), I(261)}), 2);
  EXPECT_EQ(P().Received(), frame);

  struct Case {
    std::string text;
    int64_t want;
  } bad[] = {
      {std::string(48, '0'), 0},           // 48 characters: not even a block
      {Block("AB") + "0", 0},              // odd count
      {Block("AB", 2), 1},                 // announces 2, holds 1
      {Block("AB") + std::string(48, '0'), 1},  // a second block of 48 characters
  };
  for (const auto& c : bad) {
    P().ClearReceived();
    EXPECT_EQ(Int("setMAC", {S(c.text), I(0)}), c.want) << c.text;
    EXPECT_TRUE(P().Received().empty());
  }
}

TEST_P(DeviceTest, NumericTestReadsTwoOrFourBytes) {
  P().Add({{0x1D, 0x01, 0x60, 0x0B}, 0, {0x12, 0x34}});
  EXPECT_EQ(Int("devTestEx4", {I(39), S("0B")}), 305397760);
  P().Add({{0x1D, 0x01, 0x60, 0x05}, 0, {0x00, 0x00, 0x01, 0x02}});
  EXPECT_EQ(Int("devTestEx4", {I(39), S("05")}), 258);
}

TEST_P(DeviceTest, WaitWithoutLimitEndsWithTheAnswerOrWithDisconnect) {
  Put("Timeout", I(200));
  // The answer comes long after the time-out: the read waits for it.
  std::thread late([&] {
    plat::Sleep(1500);
    usbPort->SendToHost({0, 0, 0, 7});
  });
  EXPECT_EQ(Int("devTestEx4", {I(39), S("0C")}), 7);
  late.join();
  // A test that never ends: Disconnect from another thread ends the wait.
  std::thread disconnect([&] {
    plat::Sleep(800);
    IPrnCtrl* c = Ctrl();
    uint8_t r = 0;
    c->Disconnect(&r);
  });
  EXPECT_EQ(Int("devTestEx4", {I(39), S("0D")}), 0);
  disconnect.join();
  Put("Timeout", I(kTestTimeoutMs));
  P().Query({0x1D, 0x01, 0x01}, {9});
  EXPECT_EQ(Call("getEDS", {I(22), I(1)}).AsString(), u"09");
}

TEST_P(DeviceTest, LongTestIsWaitedForByAWorker) {
  EXPECT_EQ(Int("GetdevTestExResult"), 0);
  P().Add({{0x1D, 0x01, 0x61, 0x01}, 0, {}});
  EXPECT_EQ(Int("devTestEx", {I(51), S("")}), 100);
  EXPECT_EQ(Int("GetdevTestExResult"), 100);
  // Other commands wait until the test has its verdict.
  EXPECT_EQ(Int("devTest", {I(24)}), 0);
  usbPort->SendToHost({0x03});
  EXPECT_EQ(AwaitTestResult(), 3);
  // A test that never ends: Disconnect ends the wait (no verdict), the port is usable.
  EXPECT_EQ(Int("devTestEx", {I(51), S("")}), 100);
  EXPECT_EQ(Int("Disconnect"), 1);
  EXPECT_EQ(Int("GetdevTestExResult"), kTestNoVerdict);
  P().Query({0x1D, 0x01, 0x01}, {9});
  EXPECT_EQ(Call("getEDS", {I(22), I(1)}).AsString(), u"09");
  // Releasing the object ends its wait too.
  auto other = NewObject();
  EXPECT_EQ(Call("devTestEx", {I(51), S("")}, nullptr, other.get()).AsInt64(), 100);
  other.reset();
  EXPECT_EQ(Call("getEDS", {I(22), I(1)}).AsString(), u"09");
}

INSTANTIATE_TEST_SUITE_P(IoMode, DeviceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "direct" : "rings"; });

}  // namespace
}  // namespace kp::test
