// The installer's USB identification against the simulated world: enumeration order,
// IDs, device IDs, maker prefixes and the registry's printer interface keys.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/registry.h"
#include "platform/sim/sim_world.h"
#include "platform/world.h"
#include "transport/installer/usb_port.h"

namespace {

using installer::CUSBPort;

// Answers the device-ID request with its text (after a wait on the world's clock, if set).
class IdPeer : public plat::sim::SimPeer {
 public:
  explicit IdPeer(std::string id, uint32_t delayMs = 0) : id_(std::move(id)), delayMs_(delayMs) {}
  void OnHostData(plat::sim::SimPort&, const uint8_t*, size_t) override {}
  plat::Err OnRequest(plat::sim::SimPort&, uint32_t code, const std::vector<uint8_t>&,
                      std::vector<uint8_t>* out) override {
    // Any other request code is refused, so a test passes only if the port asks for the ID by this
    // very code.
    if (code != plat::req::kUsbGet1284Id) return plat::Err::InvalidFunction;
    // A delayed peer never hands over its text: it sleeps, then reports Timeout with `out`
    // untouched.
    if (delayMs_) {
      plat::Sleep(delayMs_);
      return plat::Err::Timeout;
    }
    // The length prefix counts its own two bytes and goes high byte first: a 23-character ID gives
    // 25, sent as 0x00 0x19.
    const size_t n = id_.size() + 2;
    *out = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out->insert(out->end(), id_.begin(), id_.end());
    return plat::Err::Ok;
  }

 private:
  std::string id_;
  uint32_t delayMs_;
};

class InstallerUsb : public ::testing::Test {
 protected:
  InstallerUsb() {
    plat::sim::SimOptions so;
    so.timeScale = 1;  // real time: the 500 ms device-ID limit stays well above scheduling noise
    auto w = std::make_unique<plat::sim::SimWorld>(so);
    // Take the raw pointer before the move: `scoped_` owns the world from then on, and `sim_` is
    // valid only as long as it lives.
    sim_ = w.get();
    scoped_ = std::make_unique<plat::ScopedWorld>(std::move(w));
  }
  plat::sim::SimPort& Attach(uint16_t vid, uint16_t pid, const std::string& serial, std::string id,
                             uint32_t delayMs = 0) {
    return sim_->AttachUsb(vid, pid, serial, std::make_shared<IdPeer>(std::move(id), delayMs));
  }
  // Key of the index-th printer interface (attach order is the key order here).
  std::string InterfaceKey(const std::string& serial) {
    // The match is by serial; an unknown one yields an empty key. `substr(4)` drops the path's
    // leading `\\?\`, which the registry key spells `##?#`.
    for (const auto& p : sim_->usb().PresentPrinterInterfaces())
      if (p.serial == serial)
        return plat::InterfaceClassKey(plat::kUsbPrintInterfaceGuid) + "\\##?#" + p.devicePath.substr(4);
    return {};
  }

