// Firmware and print downloads as scripts drive them, against the virtual printer on every
// cable and in both ways of working of the port, and against a test printer for the
// faults: a verdict that never comes, a cable pulled in the middle, a second download, an
// object released while its worker runs. Also the small file members and their dialogs.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "component_fixture.h"
#include "platform/dialogs.h"
#include "platform/text.h"
#include "vprinter/virtual_printer.h"

namespace kp::test {
namespace {

using namespace autom;

std::string SRecord(const std::string& version, int records) {
  auto rec = [](char type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> all;
    all.reserve(body.size() + 2);
    all.push_back(static_cast<uint8_t>(body.size() + 1));
    for (uint8_t b : body) all.push_back(b);
    unsigned sum = 0;
    for (uint8_t b : all) sum += b;
    all.push_back(static_cast<uint8_t>(~sum));
    std::string s = "S";
    s += type;
    char h[3];
    for (uint8_t b : all) {
      std::snprintf(h, sizeof h, "%02X", b);
      s += h;
    }
    return s + "\r\n";
  };
  std::vector<uint8_t> s0;
  s0.reserve(2 + version.size());
  s0.push_back(0);
  s0.push_back(0);
  for (char c : version) s0.push_back(static_cast<uint8_t>(c));
  std::string text = rec('0', s0);
  for (int i = 0; i < records; ++i) {
    std::vector<uint8_t> d;
    d.reserve(18);
    d.push_back(static_cast<uint8_t>(i >> 8));
    d.push_back(static_cast<uint8_t>(i));
    for (int k = 0; k < 16; ++k) d.push_back(static_cast<uint8_t>(i * 31 + k));
    text += rec('1', d);
  }
  return text + rec('9', {0, 0});
}

class DownloadBase : public ComponentTest {
 protected:
  using ComponentTest::ComponentTest;
  std::string File(const std::string& name, const std::string& bytes) {
    const std::string p = TempPath(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Polls updateState on the scaled clock until `done` holds; the last value.
  int64_t AwaitState(const std::function<bool(int64_t)>& done, uint32_t clockMs = 60000) {
    int64_t v = 0;
    for (uint32_t t = 0; t < clockMs; t += 20) {
      v = Int("updateState");
      if (done(v)) return v;
      plat::Sleep(20);
    }
    return v;
  }
  static bool Final(int64_t v) { return v < 0 || v == 1000; }
};

// ---- against the virtual printer -------------------------------------------------------------

class VpDownloadTest : public DownloadBase, public ::testing::WithParamInterface<bool> {
 protected:
  VpDownloadTest() : DownloadBase(false, false, false) {
    printer = std::make_shared<vprinter::VirtualPrinter>();
    printer->SetClock(world_->clock());
    const auto& c = printer->config();
    printer->BindPort(vprinter::Transport::Usb, &world_->AttachUsb(c.vid, c.pid, c.serial, printer->UsbPeer()));
    printer->BindPort(vprinter::Transport::Parallel, &world_->AttachParallel(1, printer->ParallelPeer()));
    printer->BindPort(vprinter::Transport::Serial, &world_->AttachSerial(1, printer->SerialPeer()));
    printer->SetRestartMs(300);
  }
  // A restart may still be pending: the printer stops before the base's world goes.
  ~VpDownloadTest() override { printer->Stop(); }
  void Connect(int portType) {
    Put("Timeout", I(kTestTimeoutMs));
    Put("ioMode", I(GetParam() ? 1 : 0));
    ASSERT_EQ(Int("Connect", {I(portType)}), portType == 3 ? 1 : portType == 2 ? 2 : 3);
    Put("Timeout", I(500));  // the pause before a download
  }
  std::shared_ptr<vprinter::VirtualPrinter> printer;
};

TEST_P(VpDownloadTest, PrintDataReachesThePrinterWholeOnEveryCable) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "Invoice line " + std::to_string(i) + "\r\n";
  const std::string path = File("print.prn", text);
  for (int portType : {3, 2, 1}) {
    SCOPED_TRACE(portType);
    printer->ClearPrintData();
    Connect(portType);
    EXPECT_EQ(Int("printData", {S(path)}), 1);
    EXPECT_EQ(AwaitState(Final), 1000);
    EXPECT_EQ(Int("isConnected"), 1);  // the connection stays
    Put("Timeout", I(kTestTimeoutMs));
    EXPECT_EQ(Call("getEDS", {I(2), I(2)}).AsString(), u"LM-7614");
    const auto got = printer->PrintData();
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
  }
}

TEST_P(VpDownloadTest, FirmwareUpdateReachesItsVerdictOnEveryCable) {
  const std::string good = File("fw.mot", SRecord("V3.00", 40));
  const std::string bad = File("bad.mot", std::string(3000, 'x'));
  const std::string log = TempPath("fw.log");
  Call("openLogFile", {S(log)});
  for (int portType : {3, 2, 1}) {
    SCOPED_TRACE(portType);
    Connect(portType);
    EXPECT_EQ(Int("updateVersion", {S(good)}), 1);
    EXPECT_EQ(AwaitState([](int64_t v) { return v < 0; }), -2);
    EXPECT_EQ(Int("isConnected"), 0);
    if (portType == 3) {
      EXPECT_EQ(Int("PID"), 0);
      EXPECT_EQ(Int("VID"), 0);
    }
    plat::Sleep(1500);  // the printer restarts
  }
  EXPECT_EQ(printer->FirmwareVersion(), "V3.00");
  // An image the printer refuses; with initDevice the printer is not restarted.
  Put("initDevice", I(1));
  Connect(3);
  EXPECT_EQ(Int("updateVersion", {S(bad)}), 1);
  EXPECT_EQ(AwaitState([](int64_t v) { return v < 0; }), -3);
  Call("saveLogFile");
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("Update FW start\r\n"), std::string::npos);
  EXPECT_NE(text.find("Update FW Send Finish\r\n"), std::string::npos);
  EXPECT_NE(text.find("Update FW  Success...\r\n"), std::string::npos);
  EXPECT_NE(text.find("Update FW  Device restart...\r\n"), std::string::npos);
  EXPECT_NE(text.find("Update FW  Fail...\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(IoMode, VpDownloadTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "direct" : "rings"; });

// ---- faults, against the test printer -------------------------------------------------------

class DownloadFaultTest : public DownloadBase, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ConnectOn(3, GetParam());
    usbPrinter->Echo({0x1D, 0x02, 0x50});
    Put("Timeout", I(300));
  }
  std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
  }
};

TEST_P(DownloadFaultTest, VerdictThatNeverComesEndsWithItsOwnState) {
  const std::string path = File("fw.mot", Pattern(1000));
  const std::string log = TempPath("nv.log");
  Call("openLogFile", {S(log)});
  EXPECT_EQ(Int("updateVersion", {S(path)}), 1);
  // The USB printer keeps Select on and never shows Paper Empty: 300 polls, then -4.
  EXPECT_EQ(AwaitState([](int64_t v) { return v < 0; }, 80000), -4);
  EXPECT_EQ(Int("isConnected"), 0);
  Call("saveLogFile");
  EXPECT_NE(ReadFile(log).find("Update FW  Fail...\r\n"), std::string::npos);
}

TEST_P(DownloadFaultTest, CablePulledInTheMiddleStopsWithoutSendingTwice) {
  const std::string data = Pattern(200000);
  const std::string path = File("big.prn", data);
  // The printer stops taking bytes half way, so the pull surely comes in the middle however
  // late this thread sees the progress. The port's transfer time-out (taken at Connect) is
  // long, so that the pull and not the stall ends the transfer; the download's own pause
  // before it starts follows the short Timeout set afterwards.
  ASSERT_EQ(Int("Disconnect"), 1);
  Put("Timeout", I(60000));
  ASSERT_EQ(Int("Connect", {I(3)}), 1);
  Put("Timeout", I(300));
  usbPort->SetRate(200000);
  usbPrinter->ClearReceived();
  usbPrinter->StallAfter(data.size() / 2);
  EXPECT_EQ(Int("printData", {S(path)}), 1);
  EXPECT_GT(AwaitState([](int64_t v) { return v > 0 || v < 0; }), 0);
  usbPort->SetPresent(false);
  EXPECT_EQ(AwaitState([](int64_t v) { return v < 0 || v == 1000; }), -1);
  const Bytes got = usbPrinter->Received();
  EXPECT_LT(got.size(), data.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), data.substr(0, got.size()));
}

TEST_P(DownloadFaultTest, SecondDownloadIsRefusedAndReleaseEndsTheWorker) {
  const std::string data = Pattern(100000);
  const std::string path = File("job.prn", data);
  usbPort->SetRate(100000);
  usbPrinter->ClearReceived();
  EXPECT_EQ(Int("printData", {S(path)}), 1);
  EXPECT_EQ(Int("printData", {S(path)}), 0);
  EXPECT_EQ(Int("updateVersion", {S(path)}), 0);
  auto other = NewObject();
  EXPECT_EQ(Call("printData", {S(path)}, nullptr, other.get()).AsInt64(), 0);  // the port is busy
  EXPECT_EQ(AwaitState(Final), 1000);
  EXPECT_EQ(usbPrinter->Received().size(), data.size());
  // A worker whose object goes ends with it; the port stays usable.
  usbPort->SetRate(20000);
  EXPECT_EQ(Call("printData", {S(path)}, nullptr, other.get()).AsInt64(), 1);
  AwaitState([](int64_t v) { return v > 0; });
  other.reset();
  EXPECT_EQ(Int("updateState"), -1);
  usbPort->SetRate(0);
  Put("Timeout", I(kTestTimeoutMs));
  EXPECT_EQ(Int("Connect", {I(3)}), 1);
}

TEST_P(DownloadFaultTest, BadFilesStartNothing) {
  const std::string dir = TempPath("");
  for (const std::string& p : {TempPath("missing.prn"), File("empty.prn", ""), dir}) {
    usbPrinter->ClearReceived();
    EXPECT_EQ(Int("printData", {S(p)}), 0) << p;
    EXPECT_EQ(Int("updateState"), 0);
    EXPECT_TRUE(usbPrinter->Received().empty());
  }
  // The firmware command goes first; without a file nothing follows it.
  usbPrinter->ClearReceived();
  EXPECT_EQ(Int("updateVersion", {S(TempPath("missing.mot"))}), 0);
  EXPECT_EQ(usbPrinter->Received(), (Bytes{0x1D, 0x02, 0x50}));
  EXPECT_EQ(Int("isConnected"), 1);
}

INSTANTIATE_TEST_SUITE_P(IoMode, DownloadFaultTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "direct" : "rings"; });

