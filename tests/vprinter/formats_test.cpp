// The printer's formats, settings and pages on their own: file heads, S-records, image
// ends, block checksums, the exchange table check, the settings store and the web pages.
#include <gtest/gtest.h>

#include <cstring>

#include "vp_fixture.h"
#include "vprinter/panel.h"
#include "vprinter/settings.h"

namespace vprinter::testing {
namespace {

TEST(FirmwareFile, TypeDecidesLengthOffsetAndSize) {
  struct Case {
    std::string type;
    // lengthAt is the index of the length byte, extra the number of bytes the format adds around
    // the payload. A FLA file with 100 payload bytes is therefore 137 bytes long with f[33] ==
    // 100; a MON file is 146 long with f[34] == 100.
    size_t lengthAt, extra;
  } cases[] = {{"FLA", 33, 37}, {"FLM", 34, 38}, {"MON", 34, 46}, {"FRM", 33, 41}};
  for (const Case& c : cases) {
    Bytes f = MakeFirmwareFile(c.type, Bytes(100, 0xEE), "V9.99");
    EXPECT_EQ(f.size(), 100 + c.extra) << c.type;
    EXPECT_EQ(f[c.lengthAt], 100) << c.type;
    EXPECT_TRUE(CheckFirmwareFile(f)) << c.type;
    EXPECT_EQ(FirmwareFileVersion(f), "V9.99");
    // One surplus byte must be enough for a refusal: the size has to match the stated length
    // exactly, not merely reach it.
    Bytes longer = f;
    longer.push_back(0);
    EXPECT_FALSE(CheckFirmwareFile(longer)) << c.type;
  }
  Bytes f = MakeFirmwareFile("FLA", Bytes(10, 1), "");
  // Copies three bytes without the literal's terminator, so the file keeps its size and only the
  // changed tag can cause the refusal.
  std::memcpy(f.data() + 13, "XYZ", 3);
  EXPECT_FALSE(CheckFirmwareFile(f));
  // A fresh file is needed here; the one above is already refused, and the next check would pass
  // for the old reason.
  f = MakeFirmwareFile("FLA", Bytes(10, 1), "");
  f[5] = 'm';
  EXPECT_FALSE(CheckFirmwareFile(f));
}

TEST(ConfigFile, ShapeIsCheckedWhole) {
  Bytes f = MakeConfigFile("pins=24\r\n");
  std::string content;
  ASSERT_TRUE(CheckConfigFile(f, &content));
  EXPECT_EQ(content, "pins=24\r\n");
  Bytes bad = f;
  bad.back() = 0x00;  // tail not ESC backslash
  EXPECT_FALSE(CheckConfigFile(bad, nullptr));
  // Starts again from the good file, so that the tail is intact and the length byte is the only
  // thing wrong.
  bad = f;
  bad[11] += 1;  // length does not fit the size
  EXPECT_FALSE(CheckConfigFile(bad, nullptr));
}

TEST(SRecords, CompleteAtTerminationValidOnlyWhenEveryRecordIsRight) {
  Bytes img = SRecordImage("V3.00");
  SRecordChecker c;
  Bytes withTail = Cat({img, Str("trailing")});
  // Feed returns how many bytes it took. It has to stop at the termination record, so that
  // "trailing" is left to the caller.
  size_t used = c.Feed(withTail.data(), withTail.size());
  EXPECT_TRUE(c.Complete());
  EXPECT_TRUE(c.Valid());
  EXPECT_EQ(c.Header(), "V3.00");
  EXPECT_LE(used, img.size());
  EXPECT_GE(used, img.size() - 2);  // the last line end may stay behind

  Bytes bad = img;
  // The swap puts in a different hex digit whatever stood there, so the line still reads as a
  // record but its checksum no longer fits.
  bad[30] = bad[30] == 'A' ? 'B' : 'A';  // a digit of the first data record
  SRecordChecker c2;
  c2.Feed(bad.data(), bad.size());
  // The end and the verdict are separate: a damaged record spoils Valid, yet the termination
  // record still completes the image.
  EXPECT_TRUE(c2.Complete());
  EXPECT_FALSE(c2.Valid());

  // Zero data records: an image that carries nothing to store is not valid, even with nothing
  // damaged in it.
  Bytes noData = SRecordImage("x", 0);
  SRecordChecker c3;
  c3.Feed(noData.data(), noData.size());
  EXPECT_FALSE(c3.Valid());
}

TEST(ImageReceiver, EndsByFormatOrBySilence) {
  Bytes fw = MakeFirmwareFile("MON", Bytes(5000, 7), "V4");
  ImageReceiver r;
  // Fed in awkward pieces across the head.
  size_t pos = 0;
  // The file is 5046 bytes: 5000 of payload and 46 that MON adds. The pieces end at 1, 6, 26 and
  // 66, so the length byte at index 34 comes only with the fourth, and min cuts the last step from
  // 10000 to the remaining 4980. Each piece must be taken whole.
  for (size_t step : {1u, 5u, 20u, 40u, 10000u}) {
    size_t k = std::min(step, fw.size() - pos);
    EXPECT_EQ(r.Feed(fw.data() + pos, k), k);
    pos += k;
  }
  EXPECT_TRUE(r.Complete());
  EXPECT_TRUE(r.Valid());
  EXPECT_EQ(r.Version(), "V4");
  EXPECT_EQ(r.Feed(fw.data(), 1), 0u);  // nothing more after the end

  ImageReceiver other;
  // These bytes start neither a firmware file nor an S-record, so no format can tell where they
  // end. The receiver stays open until EndByIdle closes it, and then the verdict is negative.
  Bytes junk(3000, 'x');
  other.Feed(junk.data(), junk.size());
  EXPECT_FALSE(other.Complete());
  other.EndByIdle();
  EXPECT_FALSE(other.Valid());

  // The argument caps the image size. Going over it must end the image as invalid, not leave the
  // receiver waiting for more.
  ImageReceiver small(100);
  Bytes big = SRecordImage("v", 20);
  small.Feed(big.data(), big.size());
  EXPECT_TRUE(small.Complete());
  EXPECT_FALSE(small.Valid());  // longer than the printer can keep
}

TEST(Blocks, ChecksumAndExchangeTable) {
  Bytes b(24 + 2, 0);
  // Byte 17 holds the payload length; the payload follows the 24-byte head. The checksum covers
  // the payload: 0xFF + 0x02 = 0x101, which carries into a second byte and gives 0x01 in both 18
  // and 19. Adding the length byte too would give 0x103.
  b[17] = 2;
  b[24] = 0xFF;
  b[25] = 0x02;
  FillBlockChecksum(&b);
  EXPECT_EQ(b[18], 0x01);
  EXPECT_EQ(b[19], 0x01);
  EXPECT_TRUE(CheckBlock(b));
  // The head now claims three payload bytes where two follow.
  b[17] = 3;
  EXPECT_FALSE(CheckBlock(b));

  Bytes t = SampleExchangeTable();
  EXPECT_TRUE(CheckExchangeTable(t));
  t[11] += 1;
  EXPECT_FALSE(CheckExchangeTable(t));
}

TEST(SettingsStore, ChangesAreAllOrNothingAndConfRoundTrips) {
  Settings st(Settings::Boot{});
  bool restart = false;
  std::string err;
  // The density is acceptable but the pitch is not, so neither may be stored: density still reads
  // 3 below, its value at boot.
  EXPECT_FALSE(st.Apply({{"density", "4"}, {"pitch", "11"}}, false, &restart, &err));
  EXPECT_EQ(st.Get("density"), "3");
  EXPECT_TRUE(st.Apply({{"density", "4"}, {"font", "roman"}}, false, &restart, &err));
  EXPECT_FALSE(restart);
  // Density and font take effect at once, while a new line speed is reported through restart.
  EXPECT_TRUE(st.Apply({{"baud", "19200"}}, false, &restart, &err));
  EXPECT_TRUE(restart);
  EXPECT_FALSE(st.Apply({{"ip", "300.1.1.1"}}, false, &restart, &err));
  EXPECT_FALSE(st.Apply({{"location", std::string("a\x01")}}, false, &restart, &err));

  Settings other(Settings::Boot{});
  std::map<std::string, std::string> changes;
  // The added line stands for a setting this printer does not know. It must not fail the parse,
  // and the comparison of Values below shows that it leaves no trace in the settings either.
  ASSERT_TRUE(other.ParseConfText(st.ConfText() + "future_setting=1\r\n", &changes, &err)) << err;
  ASSERT_TRUE(other.Apply(changes, true, &restart, &err));
  EXPECT_EQ(other.Values(), st.Values());
  // Values of known settings are checked while the text is parsed, before Apply is called.
  EXPECT_FALSE(other.ParseConfText("density=9\r\n", &changes, &err));
}

TEST(SettingsStore, PasswordIsKeptOnlyAsASaltedHash) {
  Settings st(Settings::Boot{});
  EXPECT_TRUE(st.CheckPassword(""));
  st.SetPassword("s3cret");
  EXPECT_TRUE(st.CheckPassword("s3cret"));
  EXPECT_FALSE(st.CheckPassword("S3cret"));
  EXPECT_EQ(st.ConfText().find("s3cret"), std::string::npos);
  // The published SHA-256 answer for "abc". SetPassword and CheckPassword could agree with each
  // other on a wrong digest; this check could not.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A host for the pages alone.
class PageHost : public PanelHost {
 public:
  Settings settings{Settings::Boot{}};
  std::vector<std::string> keys;
  Settings& PanelSettings() override { return settings; }
  PanelStatus PanelState() override {
    PanelStatus s;
    s.model = "LM-7614";
    s.firmwareVersion = "V2.10";
    return s;
  }
  void PanelKey(const std::string& key) override { keys.push_back(key); }
  // Runs the real file check, so the upload test passes only if the multipart parser hands back
  // the image unaltered. why is filled in even for a good file: the return value alone is the
  // verdict, and the caller must pass a valid pointer.
  bool PanelFirmware(const std::vector<uint8_t>& f, std::string* why) override {
    *why = "bad";
    return CheckFirmwareFile(f);
  }
  bool PanelConfig(const std::vector<uint8_t>&, std::string*) override { return true; }
};

std::string Text(const PanelAnswer& a) { return {a.body.begin(), a.body.end()}; }

TEST(PanelPages, EveryPageFitsTheToolsBufferAndLinksTheStyleSheetEarly) {
  PageHost host;
  for (const std::string& p : PanelPages()) {
    PanelAnswer a = HandlePanelRequest(host, Get(p));
    EXPECT_EQ(a.page, p);
    EXPECT_GT(a.body.size(), 0u) << p;
    EXPECT_LT(a.body.size(), 20000u) << p;
    // The size test comes first because size() - 4 is unsigned and would wrap on a shorter path.
    if (p.size() > 4 && p.compare(p.size() - 4, 4, ".htm") == 0 && p != "/index.htm") {
      EXPECT_NE(Text(a).substr(0, 512).find("/html/css.css"), std::string::npos) << p;
    }
  }
  // The action page carries exactly two links that open a new window (the tool rewrites both).
  std::string action = Text(HandlePanelRequest(host, Get("/action.htm")));
  size_t first = action.find("target=\"_blank\"");
  ASSERT_NE(first, std::string::npos);
  // Each search starts one past the previous hit; the third must find nothing, which makes the
  // count exactly two.
  size_t second = action.find("target=\"_blank\"", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(action.find("target=\"_blank\"", second + 1), std::string::npos);
  // Upload forms post multipart data with a file input.
  EXPECT_NE(action.find("action=\"prsfwdld.htm\" enctype=\"multipart/form-data\""), std::string::npos);
  EXPECT_NE(action.find("action=\"prsdwnld.htm\" enctype=\"multipart/form-data\""), std::string::npos);
  EXPECT_NE(action.find("type=\"file\""), std::string::npos);
  // The configuration file is in the configuration file format.
  PanelAnswer conf = HandlePanelRequest(host, Get("/conf.cfg"));
  std::string content;
  ASSERT_TRUE(CheckConfigFile(conf.body, &content));
  EXPECT_NE(content.find("density=3"), std::string::npos);
  EXPECT_EQ(HandlePanelRequest(host, Get("/nothing.htm")).page, "(not found) /nothing.htm");
  // A query part does not change the page.
  EXPECT_EQ(HandlePanelRequest(host, Get("/status.htm?x=1")).page, "/status.htm");
}

TEST(PanelPages, FormsChangeRealSettings) {
  PageHost host;
  PanelAnswer a = HandlePanelRequest(host, Post("/prsprinter.htm", "density=5&emulation=IBM+Proprinter&font=roman"));
  EXPECT_FALSE(a.restart);
  EXPECT_EQ(host.settings.Get("density"), "5");
  EXPECT_EQ(host.settings.Get("emulation"), "IBM Proprinter");
  EXPECT_EQ(host.settings.Get("font"), "draft");  // not a field of that page
  // A wrong value changes nothing.
  a = HandlePanelRequest(host, Post("/prsprinter.htm", "density=2&pins=13"));
  // density=2 is acceptable by itself, but pins=13 in the same form is refused, so the 5 from the
  // first post stays.
  EXPECT_EQ(host.settings.Get("density"), "5");
  EXPECT_NE(Text(a).find("Nothing was changed"), std::string::npos);
  // Serial settings need a restart; so do saving and loading a set.
  a = HandlePanelRequest(host, Post("/prsser.htm", "baud=19200&frame=8E1&handshake=none"));
  EXPECT_TRUE(a.restart);
  EXPECT_EQ(host.settings.Get("frame"), "8E1");
  EXPECT_TRUE(HandlePanelRequest(host, Post("/prssvcfg.htm", "slot=2")).restart);
  EXPECT_TRUE(host.settings.SlotUsed(2));
  // The factory set brings density back from 5 to 3, which shows that the load replaced the values
  // and did not just ask for a restart.
  EXPECT_TRUE(HandlePanelRequest(host, Post("/prsldcfg.htm", "slot=factory")).restart);
  EXPECT_EQ(host.settings.Get("density"), "3");
  EXPECT_FALSE(HandlePanelRequest(host, Post("/prsldcfg.htm", "slot=3")).restart);  // empty set
  HandlePanelRequest(host, Post("/prspanelkey.htm", "key=download"));
  EXPECT_EQ(host.keys, std::vector<std::string>{"download"});
  // Password: the old one must be given; the new one twice.
  HandlePanelRequest(host, Post("/prspassword.htm", "old_password=&new_password=abc&confirm_password=abc"));
  EXPECT_TRUE(host.settings.CheckPassword("abc"));
  // The old password is abc by now, so x is refused and abc stays in force.
  HandlePanelRequest(host, Post("/prspassword.htm", "old_password=x&new_password=d&confirm_password=d"));
  EXPECT_TRUE(host.settings.CheckPassword("abc"));
}

TEST(PanelPages, UploadFormsTakeTheMultipartFile) {
  PageHost host;
  Bytes fw = MakeFirmwareFile("FLA", Bytes(64, 3), "V5");
  // The image is added through iterators, so a zero byte in it does not end the string early.
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"fwfile\"; filename=\"C:\\fw\\new.mot\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     std::string(fw.begin(), fw.end()) + "\r\n--XyZ--\r\n";
  std::map<std::string, std::string> fields;
  std::string name, data;
  // The parser gets no boundary argument, so it has to take the delimiter from the body's own
  // first line. The line end before the closing delimiter belongs to the delimiter; counted as
  // data, it would make the file two bytes too long.
  ASSERT_TRUE(ParseMultipart(body, &fields, &name, &data));
  EXPECT_EQ(name, "C:\\fw\\new.mot");
  EXPECT_EQ(Bytes(data.begin(), data.end()), fw);
  EXPECT_TRUE(HandlePanelRequest(host, Post("/prsfwdld.htm", body)).restart);
  EXPECT_FALSE(HandlePanelRequest(host, Post("/prsfwdld.htm", "--XyZ\r\n")).restart);

  // Fields beside the file (its parameters in either order); the body must be closed.
  body = "--B\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nfull\r\n"
         "--B\r\nContent-Disposition: form-data; filename=\"a.mot\"; name=\"fwfile\"\r\n\r\nDATA\r\n--B--\r\n";
  ASSERT_TRUE(ParseMultipart(body, &fields, &name, &data));
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"mode", "full"}}));
  EXPECT_EQ(name, "a.mot");
  EXPECT_EQ(data, "DATA");
  // The closing part is nine characters: CR LF, --B--, CR LF. Cutting eight leaves DATA and a lone
  // CR, so the file part has no end and the whole body must be refused.
  EXPECT_FALSE(ParseMultipart(body.substr(0, body.size() - 8), &fields, &name, &data)) << "no closing delimiter";
}

