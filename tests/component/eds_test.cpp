// The EDS exchanges as scripts use them, in both ways of working of the port: queries and
// their text forms, printers that answer wrongly, too little or not at all, the settings
// write with its checksum and status byte, reset rows, restart, and the log of it all.
#include <chrono>

#include "component_fixture.h"

namespace kp::test {
namespace {

using namespace autom;

const Bytes kQuery22 = {0x1D, 0x01, 0x01};

class EdsTest : public ComponentTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { ConnectOn(3, GetParam()); }
  TestPrinter& P() { return *usbPrinter; }
  // getEDS through the interface with a sentinel, to tell "unwritten" from "empty".
  Bstr GetEds(uint16_t idx, uint16_t form) {
    Bstr out = u"unwritten";
    EXPECT_EQ(Ctrl()->getEDS(idx, form, &out), S_OK);
    return out;
  }
};

TEST_P(EdsTest, QueryInTheThreeTextForms) {
  P().Query(kQuery22, {0x0A, 0x0B, 0x0C});
  EXPECT_EQ(Call("getEDS", {I(22), I(1)}).AsString(), u"0A0B0C");
  EXPECT_EQ(Call("getEDS", {I(22), I(0)}).AsString(), u"000003010011012");
  P().Clear();
  P().Query(kQuery22, {0x41, 0x00, 0x42});
  EXPECT_EQ(Call("getEDS", {I(22), I(2)}).AsString(), u"A");
  // Script engines pass numbers as they like: strings and doubles convert.
  EXPECT_EQ(Call("getEDS", {S("22"), Variant::R8(1.0)}).AsString(), u"410042");
}

TEST_P(EdsTest, ValuesComeBackAsAnArrayOfBytes) {
  P().Query(kQuery22, {7, 8, 9});
  HRESULT hr = E_FAIL;
  Variant v = Call("getEDSVal", {I(22)}, &hr);
  EXPECT_EQ(hr, S_OK);
  ASSERT_EQ(v.type(), VarType::ArrayOfVariant);
  const SafeArray* a = v.AsArray();
  int32_t lo = -1, hi = -1;
  a->GetLBound(1, &lo);
  a->GetUBound(1, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a->At(static_cast<uint32_t>(i)).type(), VarType::UI1);
    EXPECT_EQ(a->At(static_cast<uint32_t>(i)).AsInt64(), 7 + i);
  }
  v = Call("getEDSVal", {I(23)}, &hr);  // nobody answers 1D 01 10
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_TRUE(v.IsEmpty());
}

