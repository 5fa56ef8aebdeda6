// The parallel port: IEEE 1284 negotiation, ECP channel addresses, the connection test on
// the power-off bit, reset through INIT and the not-connected rule.
#include <optional>

#include "port_fixture.h"

namespace kp::test {
namespace {

std::vector<uint8_t> Masks(uint16_t r, uint16_t w) {
  return {static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(w),
          static_cast<uint8_t>(w >> 8)};
}

class CECPTest : public SimFixture {
 protected:
  CECPTest() {
    peer = std::make_shared<RecordingPeer>();
    world().AttachParallel(1, peer);
    peer->SetRequestHandler([this](uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
      switch (code) {
        case plat::req::kIeee1284Negotiate:
          if (negotiateErr != plat::Err::Ok) return negotiateErr;
          *out = answer ? *answer : in;  // by default the driver grants what was asked
          return plat::Err::Ok;
        case plat::req::kParQueryInformation:
          out->push_back(status);
          return plat::Err::Ok;
        case plat::req::kParSetInformation:
          return initErr;
        case plat::req::kParSetReadAddress:
        case plat::req::kParSetWriteAddress:
          out->push_back(0);
          return addressErr;
        case plat::req::kParQueryDeviceId:
          *out = {0, 8, 'M', 'F', 'G', ':', 'N', ';'};
          return plat::Err::Ok;
      }
      return plat::Err::InvalidFunction;
    });
  }
  std::vector<Request> Of(uint32_t code) {
    std::vector<Request> r;
    for (auto& q : peer->Requests())
      if (q.code == code) r.push_back(q);
    return r;
  }
  std::shared_ptr<RecordingPeer> peer;
  std::optional<std::vector<uint8_t>> answer;
  plat::Err negotiateErr = plat::Err::Ok, initErr = plat::Err::Ok, addressErr = plat::Err::Ok;
  uint8_t status = plat::kParStatusSelected | plat::kParStatusBusy;
};

TEST_F(CECPTest, Negotiation) {
  CECP port;
  EXPECT_FALSE(port.SetMode(4));  // closed
  ASSERT_TRUE(port.Open(nullptr, kDirect));
  EXPECT_FALSE(port.Open(nullptr, kDirect));  // open already
  EXPECT_TRUE(port.SetMode(1));  // the mode it is in: no request
  EXPECT_TRUE(port.SetMode(4));
  EXPECT_TRUE(port.SetMode(4));
  EXPECT_FALSE(port.SetMode(6));
  EXPECT_FALSE(port.SetMode(0));
  auto neg = Of(plat::req::kIeee1284Negotiate);
  ASSERT_EQ(neg.size(), 1u);
  EXPECT_EQ(neg[0].in, Masks(0x0780, 0x0780));

  // Nibble: read masks only; a grant of one of the asked bits is enough.
  answer = Masks(0x0004, 0);
  EXPECT_TRUE(port.SetMode(2));
  EXPECT_EQ(Of(plat::req::kIeee1284Negotiate).back().in, Masks(0x000C, 0));
  EXPECT_EQ(port.mode(), 2);

  // A grant that shares no bit, or a printer that is not there: the mode stays.
  answer = Masks(0x0001, 0x0001);
  EXPECT_FALSE(port.SetMode(5));
  negotiateErr = plat::Err::NotConnected;
  EXPECT_FALSE(port.SetMode(3));
  negotiateErr = plat::Err::InvalidFunction;
  EXPECT_FALSE(port.SetMode(3));
  EXPECT_EQ(port.mode(), 2);

  // Close puts the mode back to compatibility; Open leaves it.
  EXPECT_TRUE(port.Close());
  EXPECT_EQ(port.mode(), 1);
}

TEST_F(CECPTest, ChannelAddressesReadFirst) {
  CECP port;
  ASSERT_TRUE(port.Open(nullptr, kDirect));
  EXPECT_TRUE(port.SetChannel(0x20));
  EXPECT_TRUE(port.SetChannel(0x20));
  auto reqs = peer->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].code, plat::req::kParSetReadAddress);
  EXPECT_EQ(reqs[1].code, plat::req::kParSetWriteAddress);
  EXPECT_EQ(reqs[0].in, std::vector<uint8_t>{0x20});
  EXPECT_EQ(reqs[1].in, std::vector<uint8_t>{0x20});
  // No not-connected rule here.
  addressErr = plat::Err::NotConnected;
  EXPECT_FALSE(port.SetChannel(0x21));
  EXPECT_EQ(port.channel(), 0x20);
}

