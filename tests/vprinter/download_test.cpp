// Firmware download entered by command, with the verdict on each cable's status lines;
// the parallel register handshake; the serial line model; line rates.
#include "vp_fixture.h"

namespace vprinter::testing {
namespace {

class DownloadTest : public VpTest {
 protected:
  void SendImage(plat::Device* d, const Bytes& img) {
    for (size_t pos = 0; pos < img.size(); pos += 65536)
      Write(d, Bytes(img.begin() + static_cast<std::ptrdiff_t>(pos),
                     img.begin() + static_cast<std::ptrdiff_t>(std::min(img.size(), pos + 65536))));
  }
  uint8_t UsbStatus(plat::Device* d) {
    Bytes st;
    EXPECT_EQ(Request(d, plat::req::kUsbGetLptStatus, {}, &st), plat::Err::Ok);
    return st.empty() ? 0xFF : st[0];
  }
  uint8_t ParStatus(plat::Device* d) {
    Bytes st;
    EXPECT_EQ(Request(d, plat::req::kParQueryInformation, {}, &st), plat::Err::Ok);
    return st.empty() ? 0xFF : st[0];
  }
};

TEST_F(DownloadTest, UsbVerdictOnPortStatusThenResetRestarts) {
  // The image goes in several writes; a pause between them longer than the printer's
  // image silence (3 s) ends the image. At scale 5 that is 600 ms of real time, well above
  // a loaded machine's scheduling noise (at 50 it was 60 ms), and the verdict's hold (60 s)
  // cannot run out before the host's reset.
  Make({}, 5);
  printer().SetRestartMs(500);
  plat::Device* d = Open(UsbPath());
  EXPECT_EQ(Exchange(d, H("1D 02 50"), 3), H("1D 02 50"));
  Close(d);  // the host reopens before it sends
  d = Open(UsbPath());
  EXPECT_EQ(UsbStatus(d), 0x18);
  SendImage(d, SRecordImage("V3.10", 3000));
  EXPECT_EQ(UsbStatus(d), 0x08);  // Select dropped: success
  EXPECT_EQ(Request(d, plat::req::kUsbVendorSetCommand, H("02 00 00"), nullptr), plat::Err::Ok);
  ASSERT_TRUE(WaitFor([&] { return printer().GetCounters().restarts == 1; }));
  Close(d);
  ASSERT_TRUE(WaitFor([&] { return printer().Present(); }));
  EXPECT_EQ(printer().FirmwareVersion(), "V3.10");

  d = Open(UsbPath());
  EXPECT_EQ(Exchange(d, H("1D 02 50"), 3), H("1D 02 50"));
  Write(d, Bytes(5000, 'x'));  // not an image: the verdict comes when the sender stops
  ASSERT_TRUE(WaitFor([&] { return (UsbStatus(d) & 0x20) != 0; }));
  EXPECT_EQ(UsbStatus(d), 0x38);  // Select kept, Paper Empty: failure
  EXPECT_EQ(printer().LastImageVerdict(), ImageVerdict::Rejected);
  EXPECT_EQ(printer().FirmwareVersion(), "V3.10");
}

TEST_F(DownloadTest, ParallelVerdictOnSelectedThenInitRestarts) {
  Make({}, 5);  // the image's writes and the verdict's hold, as above
  printer().SetRestartMs(500);
  plat::Device* d = Open("LPT1:");
  EXPECT_EQ(Exchange(d, H("1D 02 50"), 3), H("1D 02 50"));
  SendImage(d, MakeFirmwareFile("FLA", Bytes(70000, 1), "V3.20"));
  EXPECT_EQ(ParStatus(d), 0x00);  // Selected clear: success
  EXPECT_EQ(Request(d, plat::req::kParSetInformation, {plat::kParInit}, nullptr), plat::Err::Ok);
  EXPECT_EQ(Request(d, plat::req::kParSetInformation, {plat::kParInit}, nullptr), plat::Err::Ok);
  ASSERT_TRUE(WaitFor([&] { return printer().GetCounters().restarts == 1; }));
  Close(d);
  ASSERT_TRUE(WaitFor([&] { return printer().Present(); }));
  EXPECT_EQ(printer().FirmwareVersion(), "V3.20");
  // Outside a download, INIT only initialises: the printer stays.
  d = Open("LPT1:");
  EXPECT_EQ(Request(d, plat::req::kParSetInformation, {plat::kParInit}, nullptr), plat::Err::Ok);
  SleepClock(1000);
  EXPECT_EQ(printer().GetCounters().restarts, 1u);
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
}

TEST_F(DownloadTest, SerialGoesTo115200AndShowsTheVerdictOnDsr) {
  Make({}, 5);  // the DTR pulses are timed: keep them well apart from scheduling noise
  printer().SetRestartMs(500);
  plat::Device* d = OpenSerial();
  EXPECT_EQ(Exchange(d, H("1D 02 50"), 3), H("1D 02 50"));
  Write(d, kHandshake);
  EXPECT_TRUE(Quiet(d));  // the printer listens at 115200 now
  SetLine(d, 115200);
  Write(d, SRecordImage("V3.30", 20));
  EXPECT_FALSE(Modem(d) & plat::kModemDsrOn);  // DSR off: success, whatever DTR says
  // The port's printer reset: five DTR pulses 100 ms apart, then DTR low.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(d->Escape(plat::EscapeFn::ClrDtr), plat::Err::Ok);
    SleepClock(100);
    ASSERT_EQ(d->Escape(plat::EscapeFn::SetDtr), plat::Err::Ok);
    SleepClock(100);
  }
  ASSERT_EQ(d->Escape(plat::EscapeFn::ClrDtr), plat::Err::Ok);
  ASSERT_TRUE(WaitFor([&] { return printer().GetCounters().restarts == 1; }));
  Close(d);
  ASSERT_TRUE(WaitFor([&] { return printer().Present(); }));
  EXPECT_EQ(printer().FirmwareVersion(), "V3.30");
  d = OpenSerial(9600);
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
}

TEST_F(DownloadTest, SerialFailureKeepsDsrOn) {
  Make();
  plat::Device* d = OpenSerial();
  EXPECT_EQ(Exchange(d, H("1D 02 50"), 3), H("1D 02 50"));
  SetLine(d, 115200);
  Bytes img = SRecordImage("V9", 5);
  img[20] ^= 0x01;  // one damaged record
  Write(d, img);
  EXPECT_EQ(printer().LastImageVerdict(), ImageVerdict::Rejected);
  ASSERT_EQ(d->Escape(plat::EscapeFn::ClrDtr), plat::Err::Ok);
  EXPECT_TRUE(Modem(d) & plat::kModemDsrOn);
}

TEST_F(DownloadTest, RegisterHandshakeOnlyInDownloadMode) {
  PrinterConfig cfg;
  cfg.restartMs = 500;
  Make(cfg);
  std::unique_ptr<plat::RawParallel> raw;
  ASSERT_EQ(world().OpenRawParallel(1, &raw), plat::Err::Ok);
  EXPECT_NE(raw->ReadStatus() & 0x98, 0x98);  // busy: not in download mode
  printer().EnterLptDownloadMode();
  EXPECT_EQ(raw->ReadStatus() & 0x98, 0x98);
  Bytes img = MakeFirmwareFile("FLM", Bytes(3000, 0x42), "V4.00");
  auto sendByte = [&](uint8_t b) {
    uint64_t end = world().clock().NowMs() + 5000;
    while ((raw->ReadStatus() & 0x98) != 0x98)
      if (world().clock().NowMs() > end) return false;
    raw->WriteData(b);
    raw->WriteControl(5);
    raw->WriteControl(4);
    return true;
  };
  for (uint8_t b : img) ASSERT_TRUE(sendByte(b));
  EXPECT_EQ(printer().LastImageVerdict(), ImageVerdict::Accepted);
  EXPECT_EQ(printer().LastFirmwareImage(), img);
  ASSERT_TRUE(WaitFor([&] { return printer().GetCounters().restarts == 1; }));
  ASSERT_TRUE(WaitFor([&] { return printer().Present(); }));
  EXPECT_EQ(printer().FirmwareVersion(), "V4.00");
  EXPECT_FALSE(printer().LptDownloadMode());

  // A stream that is no image: when it stops, the error line goes active.
  printer().EnterLptDownloadMode();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sendByte('z'));
  ASSERT_TRUE(WaitFor([&] { return printer().LastImageVerdict() == ImageVerdict::Rejected; }));
  // The loader still takes the line's tail until it is quiet; then the error line goes active.
  EXPECT_TRUE(WaitFor([&] { return (raw->ReadStatus() & 0x98) == 0x90; }));
  EXPECT_EQ(printer().GetCounters().restarts, 1u);
}