TEST_P(EdsTest, BadAnswersFailAndLeaveTheResultUnwritten) {
  struct Case {
    const char* what;
    TestPrinter::Rule rule;
  } cases[] = {
      {"wrong echo", {kQuery22, 0, {0x1D, 0x01, 0x02, 0x00, 0x01, 0x55}}},
      {"zero length", {kQuery22, 0, {0x1D, 0x01, 0x01, 0x00, 0x00}}},
      {"65535 announced, 3 sent", {kQuery22, 0, {0x1D, 0x01, 0x01, 0xFF, 0xFF, 1, 2, 3}}},
      {"short echo", {kQuery22, 0, {0x1D, 0x01}}},
      {"silent", {kQuery22, 0, {}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    P().Clear();
    P().Add(c.rule);
    EXPECT_EQ(GetEds(22, 1), u"unwritten");
    EXPECT_EQ(Call("getEDS", {I(22), I(1)}).AsString(), u"");
  }
  // Recovers at the next good answer.
  P().Clear();
  P().Query(kQuery22, {0x5A});
  EXPECT_EQ(GetEds(22, 1), u"5A");
}

TEST_P(EdsTest, IndexAboveTheTableSendsNothing) {
  P().ClearReceived();
  EXPECT_EQ(GetEds(53, 1), u"unwritten");
  EXPECT_EQ(GetEds(65535, 1), u"unwritten");
  HRESULT hr = S_OK;
  Call("getEDSVal", {I(200)}, &hr);
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_TRUE(P().Received().empty());
}

TEST_P(EdsTest, ExchangeTableImageThatFailsItsChecksIsNotLoaded) {
  const Bytes cmd44 = {0x1D, 0x03, 0x0D};
  P().Query(cmd44, {'C', 'T', 'S', 'R'});
  P().ClearReceived();
  EXPECT_EQ(GetEds(44, 1), u"unwritten");
  EXPECT_EQ(P().Count(cmd44), 1u);
}

TEST_P(EdsTest, LogRecordsWhatPassed) {
  const std::string path = TempPath("eds.log");
  Call("openLogFile", {S(path)});
  P().Query(kQuery22, {0x0A, 0x0B, 0x0C});
  Call("getEDS", {I(22), I(1)});
  P().Clear();
  P().Add({kQuery22, 0, {0x1D, 0x01, 0x02}});  // wrong echo: what came is logged anyway
  Call("getEDS", {I(22), I(1)});
  Call("saveLogFile");
  const std::string log = ReadFile(path);
  EXPECT_NE(log.find("Write Data\r\n\t1D 01 01 "), std::string::npos);
  EXPECT_NE(log.find("Read Data\r\n\t1D 01 01 00 03 "), std::string::npos);
  EXPECT_NE(log.find("Read Data\r\n\t0A 0B 0C "), std::string::npos);
  EXPECT_NE(log.find("Read Data\r\n\t1D 01 02 "), std::string::npos);
  // Every transfer starts with its mark on the same line as its end.
  EXPECT_NE(log.find(" : ~~"), std::string::npos);
}

Bstr EdsText(size_t bytes, uint8_t fill = 1) {
  std::vector<uint8_t> b(bytes, fill);
  b[16] = 0;
  b[17] = static_cast<uint8_t>(bytes - 24);
  b[18] = 0xEE;  // replaced by the checksum
  b[19] = 0xEE;
  b[24] = 200;
  Bstr t;
  for (uint8_t v : b) {
    t += static_cast<char16_t>(u'0' + v / 100);
    t += static_cast<char16_t>(u'0' + v / 10 % 10);
    t += static_cast<char16_t>(u'0' + v % 10);
  }
  return t;
}

TEST_P(EdsTest, SettingsWriteWithChecksumAndStatus) {
  const Bytes header = {0x1D, 0x02, 0x12};
  struct Case {
    const char* what;
    Bytes status;
    int want;
  } cases[] = {{"accepted", {0x00}, 2}, {"refused", {0x01}, 1}, {"silent", {}, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    P().Clear();
    P().Add({header, 0, {}});
    P().Add({{}, 25, c.status});
    P().ClearReceived();
    EXPECT_EQ(Int("setEDS", {Variant::Str(EdsText(25)), I(75)}), c.want);
    const Bytes got = P().Received();
    ASSERT_EQ(got.size(), 3u + 25u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), header);
    EXPECT_EQ(got[3 + 18], 0x00);
    EXPECT_EQ(got[3 + 19], 200);  // the sum of the payload: byte 24 alone
    EXPECT_EQ(got[3 + 17], 1);    // sent as given
  }
  // A longer block sums every payload byte.
  P().Clear();
  P().Add({header, 0, {}});
  P().Add({{}, 124, {0x00}});
  P().ClearReceived();
  EXPECT_EQ(Int("setEDS", {Variant::Str(EdsText(124, 3)), I(372)}), 2);
  const Bytes got = P().Received();
  const unsigned sum = 200 + 99 * 3;
  EXPECT_EQ(got[3 + 18], sum >> 8);
  EXPECT_EQ(got[3 + 19], sum & 0xFF);
}

TEST_P(EdsTest, SettingsTextOfTheWrongLengthSendsNothing) {
  P().ClearReceived();
  const Bstr t = EdsText(25);
  struct Case {
    Bstr text;
    int32_t len;
  } cases[] = {
      {t.substr(0, 72), 72},  // not more than 72
      {t, 74},                // not a multiple of 3
      {t, -3},
      {t, 78},                // more than the text holds
      {t, 0x7FFFFFF8},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Int("setEDS", {Variant::Str(c.text), I(c.len)}), 0) << c.len;
  }
  EXPECT_TRUE(P().Received().empty());
}

TEST_P(EdsTest, ResetRowsAndTheirStatus) {
  struct Case {
    int row;
    Bytes cmd;
  } rows[] = {{0, {0x1D, 0x02, 0x40}}, {1, {0x1D, 0x02, 0x60, 0x01}}, {4, {0x1D, 0x02, 0x61, 0x01}},
              {5, {0x1D, 0x02, 0x41}}, {6, {0x1D, 0x02, 0x42}}};
  for (auto& r : rows) {
    P().Clear();
    P().Add({r.cmd, 0, {0x00}});
    P().ClearReceived();
    EXPECT_EQ(Int("resetEDS", {I(r.row)}), 2) << r.row;
    EXPECT_EQ(P().Received(), r.cmd);
  }
  P().Clear();
  P().Add({{0x1D, 0x02, 0x40}, 0, {0x07}});
  EXPECT_EQ(Int("resetEDS", {I(0)}), 1);
  P().Clear();
  EXPECT_EQ(Int("resetEDS", {I(0)}), 0);  // no status byte
  P().ClearReceived();
  EXPECT_EQ(Int("resetEDS", {I(7)}), 0);
  EXPECT_EQ(Int("resetEDS", {I(-1)}), 0);
  EXPECT_TRUE(P().Received().empty());
}

TEST_P(EdsTest, RestartClosesTheConnection) {
  P().ClearReceived();
  EXPECT_EQ(Int("restartDev"), 1);
  EXPECT_EQ(P().Received(), (Bytes{0x1D, 0x01, 0x30}));
  EXPECT_EQ(Int("isConnected"), 0);
  EXPECT_EQ(Int("restartDev"), 0);  // no port now
  EXPECT_EQ(GetEds(22, 1), u"unwritten");
}

TEST_P(EdsTest, PrinterThatGoesAwayOrStalls) {
  P().Query(kQuery22, {1});
  usbPort->SetPresent(false);
  EXPECT_EQ(GetEds(22, 1), u"unwritten");
  EXPECT_EQ(Int("isConnected"), 0);
  usbPort->SetPresent(true);
  EXPECT_EQ(Int("Connect", {I(3)}), 1);
  EXPECT_EQ(GetEds(22, 1), u"01");
  // A link that takes nothing more: the exchange fails within its time-out. (What the
  // printer answers once the link moves again is out of step with the next command.)
  usbPort->SetStalled(true);
  EXPECT_EQ(GetEds(22, 1), u"unwritten");
  EXPECT_EQ(Int("restartDev"), 0);  // the command never left
  usbPort->SetStalled(false);
}

TEST_P(EdsTest, SilentPrinterCostsTheTimeoutPerRead) {
  Put("Timeout", I(1000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetEds(30, 1), u"unwritten");
  const double realMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(realMs * kScale, 900.0);  // not given up early
}

TEST_P(EdsTest, OneWrongOrLateAnswerCostsOneCall) {
  // A wrong echo with its length and data: the rest stays in the device's input.
  P().Add({kQuery22, 0, {0x1D, 0x01, 0x02, 0x00, 0x03, 0x0A, 0x0B, 0x0C}, 1});
  P().Query(kQuery22, {0x01});
  EXPECT_EQ(GetEds(22, 1), u"unwritten");
  EXPECT_EQ(GetEds(22, 1), u"01");
  EXPECT_EQ(GetEds(22, 1), u"01");
  // An answer that comes after the time-out is not taken for the next one.
  Put("Timeout", I(300));
  P().Clear();
  P().Add({kQuery22, 0, {}, 1});
  P().Query(kQuery22, {0x02});
  EXPECT_EQ(GetEds(22, 1), u"unwritten");
  usbPort->SendToHost({0x1D, 0x01, 0x01, 0x00, 0x01, 0xEE});
  EXPECT_EQ(GetEds(22, 1), u"02");
  EXPECT_EQ(GetEds(22, 1), u"02");
}

TEST_P(EdsTest, SettingsBlockLargerThanTheTransmitRingGoesOutWhole) {
  const size_t n = 5000;  // above the 4096-byte ring
  std::string text;
  for (size_t i = 0; i < n; ++i) text += "001";
  Bytes block(n, 0x01);
  const unsigned sum = static_cast<unsigned>(n - 24);
  block[18] = static_cast<uint8_t>(sum >> 8);
  block[19] = static_cast<uint8_t>(sum);
  const Bytes frame = Cat({Bytes{0x1D, 0x02, 0x12}, block});
  P().Add({frame, 0, {0x00}});
  P().ClearReceived();
  EXPECT_EQ(Int("setEDS", {S(text), I(static_cast<int32_t>(text.size()))}), 2);
  EXPECT_EQ(P().Received(), frame);
  // The printer is not left in the middle of a frame.
  P().Query(kQuery22, {0x07});
  EXPECT_EQ(GetEds(22, 1), u"07");
}

INSTANTIATE_TEST_SUITE_P(IoMode, EdsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "direct" : "rings"; });

}  // namespace
}  // namespace kp::test