// ---- file members ---------------------------------------------------------------------------

class FileMembersTest : public DownloadBase {
 protected:
  FileMembersTest() {
    world_->SetDialogs(dialogs);
  }
  std::shared_ptr<plat::QueuedDialogs> dialogs = std::make_shared<plat::QueuedDialogs>();
  std::u16string U(const std::string& s) { return plat::Utf8ToUtf16(s); }
};

TEST_F(FileMembersTest, FileSizeHonoursOtherOpenersWithoutSharing) {
  const std::string p = File("seven.bin", "1234567");
  EXPECT_EQ(Int("FileSize", {S(p)}), 7);
  EXPECT_EQ(Int("FileSize", {S(TempPath("none"))}), 0);
  const int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);  // another program reads it
  EXPECT_EQ(Int("FileSize", {S(p)}), 0);
  ::close(fd);
  EXPECT_EQ(Int("FileSize", {S(p)}), 7);
}

TEST_F(FileMembersTest, ExportAndImportAreTheTwoHalvesOfOneFormat) {
  const std::string p = File("eds.cfg", "old contents that are longer");
  dialogs->Push(std::nullopt);  // Cancel
  EXPECT_EQ(Int("Export", {S("abcdef"), I(6)}), 0);
  EXPECT_EQ(ReadFile(p), "old contents that are longer");
  dialogs->Push(U(p.substr(0, p.size() - 4)));  // the default extension is added
  EXPECT_EQ(Int("Export", {S("abcdef"), I(6)}), 2);
  EXPECT_EQ(ReadFile(p), std::string("a\0b\0c\0d\0e\0f\0", 12));
  dialogs->Push(U(TempPath("new.cfg")));  // the dialog accepts only an existing file
  EXPECT_EQ(Int("Export", {S("abc"), I(3)}), 0);
  dialogs->Push(U(p));
  EXPECT_EQ(Int("Export", {S("abc"), I(9)}), 1);  // more characters than the text holds
  dialogs->Push(U(p));
  EXPECT_EQ(Call("Import").AsString(), u"abcdef");
  const std::string odd = File("odd.cfg", std::string("A\0B\0C\0D", 7));
  dialogs->Push(U(odd));
  EXPECT_EQ(Call("Import").AsString(), u"ABC");
  dialogs->Push(std::nullopt);
  HRESULT hr = E_FAIL;
  EXPECT_EQ(Call("Import", {}, &hr).AsString(), u"");
  EXPECT_EQ(hr, S_OK);
  const auto asked = dialogs->Asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(asked.front().save);
  EXPECT_EQ(asked.front().filters.at(0).label, u"cfg(*.cfg)");
  EXPECT_EQ(asked.front().defaultExtension, u"cfg");
}

TEST_F(FileMembersTest, DownloadFileDialogGivesThePathOnly) {
  const std::string p = File("fw.mot", "S0");
  dialogs->Push(U(p));
  EXPECT_EQ(Call("GetDownLoadFile").AsString(), U(p));
  dialogs->Push(U(TempPath("gone.mot")));
  EXPECT_EQ(Call("GetDownLoadFile").AsString(), u"");
  const auto asked = dialogs->Asked();
  EXPECT_FALSE(asked.front().save);
  EXPECT_EQ(asked.front().filters.at(0).pattern, u"*.mot");
  EXPECT_EQ(asked.front().maxPathChars, 520u);
}

}  // namespace
}  // namespace kp::test