TEST_F(DownloadTest, RegisterBusyAfterEachStrobe) {
  PrinterConfig cfg;
  cfg.lptByteBusyUs = 600u * 1000 * 1000;  // long enough to see from any test machine
  Make(cfg);
  std::unique_ptr<plat::RawParallel> raw;
  ASSERT_EQ(world().OpenRawParallel(1, &raw), plat::Err::Ok);
  printer().EnterLptDownloadMode();
  raw->WriteData('S');
  raw->WriteControl(5);
  raw->WriteControl(4);
  EXPECT_EQ(raw->ReadStatus() & 0x98, 0x18);
  EXPECT_EQ(raw->ReadData(), 'S');
  EXPECT_EQ(raw->ReadControl(), 4);
}

TEST_F(DownloadTest, SerialBytesPassOnlyWhenBothLinesAgree) {
  PrinterConfig cfg;
  cfg.serialLine.baud = 38400;
  Make(cfg);
  plat::Device* d = OpenSerial(9600);
  Write(d, kHandshake);
  EXPECT_TRUE(Quiet(d));
  EXPECT_GE(printer().GetCounters().lineDropped, 10u);
  SetLine(d, 38400);
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
  SetLine(d, 38400, "8E1");
  Write(d, kHandshake);
  EXPECT_TRUE(Quiet(d));
  // XON/XOFF on the printer's output when its line asks for it.
  SerialSettings line = printer().SerialLine();
  line.parity = plat::kParityEven;
  line.xonXoff = true;
  printer().SetSerialLine(line);
  Write(d, {0x13});
  Write(d, kHandshake);
  EXPECT_TRUE(Quiet(d));
  Write(d, {0x11});
  EXPECT_EQ(Read(d, 10), kHandshake);
}