  plat::sim::SimWorld* sim_;
  std::unique_ptr<plat::ScopedWorld> scoped_;
};

// ParseVidPid is static and works on text alone, so this test needs no simulated world.
TEST(InstallerUsbIds, VidAndPidOutOfPathsAndInstanceIds) {
  struct Case {
    const char* text;
    bool ok;
    const char* vid;
    const char* pid;
  };
  // Hex digits come back in upper case, and a missing VID or PID leaves both strings empty. The
  // last case shows that up to four characters are taken unchecked: after `VID_` come `12&P`,
  // after `PID_` just `5`.
  for (const Case& c : {Case{"\\\\?\\usb#vid_1a2b&pid_0c3d#x#{guid}", true, "1A2B", "0C3D"},
                        Case{"USB\\VID_1234&PID_5678\\ABC", true, "1234", "5678"},
                        Case{"USB\\VID_1234\\ABC", false, "", ""}, Case{"PID_5678", false, "", ""},
                        Case{"USB\\VID_12&PID_5", true, "12&P", "5"}}) {
    std::string vid, pid;
    EXPECT_EQ(CUSBPort::ParseVidPid(c.text, &vid, &pid), c.ok) << c.text;
    EXPECT_EQ(vid, c.vid) << c.text;
    EXPECT_EQ(pid, c.pid) << c.text;
  }
}

TEST_F(InstallerUsb, FirstPresentPrinterIsOpenedAndItsPortFound) {
  CUSBPort usb;
  std::string vid, pid, port;
  // With no printer attached each call fails, and closing reports false because nothing was
  // opened.
  EXPECT_FALSE(usb.OpenFirstPrinter(&vid, &pid));
  EXPECT_FALSE(usb.FindPortName(&port));
  EXPECT_FALSE(usb.CloseDevice());

  Attach(0x1FC9, 0x7614, "A1", "MFG:Norvik;MDL:LM-7614;");
  Attach(0x1FC9, 0x2480, "B2", "MFG:Norvik;MDL:NX-2480;");
  // Nothing is open at this point, so FindPortName has to open the printer itself.
  ASSERT_TRUE(usb.FindPortName(&port));
  EXPECT_EQ(port, "USB001");
  EXPECT_TRUE(usb.IsOpen()) << "the printer stays open after FindPortName";
  EXPECT_TRUE(usb.CloseDevice());
  EXPECT_FALSE(usb.CloseDevice());

  // With the first one gone the second is the first present printer.
  sim_->Port(sim_->usb().PresentPrinterInterfaces()[0].devicePath)->SetPresent(false);
  ASSERT_TRUE(usb.OpenFirstPrinter(&vid, &pid));
  EXPECT_EQ(pid, "2480");
  // The number belongs to the device, not to its place among the present ones: the second printer
  // stays USB002 although it is now found first.
  ASSERT_TRUE(usb.FindPortName(&port));
  EXPECT_EQ(port, "USB002");
}

TEST_F(InstallerUsb, PortNumbersAndInterfaceValues) {
  Attach(0x1FC9, 0x7614, "A1", "MFG:Norvik;MDL:LM-7614;");
  const std::string key = InterfaceKey("A1");
  plat::Registry& reg = sim_->registry();
  CUSBPort usb;
  std::string port;
  for (auto [number, name] : {std::pair<uint32_t, const char*>{12, "USB012"}, {123, "USB123"}}) {
    // The number is rewritten while the same `usb` object stays in use, so each pass must see the
    // new value. Names are padded to three digits: 12 gives USB012.
    reg.SetValue(plat::Hive::LocalMachine, key + "\\#\\Device Parameters", "Port Number", plat::RegValue::Dword(number));
    ASSERT_TRUE(usb.FindPortName(&port));
    EXPECT_EQ(port, name);
  }

  std::string v;
  bool noMore = false;
  EXPECT_TRUE(usb.QueryInterfaceValue(1, 0, &v, 520, &noMore));
  // `rfind` with position 0 is a starts-with test; the rest of the path is left unchecked.
  EXPECT_EQ(v.rfind("\\\\?\\USB#VID_1FC9&PID_7614#A1#", 0), 0u) << v;
  // `noMore` tells two failures apart: a buffer too small leaves it false, while running out of
  // entries sets it.
  EXPECT_FALSE(usb.QueryInterfaceValue(1, 0, &v, 10, &noMore)) << "a value larger than the caller's buffer";
  EXPECT_FALSE(noMore);
  EXPECT_FALSE(usb.QueryInterfaceValue(0, 1, &v, 520, &noMore));
  EXPECT_TRUE(noMore);
}

TEST_F(InstallerUsb, MakerAndModelOfTheDeviceId) {
  struct Case {
    const char* id;
    bool ok;
    const char* makerModel;
    bool own;
  };
  // Maker and model are joined without a separator, under short or long field names, and fields
  // between them are skipped. The own-maker check is case-sensitive. A missing field or an
  // unclosed last one fails; so does the long model, whose 62 characters plus 6 of the maker
  // exceed the 64-byte buffer.
  for (const Case& c : {Case{"MFG:Pellam;MDL:LM-7614;", true, "PellamLM-7614", true},
                        Case{"MANUFACTURER:Brane-Tech;MODEL:X1;", true, "Brane-TechX1", true},
                        Case{"MFG:PELLAM;CMD:ESC;MDL:A;", true, "PELLAMA", true},
                        Case{"MFG:pellam;MDL:LM-7614;", true, "pellamLM-7614", false},
                        Case{"MFG:Epson;MDL:LQ-300;", true, "EpsonLQ-300", false},
                        Case{"MANUFACTURER:Norvik;", false, "", false},
                        Case{"MDL:LM-7614;", false, "", false},
                        Case{"MFG:Norvik;MDL:LM-7614", false, "", false},
                        Case{"MFG:Norvik;MDL:" "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ;", false, "", false}}) {
    // Each case needs a world of its own: printers added to the fixture's world would pile up, and
    // the first would be opened every time.
    plat::sim::SimOptions so;
    so.timeScale = 1;  // real time: the 500 ms device-ID limit stays well above scheduling noise
    auto w = std::make_unique<plat::sim::SimWorld>(so);
    w->AttachUsb(0x1FC9, 0x7614, "A1", std::make_shared<IdPeer>(c.id));
    plat::ScopedWorld scoped(std::move(w));
    // Declared after `scoped`, so it is destroyed while its world still exists.
    CUSBPort usb;
    std::string vid, pid, own;
    ASSERT_TRUE(usb.OpenFirstPrinter(&vid, &pid));
    char buf[64] = {};
    // No case has a result of 99 characters, so a matching length proves the call wrote it.
    unsigned len = 99;
    EXPECT_EQ(usb.GetMakerModel(buf, sizeof buf, &len), c.ok) << c.id;
    if (c.ok) {
      EXPECT_STREQ(buf, c.makerModel);
      EXPECT_EQ(len, std::strlen(c.makerModel));
    }
    EXPECT_EQ(usb.IsOwnMaker(&own), c.own) << c.id;
    if (c.own) {
      EXPECT_EQ(own, c.makerModel);
    }
    std::string uri;
    // The URI has no 64-byte limit: a long model still names its device.
    EXPECT_EQ(usb.DeviceUriOfPort("USB001", &uri), c.ok || std::strlen(c.id) > 60) << c.id;
  }
}

TEST_F(InstallerUsb, DeviceUriOfTheAttachedPrinter) {
  Attach(0x1FC9, 0x7614, "VP01", "MFG:Norvik;MDL:LM-7614+;CLS:PRINTER;");
  Attach(0x1FC9, 0x2480, "X", "MFG:Norvik Ltd;MDL:NX 2480;SN:S/N 7;");
  CUSBPort usb;
  std::string uri;
  // This ID has no SN field, so the serial comes from the USB device; `+` is escaped as %2B.
  ASSERT_TRUE(usb.DeviceUriOfPort("USB001", &uri));
  EXPECT_EQ(uri, "usb://Norvik/LM-7614%2B?serial=VP01");
  // Here the SN field wins over the attached serial "X", and the port name matches in lower case.
  ASSERT_TRUE(usb.DeviceUriOfPort("usb002", &uri));
  EXPECT_EQ(uri, "usb://Norvik%20Ltd/NX%202480?serial=S%2FN%207");
  EXPECT_FALSE(usb.DeviceUriOfPort("USB003", &uri));
  EXPECT_FALSE(usb.DeviceUriOfPort("LPT1:", &uri));
}

TEST_F(InstallerUsb, PrinterThatDoesNotAnswerTheDeviceIdGivesUpAfter500Ms) {
  // The peer would end the request only after 1500 ms, so a return between 500 and 1500 ms must
  // come from GetDeviceId's own limit.
  Attach(0x1FC9, 0x7614, "A1", "", 1500);
  CUSBPort usb;
  std::string vid, pid;
  ASSERT_TRUE(usb.OpenFirstPrinter(&vid, &pid));
  uint8_t buf[1024];
  unsigned got = 0;
  const uint64_t start = plat::clock().NowMs();
  EXPECT_FALSE(usb.GetDeviceId(buf, sizeof buf, &got));
  const uint64_t waited = plat::clock().NowMs() - start;
  EXPECT_GE(waited, 500u);
  EXPECT_LT(waited, 1500u);
  // The first request is still sleeping in the peer when this second one is made.
  EXPECT_FALSE(usb.GetDeviceId(buf, sizeof buf, &got)) << "still no answer";
  EXPECT_TRUE(usb.CloseDevice());  // waits for the request to end by itself
}

}  // namespace