TEST(PanelPages, RequestParsingAndSecretMasking) {
  HttpRequest r;
  ASSERT_TRUE(ParseHttpRequest(Post("/prsx.htm?a=1", "k=v&more=1"), &r));
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/prsx.htm");
  EXPECT_EQ(r.body, "k=v&more=1");
  EXPECT_FALSE(ParseHttpRequest("garbage", &r));
  // The request line is well formed except that its path lacks the leading slash.
  EXPECT_FALSE(ParseHttpRequest("GET nothing HTTP/1.1\r\n\r\n", &r));
  std::string body = "old_password=abc&new_pw=defg&density=3";
  MaskSecretFields(&body);
  // The mask keeps the length of each value, three stars for abc and four for defg, so the body's
  // size does not change. Other fields stay readable.
  EXPECT_EQ(body, "old_password=***&new_pw=****&density=3");
  auto f = ParseFormBody("a=1+2&b=%41%zz&c");
  // A plus becomes a space and %41 becomes A, while %zz is no hex pair and stays as it was
  // written.
  EXPECT_EQ(f["a"], "1 2");
  EXPECT_EQ(f["b"], "A%zz");
  EXPECT_EQ(f["c"], "");
}

// The setters a test or a program uses say when the panel settings refuse a value.
TEST(PrinterSetters, ReportWhatTheSettingsRefuse) {
  VirtualPrinter p;
  std::string error;
  EXPECT_FALSE(p.SetSetting("no-such-setting", "1", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(p.SetSetting("baud", "19200", &error));
  EXPECT_EQ(p.Setting("baud"), "19200");

  // Changing a copy of the current line keeps its other fields, so only the speed differs in each
  // call.
  SerialSettings line = p.SerialLine();
  line.baud = 4800;
  EXPECT_TRUE(p.SetSerialLine(line));
  line.baud = 12345;  // a speed the panel does not offer: in use, but not shown
  // Emptied so that the text checked below can come only from the next call.
  error.clear();
  // Here false means that the panel could not show the value, not that the line was left alone:
  // the line runs at 12345 while the setting keeps 4800, the last speed it accepted.
  EXPECT_FALSE(p.SetSerialLine(line, &error));
  EXPECT_NE(error.find("12345"), std::string::npos) << error;
  EXPECT_EQ(p.SerialLine().baud, 12345u);
  EXPECT_EQ(p.Setting("baud"), "4800");
}

}  // namespace
}  // namespace vprinter::testing