TEST_F(DownloadTest, LineRateFollowsTheTransport) {
  PrinterConfig cfg;
  cfg.unlimitedRate = false;
  Make(cfg, 20);
  plat::Device* com = OpenSerial(9600);  // 960 bytes per second
  uint64_t t0 = world().clock().NowMs();
  Write(com, Bytes(960, 'a'));
  EXPECT_GE(world().clock().NowMs() - t0, 900u);
  plat::Device* usb = Open(UsbPath());  // about 1 MB per second
  t0 = world().clock().NowMs();
  Write(usb, Bytes(300000, 'b'));
  EXPECT_GE(world().clock().NowMs() - t0, 270u);
  EXPECT_EQ(Exchange(usb, kHandshake, 10), kHandshake);
}

// ---- faults of long work --------------------------------------------------------------

TEST_F(DownloadTest, NoVerdictLeavesTheStatusLinesAsTheyWereUntilTheHostResets) {
  Make();
  printer().SetRestartMs(500);
  printer().SetFault({FaultKind::NoVerdict});
  plat::Device* usb = Open(UsbPath());
  plat::Device* lpt = Open("LPT1:");
  const Bytes image = SRecordImage("V3.30", 50);
  EXPECT_EQ(Exchange(usb, H("1D 02 50"), 3), H("1D 02 50"));
  SendImage(usb, image);
  EXPECT_EQ(Exchange(lpt, H("1D 02 50"), 3), H("1D 02 50"));
  SendImage(lpt, image);
  SleepClock(70000);  // longer than the verdict would be held
  EXPECT_EQ(UsbStatus(usb), 0x18);  // Select kept, no Paper Empty: no verdict
  EXPECT_EQ(ParStatus(lpt), 0x80);
  EXPECT_EQ(printer().GetCounters().restarts, 0u);
  EXPECT_EQ(printer().LastImageVerdict(), ImageVerdict::Receiving);
  const Bytes taken = printer().LastFirmwareImage();  // up to its end record
  ASSERT_GT(taken.size(), image.size() / 2);
  EXPECT_TRUE(std::equal(taken.begin(), taken.end(), image.begin()));
  EXPECT_EQ(Request(usb, plat::req::kUsbVendorSetCommand, H("02 00 00"), nullptr), plat::Err::Ok);
  ASSERT_TRUE(WaitFor([&] { return printer().GetCounters().restarts == 1; }));
  EXPECT_EQ(printer().FirmwareVersion(), "V2.10");  // never accepted
}