TEST_F(CECPTest, IsConnectedOnPowerOffOnly) {
  CECP port;
  EXPECT_FALSE(port.IsConnected());
  ASSERT_TRUE(port.Open(nullptr, kDirect));
  struct Case { uint8_t status; bool want; };
  for (Case c : {Case{plat::kParStatusPowerOff, false}, Case{plat::kParStatusOffline, true},
                 Case{plat::kParStatusPaperEmpty | plat::kParStatusSelected, true},
                 Case{plat::kParStatusNotConnected | plat::kParStatusPowerOff, false}}) {
    status = c.status;
    EXPECT_EQ(port.IsConnected(), c.want) << int(c.status);
  }
  uint8_t id[16];
  unsigned len = sizeof id;
  ASSERT_TRUE(port.GetDeviceId(id, &len));
  EXPECT_EQ(len, 8u);
  uint8_t st;
  len = 1;
  EXPECT_FALSE(port.GetPortStatus(&st, &len));  // a USB-only request
}

// Reset from ECP mode: back to compatibility, then INIT twice, 100 ms apart. A port
// without a printer still takes INIT.
TEST_F(CECPTest, ResetThroughInit) {
  CECP port;
  ASSERT_TRUE(port.Open(nullptr, kBuffered));
  ASSERT_TRUE(port.SetMode(4));
  peer->ClearRecords();
  EXPECT_TRUE(port.ResetPrinter());
  auto reqs = peer->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].code, plat::req::kIeee1284Negotiate);
  EXPECT_EQ(reqs[0].in, Masks(0x0002, 0x0002));
  EXPECT_EQ(reqs[1].code, plat::req::kParSetInformation);
  EXPECT_EQ(reqs[1].in, std::vector<uint8_t>{plat::kParInit});
  EXPECT_EQ(reqs[2].code, plat::req::kParSetInformation);
  EXPECT_GE(reqs[1].atMs - reqs[0].atMs, 195u);
  EXPECT_GE(reqs[2].atMs - reqs[1].atMs, 95u);
  EXPECT_EQ(port.mode(), 1);

  initErr = plat::Err::NotConnected;
  EXPECT_TRUE(port.ResetPrinter());
  initErr = plat::Err::InvalidFunction;
  EXPECT_FALSE(port.ResetPrinter());
  EXPECT_TRUE(port.Close());
}

TEST_F(CECPTest, ReconnectBackInCompatibilityMode) {
  CECP port;
  EXPECT_FALSE(port.Reconnect(true));
  ASSERT_TRUE(port.Open(nullptr, kBuffered));
  ASSERT_TRUE(port.SetMode(4));
  unsigned n = 0;
  ASSERT_TRUE(port.Write("abc", 3, &n));
  uint32_t t0 = plat::TickCount();
  ASSERT_TRUE(port.Reconnect(false));
  EXPECT_GE(plat::TickCount() - t0, 1000u);
  EXPECT_EQ(port.mode(), 1);
  EXPECT_EQ(port.TransmitRing().count, 0);
  EXPECT_TRUE(port.ReaderRunning() && port.WriterRunning());
  EXPECT_EQ(port.options() & DirectIo, 0u);
}

}  // namespace
}  // namespace kp::test
