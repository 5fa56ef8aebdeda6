// Web-panel mode on the three cables as the configuration tool's port family drives it,
// and the files the tool sends after leaving panel mode.
#include "vp_fixture.h"

namespace vprinter::testing {
namespace {

Bytes Pad64(Bytes b) {
  b.resize(64, 0);
  return b;
}

using kp_test::ToText;

class PanelLinkTest : public VpTest {
 protected:
  plat::Device* EnterUsb() {
    plat::Device* d = Open(UsbPath());
    EXPECT_EQ(Request(d, plat::req::kUsbVendorSetCommand, H("1D 1A 01"), nullptr), plat::Err::Ok);
    Write(d, Pad64(ModeFrame(0x15)));
    auto [echo, marker] = ReadBlock(d);
    EXPECT_EQ(echo, ModeFrame(0x15));
    EXPECT_FALSE(marker);
    return d;
  }
  void LeaveUsb(plat::Device* d) {
    Write(d, Pad64(ModeFrame(0x16)));
    EXPECT_EQ(Request(d, plat::req::kUsbVendorSetCommand, H("1D 1A 1B"), nullptr), plat::Err::Ok);
    Close(d);
  }
  plat::Device* EnterParallel() {
    plat::Device* d = Open("LPT1:");
    Bytes out;
    EXPECT_EQ(Request(d, plat::req::kIeee1284Negotiate, H("08 00 02 00"), &out), plat::Err::Ok);
    EXPECT_EQ(out, H("08 00 02 00"));
    Close(d);
    d = Open("LPT1:");
    EXPECT_EQ(Read(d, 2), H("1B 5C"));
    Write(d, ModeFrame(0x15));
    EXPECT_EQ(ReadBlock(d).first, ModeFrame(0x15));
    Close(d);  // the tool reopens after every block
    return Open("LPT1:");
  }
  plat::Device* EnterSerial(uint32_t baud = 9600) {
    plat::Device* d = OpenSerial(baud);
    for (int i = 0; i < 10; ++i) {
      Write(d, {0x11});
      Write(d, {0x13});
    }
    SetLine(d, 57600);
    Write(d, ModeFrame(0x15));
    EXPECT_EQ(ReadBlock(d).first, ModeFrame(0x15));
    return d;
  }
  std::pair<Bytes, bool> Transact(plat::Device* d, const std::string& http) {
    Write(d, RequestFrame(http));
    return ReadBlock(d);
  }
  // As the tool sends a file: 100 equal parts and the rest.
  void SendInParts(plat::Device* d, const Bytes& file) {
    size_t part = file.size() / 100;
    for (size_t i = 0; i < 100; ++i)
      if (part) Write(d, Bytes(file.begin() + static_cast<std::ptrdiff_t>(i * part), file.begin() + static_cast<std::ptrdiff_t>((i + 1) * part)));
    if (file.size() > 100 * part) Write(d, Bytes(file.begin() + static_cast<std::ptrdiff_t>(100 * part), file.end()));
  }
};

TEST_F(PanelLinkTest, UsbPagesFormsAndRestartMarker) {
  // The restart after the answer waits long enough (200 ms of real time) for a host on a
  // loaded sanitizer run to finish its write and read the answer first.
  PrinterConfig cfg;
  cfg.restartDelayMs = 10000;
  Make(cfg);
  printer().SetRestartMs(500);
  plat::Device* d = EnterUsb();
  EXPECT_EQ(printer().CurrentMode(Transport::Usb), Mode::Panel);
  auto [toc, m1] = Transact(d, Get("/toc.htm"));
  EXPECT_NE(ToText(toc).find("printer.htm"), std::string::npos);
  EXPECT_FALSE(m1);
  auto [saved, m2] = Transact(d, Post("/prsprinter.htm", "density=4&print_speed=high"));
  EXPECT_FALSE(m2);
  EXPECT_EQ(printer().Setting("density"), "4");
  // A change that needs a restart carries the marker; the printer restarts after answering
  // and comes back with the new serial line.
  auto [ser, m3] = Transact(d, Post("/prsser.htm", "baud=19200&frame=8E1&handshake=none"));
  EXPECT_TRUE(m3);
  ASSERT_TRUE(WaitFor([&] { return printer().GetCounters().restarts == 1; }));
  Close(d);
  ASSERT_TRUE(WaitFor([&] { return printer().Present(); }));
  EXPECT_EQ(printer().SerialLine().baud, 19200u);
  EXPECT_EQ(printer().SerialLine().parity, plat::kParityEven);
  EXPECT_EQ(printer().CurrentMode(Transport::Usb), Mode::Command);
}

TEST_F(PanelLinkTest, UsbLeaveSwallowsThePaddingAndNeedsTheVendorRequestToEnter) {
  Make();
  plat::Device* d = Open(UsbPath());
  Write(d, Pad64(ModeFrame(0x15)));  // no vendor request first
  EXPECT_TRUE(Quiet(d));
  EXPECT_EQ(printer().CurrentMode(Transport::Usb), Mode::Command);
  Close(d);
  d = EnterUsb();
  LeaveUsb(d);
  d = Open(UsbPath());
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
  EXPECT_TRUE(printer().PrintData().empty());
}

TEST_F(PanelLinkTest, ParallelNegotiatesThenAnnouncesItselfOnceAfterTheReopen) {
  Make();
  plat::Device* d = Open("LPT1:");
  Write(d, ModeFrame(0x15));  // without the reverse channel: no answer
  EXPECT_TRUE(Quiet(d));
  Close(d);
  d = EnterParallel();
  EXPECT_TRUE(Quiet(d, 100));  // no second announcement
  auto [page, marker] = Transact(d, Get("/status.htm"));
  EXPECT_NE(ToText(page).find("Status"), std::string::npos);
  Close(d);
  d = Open("LPT1:");
  Write(d, ModeFrame(0x16));
  Close(d);
  EXPECT_EQ(printer().CurrentMode(Transport::Parallel), Mode::Command);
}

TEST_F(PanelLinkTest, SerialSwitchesTo57600AfterTenXonXoffPairs) {
  Make();
  plat::Device* d = EnterSerial();
  auto [page, marker] = Transact(d, Get("/ser.htm"));
  EXPECT_NE(ToText(page).find("Serial interface"), std::string::npos);
  // An oversized request is drained and answered with an error page; the link goes on.
  Bytes big = ModeFrame(0x7A);
  big.push_back(0x20);
  big.push_back(0x00);
  Write(d, Cat({big, Bytes(0x2000, 'a'), H("1B 5C")}));
  EXPECT_NE(ToText(ReadBlock(d).first).find("too large"), std::string::npos);
  EXPECT_FALSE(Transact(d, Get("/welcome.htm")).first.empty());
  Write(d, ModeFrame(0x16));
  SetLine(d, 9600);
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
}

TEST_F(PanelLinkTest, SerialReturnsToItsOwnLineWhenNoPanelCommandFollows) {
  Make();
  plat::Device* d = OpenSerial();
  for (int i = 0; i < 10; ++i) {
    Write(d, {0x11});
    Write(d, {0x13});
  }
  SleepClock(6000);
  // Whether or not its timer has run yet, the printer is back on its own line now.
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
}

TEST_F(PanelLinkTest, ConfigurationFileAfterLeavingIsAppliedThenRestarts) {
  Make();
  printer().SetRestartMs(500);
  plat::Device* d = EnterUsb();
  auto [conf, m] = Transact(d, Get("/conf.cfg"));
  std::string content;
  ASSERT_TRUE(CheckConfigFile(conf, &content));
  LeaveUsb(d);
  // Send back the printer's own file with two values changed.
  content.replace(content.find("density=3"), 9, "density=1");
  content.replace(content.find("pitch=10"), 8, "pitch=17");
  Bytes file = MakeConfigFile(content);
  SleepClock(500);
  d = Open(UsbPath());
  SendInParts(d, file);
  Write(d, Bytes(kConfigEndFrame, kConfigEndFrame + sizeof kConfigEndFrame));
  EXPECT_EQ(printer().Setting("density"), "1");
  EXPECT_EQ(printer().Setting("pitch"), "17");
  EXPECT_EQ(printer().LastConfigFile(), file);
  EXPECT_EQ(printer().LastImageVerdict(), ImageVerdict::Accepted);
  ASSERT_TRUE(WaitFor([&] { return printer().GetCounters().restarts == 1; }));
  Close(d);
  ASSERT_TRUE(WaitFor([&] { return printer().Present(); }));

  // A file whose tail is wrong is refused and changes nothing; no restart.
  Bytes bad = MakeConfigFile("density=5\r\n");
  bad.back() = 0;
  d = Open(UsbPath());
  Write(d, bad);
  EXPECT_EQ(printer().LastImageVerdict(), ImageVerdict::Rejected);
  EXPECT_EQ(printer().Setting("density"), "1");
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
  EXPECT_EQ(printer().GetCounters().restarts, 1u);
}

TEST_F(PanelLinkTest, FirmwareFileAfterLeavingOnParallel) {
  Make();
  printer().SetRestartMs(500);
  plat::Device* d = EnterParallel();
  Write(d, ModeFrame(0x16));
  Close(d);
  d = Open("LPT1:");
  Bytes fw = MakeFirmwareFile("FRM", Bytes(150000, 0x5A), "V2.20");
  SendInParts(d, fw);
  EXPECT_EQ(printer().LastImageVerdict(), ImageVerdict::Accepted);
  ASSERT_TRUE(WaitFor([&] { return printer().GetCounters().restarts == 1; }));
  ASSERT_TRUE(WaitFor([&] { return printer().Present(); }));
  EXPECT_EQ(printer().FirmwareVersion(), "V2.20");
  EXPECT_EQ(printer().LastFirmwareImage(), fw);
}

TEST_F(PanelLinkTest, FirmwareModeFrameOnSerialTakesTheImageOnThePanelLine) {
  Make();
  printer().SetRestartMs(500);
  plat::Device* d = EnterSerial();
  Write(d, ModeFrame(0x55));
  SetLine(d, 57600, "8N1", true);
  Bytes img = SRecordImage("V2.30", 50);
  SendInParts(d, img);
  EXPECT_EQ(printer().LastImageVerdict(), ImageVerdict::Accepted);
  ASSERT_TRUE(WaitFor([&] { return printer().GetCounters().restarts == 1; }));
  Close(d);
  ASSERT_TRUE(WaitFor([&] { return printer().Present(); }));
  EXPECT_EQ(printer().FirmwareVersion(), "V2.30");
  d = OpenSerial(9600);
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
}

}  // namespace
}  // namespace vprinter::testing