TEST_F(DownloadTest, DisconnectInDownloadPullsTheCableAfterThatManyBytes) {
  Make();
  plat::Device* d = Open(UsbPath());
  printer().SetFault({FaultKind::DisconnectInDownload, 1000});
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);  // commands do not count
  uint32_t n = 0;
  const Bytes job(3000, 'p');
  EXPECT_NE(d->Write(job.data(), static_cast<uint32_t>(job.size()), &n, 1000), plat::Err::Ok);
  EXPECT_EQ(printer().PrintData(), Bytes(1000, 'p'));
  EXPECT_EQ(TryOpen(UsbPath()), plat::Err::FileNotFound);
  Close(d);
  printer().ClearFault();
  d = Open(UsbPath());
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);

  // In a firmware download on the parallel cable: the image is cut, no verdict, no restart.
  plat::Device* lpt = Open("LPT1:");
  EXPECT_EQ(Exchange(lpt, H("1D 02 50"), 3), H("1D 02 50"));
  printer().SetFault({FaultKind::DisconnectInDownload, 100});
  const Bytes image = SRecordImage("V3.40", 100);
  EXPECT_NE(lpt->Write(image.data(), static_cast<uint32_t>(image.size()), &n, 1000), plat::Err::Ok);
  EXPECT_EQ(TryOpen("LPT1:"), plat::Err::FileNotFound);
  EXPECT_EQ(printer().LastImageVerdict(), ImageVerdict::Receiving);
  EXPECT_EQ(printer().GetCounters().restarts, 0u);
}

TEST_F(DownloadTest, StallInDownloadHoldsTheWriterAndLosesNothing) {
  Make();
  plat::Device* d = Open(UsbPath());
  printer().SetFault({FaultKind::StallInDownload, 1000});
  Bytes job(3000);
  for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<uint8_t>('a' + i % 26);
  Write(d, job);  // an unlimited link hands over the whole write; the printer takes 1000
  EXPECT_EQ(printer().PrintData(), Bytes(job.begin(), job.begin() + 1000));
  uint32_t n = 0;
  const Bytes more(500, 'z');
  EXPECT_EQ(d->Write(more.data(), static_cast<uint32_t>(more.size()), &n, 300), plat::Err::Timeout);
  EXPECT_EQ(n, 0u);
  printer().ClearFault();
  EXPECT_EQ(printer().PrintData(), job);
  Write(d, more);
  EXPECT_EQ(printer().PrintData(), Cat({job, more}));
}

}  // namespace
}  // namespace vprinter::testing
