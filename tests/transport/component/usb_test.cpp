// The USB printer port: choice by the usbprint list, device paths, the ID filter and the
// interface values, reconnecting with its fall-backs, and the printer-class requests.
#include "platform/text.h"
#include "port_fixture.h"

namespace kp::test {
namespace {

const std::u16string kPathA = u"\\\\?\\USB#VID_1234&PID_5678#ABC#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
const std::u16string kPathB = u"\\\\?\\USB#VID_ABCD&PID_00EF#XYZ#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
const std::u16string kPathSpare =
    u"\\\\?\\USB#VID_1234&PID_5678#USB_Printer#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";

class CUSBPortTest : public SimFixture {
 protected:
  CUSBPortTest() {
    peerA = std::make_shared<RecordingPeer>();
    peerB = std::make_shared<RecordingPeer>();
    a = &world().AttachUsb(0x1234, 0x5678, "ABC", peerA);
    b = &world().AttachUsb(0xABCD, 0x00EF, "XYZ", peerB);
    CUSBPort::SetLastUsbPath(u"");
  }
  void AddInterface(const std::string& name, bool linked) {
    std::string key = plat::InterfaceClassKey(plat::kUsbPrintInterfaceGuid) + "\\" + name;
    auto& reg = world().memRegistry();
    reg.SetValue(plat::Hive::LocalMachine, key, "DeviceInstance", plat::RegValue::Sz("USB\\X"));
    reg.CreateKey(plat::Hive::LocalMachine, key + "\\#\\Control");
    if (linked) reg.SetValue(plat::Hive::LocalMachine, key + "\\#\\Control", "Linked", plat::RegValue::Dword(1));
  }
  std::shared_ptr<RecordingPeer> peerA, peerB;
  plat::sim::SimPort *a, *b;
};

// The printer is chosen by its place in the service's list, whatever the filter says.
TEST_F(CUSBPortTest, OpenByListPosition) {
  CUSBPort port;
  port.SetIdFilter(0x00EF, 0xABCD);
  struct Case { uint8_t number; std::u16string path; };
  for (const Case& c : {Case{1, kPathA}, Case{2, kPathB}, Case{0, kPathA}}) {
    PortSettings s = Settings(c.number);
    ASSERT_TRUE(port.Open(&s, kDirect)) << int(c.number);
    EXPECT_EQ(port.devicePath(), c.path);
    EXPECT_EQ(CUSBPort::LastUsbPath(), c.path);
    EXPECT_EQ(port.kind(), kPortUsb);
  }
  // Open on an open port closes it first (the device is exclusive).
  PortSettings s = Settings(1);
  ASSERT_TRUE(port.Open(&s, kDirect));
  EXPECT_TRUE(a->OpenByHost());
  EXPECT_FALSE(b->OpenByHost());

  // Beyond the list, or without "Count": no open; the last good path stays.
  s.portNumber = 3;
  EXPECT_FALSE(port.Open(&s, kDirect));
  EXPECT_TRUE(port.devicePath().empty());
  EXPECT_EQ(CUSBPort::LastUsbPath(), kPathA);
  world().memRegistry().DeleteValue(plat::Hive::LocalMachine, plat::kUsbPrintEnumKey, "Count");
  s.portNumber = 1;
  EXPECT_FALSE(port.Open(&s, kDirect));
}

TEST_F(CUSBPortTest, IsConnectedFollowsFilterAndLinkedValue) {
  CUSBPort port;
  EXPECT_FALSE(port.IsConnected());  // closed
  ASSERT_TRUE(port.Open(nullptr, kDirect));
  AddInterface("##?#USB#vid_00ab&pid_00cd#lower#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}", true);
  AddInterface("##?#USB#VID_12&PID_0034#short#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}", true);
  AddInterface("##?#USB#VID_5555&PID_6666#unlinked#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}", false);

  struct Case { uint16_t pid, vid; bool want; };
  const Case cases[] = {
      {0, 0, true},            // any printer
      {0x5678, 0x1234, true},  // A
      {0x00CD, 0x00AB, true},  // lower-case name
      {0x0034, 0x0012, true},  // two digits before '&'
      {0x6666, 0x5555, false}, // not linked
      {0x5678, 0x9999, false},
  };
  for (const Case& c : cases) {
    port.SetIdFilter(c.pid, c.vid);
    EXPECT_EQ(port.IsConnected(), c.want) << std::hex << c.vid << ":" << c.pid;
  }
  // A unplugged: its "Linked" goes; B still counts for the open filter.
  port.SetIdFilter(0x5678, 0x1234);
  a->SetPresent(false);
  EXPECT_FALSE(port.IsConnected());
  port.SetIdFilter(0, 0);
  EXPECT_TRUE(port.IsConnected());
  EXPECT_TRUE(port.Close());
}

TEST_F(CUSBPortTest, QueryInterfaceValue) {
  CUSBPort port;
  std::u16string v;
  bool noMore = true;
  // Interface keys sort by name: A's before B's.
  ASSERT_TRUE(port.QueryInterfaceValue(0, 0, &v, &noMore));
  EXPECT_FALSE(noMore);
  EXPECT_EQ(v, u"USB\\VID_1234&PID_5678\\ABC");
  ASSERT_TRUE(port.QueryInterfaceValue(1, 0, &v, &noMore));
  EXPECT_EQ(v, kPathA);
  ASSERT_TRUE(port.QueryInterfaceValue(2, 0, &v, &noMore));
  EXPECT_EQ(v, u"1");
  ASSERT_TRUE(port.QueryInterfaceValue(3, 1, &v, &noMore));
  EXPECT_EQ(v, u"Virtual printer port");
  ASSERT_TRUE(port.QueryInterfaceValue(4, 1, &v, &noMore));
  EXPECT_EQ(v, u"2");

  EXPECT_FALSE(port.QueryInterfaceValue(0, 2, &v, &noMore));
  EXPECT_TRUE(noMore);
  port.SetIdFilter(0x00EF, 0xABCD);
  EXPECT_FALSE(port.QueryInterfaceValue(0, 0, &v, &noMore));  // filtered out
  EXPECT_FALSE(noMore);
  port.SetIdFilter(0, 0);

  // A name with no room for the sub-key chain is skipped, not cut.
  AddInterface("##?#USB#VID_0001&PID_0002#" + std::string(230, 'x'), true);
  EXPECT_FALSE(port.QueryInterfaceValue(0, 0, &v, &noMore));
  EXPECT_FALSE(noMore);
  // A value longer than the component keeps is refused.
  std::string big = plat::InterfaceClassKey(plat::kUsbPrintInterfaceGuid) + "\\##?#USB#VID_1234&PID_5678#ABC#" +
                    plat::kUsbPrintInterfaceGuid + "\\#\\Device Parameters";
  world().memRegistry().SetValue(plat::Hive::LocalMachine, big, "Port Description",
                                 plat::RegValue::Sz(std::string(300, 'd')));
  EXPECT_FALSE(port.QueryInterfaceValue(3, 1, &v, &noMore));

  world().memRegistry().DeleteTree(plat::Hive::LocalMachine,
                                   plat::InterfaceClassKey(plat::kUsbPrintInterfaceGuid));
  EXPECT_FALSE(port.QueryInterfaceValue(0, 0, &v, &noMore));
  EXPECT_TRUE(noMore);
}

// Reconnect: the port's own path, else the process's last path, else the same path with
// "USB_Printer" in place of the serial number. A new filter drops the own path.
TEST_F(CUSBPortTest, ReconnectFallBacks) {
  CUSBPort port, other;
  EXPECT_FALSE(port.Reconnect(false));  // closed: at once
  EXPECT_LT(plat::TickCount(), 3000u);

  port.SetIdFilter(0x5678, 0x1234);
  ASSERT_TRUE(port.Open(nullptr, kDirect));
  PortSettings s2 = Settings(2);
  ASSERT_TRUE(other.Open(&s2, kDirect));
  EXPECT_TRUE(other.Close());
  EXPECT_EQ(CUSBPort::LastUsbPath(), kPathB);

  uint32_t t0 = plat::TickCount();
  ASSERT_TRUE(port.Reconnect(false));
  EXPECT_GE(plat::TickCount() - t0, 3000u);
  EXPECT_EQ(port.devicePath(), kPathA);
  EXPECT_TRUE(port.options() & DirectIo);  // kept

  port.SetIdFilter(0x5678, 0x1234);
  EXPECT_EQ(port.devicePath(), kPathA);  // same values: kept
  port.SetIdFilter(0x5678, 0x1235);
  EXPECT_TRUE(port.devicePath().empty());
  ASSERT_TRUE(port.Reconnect(false));
  EXPECT_EQ(port.devicePath(), kPathB);
  EXPECT_TRUE(b->OpenByHost());

  // The printer comes back without its serial number.
  ASSERT_TRUE(port.Close());
  PortSettings s1 = Settings(1);
  ASSERT_TRUE(port.Open(&s1, kDirect));
  a->SetPresent(false);
  EXPECT_FALSE(port.Reconnect(true));  // no such interface yet
  EXPECT_TRUE(port.devicePath().empty());
  EXPECT_EQ(CUSBPort::LastUsbPath(), kPathSpare);  // rewritten, and kept
  EXPECT_FALSE(port.IsOpen());

  auto spare = std::make_shared<RecordingPeer>();
  world().AttachUsb(0x1234, 0x5678, "USB_Printer", spare);
  a->SetPresent(true);
  ASSERT_TRUE(port.Open(&s1, kDirect));
  a->SetPresent(false);
  CUSBPort::SetLastUsbPath(kPathA);
  ASSERT_TRUE(port.Reconnect(true));
  EXPECT_EQ(port.devicePath(), kPathSpare);
  EXPECT_EQ(CUSBPort::LastUsbPath(), kPathSpare);
}

TEST_F(CUSBPortTest, PrinterClassRequests) {
  peerA->SetRequestHandler([](uint32_t code, const std::vector<uint8_t>&, std::vector<uint8_t>* out) {
    if (code == plat::req::kUsbGet1284Id) {
      std::string id = "MFG:Norvik;MDL:LM;";
      out->push_back(0);
      out->push_back(static_cast<uint8_t>(id.size() + 2));
      out->insert(out->end(), id.begin(), id.end());
    } else if (code == plat::req::kUsbGetLptStatus) {
      out->push_back(plat::kUsbStatusSelect | plat::kUsbStatusNotError);
    }
    return plat::Err::Ok;
  });
  CUSBPort port;
  EXPECT_FALSE(port.SetChannel(3));  // closed
  ASSERT_TRUE(port.Open(nullptr, kDirect));
  EXPECT_TRUE(port.SetChannel(3));
  EXPECT_TRUE(port.SetChannel(3));  // sent again
  EXPECT_EQ(port.channel(), 3);
  EXPECT_TRUE(port.ResetPrinter());
  auto reqs = peerA->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].code, plat::req::kUsbVendorSetCommand);
  EXPECT_EQ(reqs[0].in, (std::vector<uint8_t>{1, 0, 3}));
  EXPECT_EQ(reqs[1].in, (std::vector<uint8_t>{1, 0, 3}));
  EXPECT_EQ(reqs[2].in, (std::vector<uint8_t>{2, 0, 0}));

  uint8_t id[64];
  unsigned len = sizeof id;
  ASSERT_TRUE(port.GetDeviceId(id, &len));
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id) + 2, 18), "MFG:Norvik;MDL:LM;");
  len = 4;  // too small: the part that fits, and failure
  EXPECT_FALSE(port.GetDeviceId(id, &len));
  EXPECT_EQ(len, 4u);
  uint8_t st = 0;
  len = 1;
  ASSERT_TRUE(port.GetPortStatus(&st, &len));
  EXPECT_EQ(st, plat::kUsbStatusSelect | plat::kUsbStatusNotError);

  // A printer that refuses a request: no channel change (USB has no not-connected rule).
  peerA->SetRequestHandler([](uint32_t, const std::vector<uint8_t>&, std::vector<uint8_t>*) {
    return plat::Err::NotConnected;
  });
  EXPECT_FALSE(port.SetChannel(4));
  EXPECT_EQ(port.channel(), 3);
  EXPECT_FALSE(port.ResetPrinter());
}

}  // namespace
}  // namespace kp::test
