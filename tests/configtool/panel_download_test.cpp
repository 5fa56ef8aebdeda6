// Firmware and configuration files sent to the printer, and the save-as copies.
#include <gtest/gtest.h>

#include <fstream>

#include "configtool/messages.h"
#include "configtool/panel_download.h"
#include "fakes.h"

namespace bridge_test {
namespace {

using configtool::MessageText;

// A firmware file of `type` whose length field says `n` and whose size is `size`.
std::vector<uint8_t> Firmware(const std::string& type, uint32_t n, size_t size) {
  // The file is built as head, type, gap filled with 0x5A, then a little-endian length, so n = 100
  // is stored as 64 00 00 00. The field sits at offset 33 for FLA and FRM and at 34 for the other
  // types.
  std::vector<uint8_t> f(configtool::kFirmwareHead.begin(), configtool::kFirmwareHead.end());
  f.insert(f.end(), type.begin(), type.end());
  const size_t at = (type == "FLA" || type == "FRM") ? 33 : 34;
  // The buffer is first made large enough for the whole length field, so the loop below stays in
  // bounds even when a smaller file is wanted. The second resize then cuts it: size 36 with FLA
  // leaves only three of the four length bytes.
  f.resize(std::max(size, at + 4), 0x5A);
  for (int i = 0; i < 4; ++i) f[at + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  f.resize(size);
  return f;
}

// Layout: head, two fixed bytes, content length with the low byte first, content, then ESC and a
// backslash. With "a=1" that makes 18 bytes, the length being at offsets 11 and 12. With `tail`
// false only the ESC is replaced, so the total size stays right and just the closing check can
// fail.
std::vector<uint8_t> Config(const std::string& content, bool tail = true) {
  std::vector<uint8_t> f(configtool::kConfigHead.begin(), configtool::kConfigHead.end());
  f.push_back(0x00);
  f.push_back(0x12);
  f.push_back(static_cast<uint8_t>(content.size() & 0xFF));
  f.push_back(static_cast<uint8_t>(content.size() >> 8));
  f.insert(f.end(), content.begin(), content.end());
  f.push_back(tail ? 0x1B : 0x00);
  f.push_back(0x5C);
  return f;
}

// A file passes when its size equals the length field plus a fixed part that depends on the type:
// 37 bytes for FLA, 38 for FLM, 41 for FRM and 46 for MON. So FLA with 109 is good at 146 bytes,
// the same size as MON with 100. The length near 4 GiB would wrap to 21 if 37 were added in 32
// bits, and must be rejected.
TEST(CheckFirmwareFile, HeadTypeAndSize) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool ok;
  } cases[] = {
      {"FLA", Firmware("FLA", 100, 137), true},
      {"FLM", Firmware("FLM", 100, 138), true},
      {"MON", Firmware("MON", 100, 146), true},
      {"FRM", Firmware("FRM", 100, 141), true},
      {"MON one byte short", Firmware("MON", 100, 145), false},
      {"MON one byte long", Firmware("MON", 100, 147), false},
      {"MON read at FLA's offset", Firmware("FLA", 109, 146), true},
      {"unknown type", Firmware("XYZ", 100, 137), false},
      {"type in lower case", Firmware("fla", 100, 137), false},
      {"no length field", Firmware("FLA", 0, 36), false},
      {"empty image", Firmware("FRM", 0, 41), true},
      {"length near 4 GiB", Firmware("FLA", 0xFFFFFFF0u, 37), false},
      {"only the head", std::vector<uint8_t>(configtool::kFirmwareHead.begin(), configtool::kFirmwareHead.end()), false},
  };
  for (const Case& c : cases) EXPECT_EQ(configtool::CheckFirmwareFile(c.file.data(), c.file.size()), c.ok) << c.what;
  auto head = Firmware("FLA", 100, 137);
  // Type, length and size still agree here, so the one changed byte is the only reason for the
  // rejection.
  head[10] = 0x28;
  EXPECT_FALSE(configtool::CheckFirmwareFile(head.data(), head.size()));
  EXPECT_FALSE(configtool::CheckFirmwareFile(nullptr, 0));
}

TEST(CheckConfigFile, LengthAndClosingBytes) {
  // The smallest FLA file has an empty image: 37 bytes with a length field of 0.
  EXPECT_TRUE(configtool::CheckFirmwareFile(Firmware("FLA", 0, 37).data(), 37));
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool ok;
  } cases[] = {
      {"well formed", Config("print_speed=high\n"), true},
      {"empty content", Config(""), true},
      {"no ESC before the backslash", Config("a=1", false), false},
  };
  for (const Case& c : cases) EXPECT_EQ(configtool::CheckConfigFile(c.file.data(), c.file.size()), c.ok) << c.what;
  auto longer = Config("a=1");
  // The size has to match exactly, so one extra byte after the closing backslash is enough to
  // reject the file.
  longer.push_back(0);
  EXPECT_FALSE(configtool::CheckConfigFile(longer.data(), longer.size()));
  auto wrongLength = Config("a=1");
  // Offset 11 is the low byte of the content length. It now claims 4 bytes where 3 are present,
  // while the closing bytes are still in their place.
  wrongLength[11] = 4;
  EXPECT_FALSE(configtool::CheckConfigFile(wrongLength.data(), wrongLength.size()));
  auto firmwareHead = Config("a=1");
  firmwareHead[6] = 'I';
  EXPECT_FALSE(configtool::CheckConfigFile(firmwareHead.data(), firmwareHead.size()));
  EXPECT_FALSE(configtool::CheckConfigFile(firmwareHead.data(), 14));
}

// An empty name and no name are different results. An empty string still counts as a file name and
// lets the worker start, while nullopt means that no download can begin.
TEST(FormFileName, FromTheFirstFilenameToTheNextQuote) {
  struct Case {
    std::string form;
    std::optional<std::string> name;
  } cases[] = {
      {"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"fw.mot\"\r\n\r\nxx", "fw.mot"},
      {"filename=\"\"", ""},
      {"filename=\"C:\\fw\\v2.mot\" filename=\"other\"", "C:\\fw\\v2.mot"},
      {"filename='a.mot\"", "a.mot"},  // the character after "=" is skipped, whatever it is
      {"name=\"f\"\r\n\r\nno file here", std::nullopt},
      {"filename=\"unterminated", std::nullopt},
      {"filename=", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto* d = reinterpret_cast<const uint8_t*>(c.form.data());
    EXPECT_EQ(configtool::FormFileName(d, c.form.size()), c.name) << c.form;
  }
}

// Only a dot after the last slash or backslash counts as an extension, so the dot in "/home/u.d"
// does not stop ".txt" from being added. A name that ends in a dot has no extension yet and
// becomes "report..txt".
TEST(SaveAsName, DefaultExtensionRule) {
  struct Case {
    const char* chosen;
    const char* saved;
  } cases[] = {
      {"/home/u/report", "/home/u/report.txt"},
      {"/home/u/report.", "/home/u/report..txt"},
      {"/home/u/report.log", "/home/u/report.log"},
      {"/home/u.d/report", "/home/u.d/report.txt"},
      {"C:\\data.x\\report", "C:\\data.x\\report.txt"},
      {"report", "report.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(configtool::WithDefaultExtension(c.chosen, ".txt"), c.saved);
  EXPECT_EQ(configtool::BaseNameOf("C:\\a\\b.cfg"), "b.cfg");
  EXPECT_EQ(configtool::BaseNameOf("/a/b.cfg"), "b.cfg");
  EXPECT_EQ(configtool::BaseNameOf("b.cfg"), "b.cfg");
}

// ---- the download worker ------------------------------------------------------------------

class DownloadTest : public BridgeFixture {
 protected:
  // Uploads `bytes` as "fw.mot" with a form post to `page`.
  bool Upload(const std::string& page, const std::vector<uint8_t>& bytes, const std::string& name = "fw.mot") {
    // The content goes to a file on disk that is registered under `name` in window.uploads; the
    // form itself carries only the text "<bytes>". The name is just a key, so it can differ from
    // upload.bin.
    const auto file = folder_ / "upload.bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Go can start a worker that reads the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    window.uploads[name] = file.string();
    return Go(page, "--x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
                        "\"\r\nContent-Type: application/octet-stream\r\n\r\n<bytes>\r\n--x--\r\n");
  }
  void WaitForWorker() {
    // The slot turns invalid when the job is done, but the thread may still be running its last
    // steps. Join waits for those too, so the tests can then read the recorded results without a
    // race.
    ASSERT_TRUE(WaitFor([&] { return !ps.downloadThread.Valid(); }));
    ps.downloadThread.Join();
  }
  std::vector<std::string> Progress() {
    std::vector<std::string> out;
    const std::string prefix = MessageText(configtool::MsgSendingProgress);
    // Keeps the order of the status lines and strips the common prefix, so that a line about the
    // first part is returned as "1/100".
    for (const auto& s : Statuses())
      if (s.rfind(prefix, 0) == 0) out.push_back(s.substr(prefix.size()));
    return out;
  }
  static std::vector<std::string> AllSteps() {
    std::vector<std::string> v;
    for (int i = 1; i <= 100; ++i) v.push_back(std::to_string(i) + "/100");
    return v;
  }
  void SetUp() override {
    Connected();
    LoadFrames();
    Go("/action.htm");
  }
};

TEST_F(DownloadTest, FirmwareIsSentInAHundredPartsAndTheToolDisconnects) {
  // The length field holds 12345 - 37 = 12308, which makes this a valid FLA file.
  const auto fw = Firmware("FLA", 12345 - 37, 12345);
  EXPECT_FALSE(Upload("/prsfwdld.htm", fw));
  // Navigation is refused from the moment the upload is accepted, while the worker is still busy,
  // so no page request can mix with the image on the port.
  EXPECT_EQ(ps.navState.load(), configtool::kNavRefuseAll);
  EXPECT_FALSE(Go("/toc.htm"));
  WaitForWorker();
  EXPECT_EQ(port.DownloadBytes(), fw);
  const auto writes = port.DownloadWrites();
  // 12345 / 100 gives 123 bytes for each of the hundred parts, 12300 in all, and the remaining 45
  // bytes go out as write 101. That last write adds no progress line, so the steps still end at
  // 100/100.
  ASSERT_EQ(writes.size(), 101u);
  EXPECT_EQ(writes[0], 123u);
  EXPECT_EQ(writes[100], 45u);
  EXPECT_EQ(Progress(), AllSteps());
  const auto statuses = Statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), MessageText(configtool::MsgFirmwareSending)), statuses.end());
  EXPECT_EQ(statuses.back(), MessageText(configtool::MsgFirmwareDone));
  // The panel is left once, with argument 1, and the port is then opened again for the image. The
  // serial test below shows the other way, with argument 3 and no reopening.
  EXPECT_EQ(port.Leaves(), std::vector<int>{1});
  EXPECT_EQ(port.Calls("open"), 1);
  EXPECT_EQ(port.Calls("close"), 1);  // USB: closed, not shut down
  EXPECT_EQ(window.Disconnects(), 1);
  // The form data never reaches the printer.
  EXPECT_EQ(port.Count("POST /prsfwdld.htm HTTP/1.1"), 0u);
}

TEST_F(DownloadTest, SmallConfigurationFileIsOneWriteAfterAHundredEmptyOnes) {
  // 18 / 100 is 0, so the hundred parts are empty and all 18 bytes are left for the write after
  // them. A configuration file also gets an end frame, which makes 102 writes where firmware has
  // at most 101.
  const auto cfg = Config("a=1");  // 18 bytes
  Upload("/prsdwnld.htm", cfg, "my.cfg");
  WaitForWorker();
  const auto writes = port.DownloadWrites();
  ASSERT_EQ(writes.size(), 102u);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(writes[i], 0u);
  EXPECT_EQ(writes[100], cfg.size());
  EXPECT_EQ(writes[101], configtool::kConfigEndFrame.size());
  auto bytes = port.DownloadBytes();
  EXPECT_TRUE(std::equal(configtool::kConfigEndFrame.begin(), configtool::kConfigEndFrame.end(),
                         bytes.end() - static_cast<long>(configtool::kConfigEndFrame.size())));
  EXPECT_EQ(Progress(), AllSteps());
  EXPECT_EQ(Statuses().back(), MessageText(configtool::MsgConfigDone));
}

TEST_F(DownloadTest, RejectedFileKeepsThePanelLink) {
  // The file is checked before the panel is left. A bad one therefore causes no leave and no
  // disconnect, and navigation is free again afterwards.
  auto bad = Config("a=1", false);
  Upload("/prsdwnld.htm", bad, "bad.cfg");
  WaitForWorker();
  EXPECT_EQ(Statuses().back(), MessageText(configtool::MsgBadConfig));
  EXPECT_EQ(ps.navState.load(), configtool::kNavFree);
  EXPECT_TRUE(port.Leaves().empty());
  EXPECT_EQ(window.Disconnects(), 0);
  EXPECT_FALSE(Go("/toc.htm"));
  // Go gave false for a refused link in the firmware test as well, so the recorded flag is what
  // shows that this one was let through.
  EXPECT_TRUE(window.Navigations().back().allowed);
}

TEST_F(DownloadTest, EmptyFileNameIsABadFile) {
  // The form does have a file name, though an empty one, so the worker starts and reports the bad
  // file itself. Navigation is released as with other rejected files.
  Go("/prsfwdld.htm", "--x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\n\r\n--x--\r\n");
  WaitForWorker();
  EXPECT_EQ(Statuses().back(), MessageText(configtool::MsgBadFirmware));
  EXPECT_EQ(ps.navState.load(), configtool::kNavFree);
}

TEST_F(DownloadTest, FormsThatCannotStartADownloadLeaveNavigationRefused) {
  const std::string longName(260, 'n');
  struct Case {
    const char* what;
    std::optional<std::string> form;
  } cases[] = {
      {"a plain link", std::nullopt},
      {"no filename", std::string("--x\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--x--\r\n")},
      {"no closing quote", std::string("filename=\"fw.mot")},
      {"a name longer than a path", "filename=\"" + longName + "\""},
      // A name that came without its bytes is never opened as a path of this machine.
      {"a local path without an upload", std::string("filename=\"/etc/passwd\"")},
  };
  for (const Case& c : cases) {
    // The case before leaves navigation refused, so the state has to be set back, or the next
    // event would be turned away before its form is looked at.
    ps.navState.store(configtool::kNavFree);
    ps.navCount.store(1);
    configtool::NavigationEvent event;
    event.url = "http://127.0.0.1:1/prsfwdld.htm";
    // The event is built by hand because a plain link has no post data at all, which is different
    // from an empty body.
    if (c.form) event.postData = std::vector<uint8_t>(c.form->begin(), c.form->end());
    EXPECT_TRUE(bridge.OnBeforeNavigate(event)) << c.what;
    EXPECT_EQ(ps.navState.load(), configtool::kNavRefuseAll) << c.what;
    EXPECT_FALSE(ps.downloadThread.Valid()) << c.what;
  }
  // 259 characters fit.
  ps.navState.store(configtool::kNavFree);
  ps.navCount.store(1);
  // The 259 characters are only the upload's key. The file on disk is still upload.bin, so limits
  // on file names in the file system play no part.
  EXPECT_FALSE(Upload("/prsfwdld.htm", Firmware("FLA", 0, 37), std::string(259, 'n')));
  WaitForWorker();
  EXPECT_EQ(port.DownloadBytes(), Firmware("FLA", 0, 37));
}

TEST_F(DownloadTest, FailedWriteStopsTheLoop) {
  // The image would go out in parts of 50 bytes. The record stops at 30 writes and 30 progress
  // lines instead of 100, and the tool disconnects all the same because the panel has already been
  // left.
  port.failDownloadWriteAt = 30;
  Upload("/prsfwdld.htm", Firmware("FLM", 5000 - 38, 5000));
  WaitForWorker();
  EXPECT_EQ(port.DownloadWrites().size(), 30u);
  EXPECT_EQ(Progress().size(), 30u);
  EXPECT_EQ(Statuses().back(), MessageText(configtool::MsgFirmwareFailed));
  EXPECT_EQ(window.Disconnects(), 1);
}

TEST_F(DownloadTest, PortThatCannotBeOpenedAgainFails) {
  // The fixture has already connected, so this only affects the opening that follows the panel
  // leave.
  port.openOk = false;
  Upload("/prsfwdld.htm", Firmware("FLA", 0, 37));
  WaitForWorker();
  const auto statuses = Statuses();
  // Guards the index below: with fewer than two entries, size() - 2 would wrap round to a huge
  // unsigned value. The specific message has to come just before the general one.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2], MessageText(configtool::MsgOpenPortFailed));
  EXPECT_EQ(statuses.back(), MessageText(configtool::MsgFirmwareFailed));
  EXPECT_TRUE(port.DownloadWrites().empty());
}

TEST_F(DownloadTest, StopDuringTheStartPauseSendsNothing) {
  Upload("/prsfwdld.htm", Firmware("FLA", 1000, 1037));
  // This depends on the store happening before the worker's first pause ends. The panel link is
  // given up even though nothing was sent, hence the one disconnect.
  ps.stopDownload.store(1);  // the worker is still in its first pause
  WaitForWorker();
  EXPECT_TRUE(port.DownloadWrites().empty());
  EXPECT_EQ(Statuses().back(), MessageText(configtool::MsgFirmwareFailed));
  EXPECT_EQ(window.Disconnects(), 1);
}

TEST_F(BridgeFixture, FirmwareOverTheSerialPortUsesFirmwareModeAndPauses) {
  FakePanelPort serial(tool::kKindSerial);
  // This port replaces the fixture's USB one before connecting, so that the whole exchange runs
  // over the serial kind.
  ps.port.store(&serial);
  Connected();
  LoadFrames();
  const auto fw = Firmware("MON", 200000 - 46, 200000);
  const auto file = folder_ / "big.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(fw.data()), static_cast<std::streamsize>(fw.size()));
  window.uploads["big.mot"] = file.string();
  const uint64_t start = plat::clock().NowMs();
  Go("/prsfwdld.htm", "filename=\"big.mot\"");
  ASSERT_TRUE(WaitFor([&] { return !ps.downloadThread.Valid(); }));
  ps.downloadThread.Join();
  // Firmware mode keeps the port open: no reopen; nine pauses of 200 ms above 100 KiB.
  EXPECT_EQ(serial.Leaves(), std::vector<int>{3});
  EXPECT_EQ(serial.Calls("open"), 0);
  EXPECT_EQ(serial.DownloadBytes(), fw);
  EXPECT_EQ(serial.Calls("shutdown"), 1);
  // 2000 + 1800 + 4000 = 7800 ms is a lower bound only, as a busy machine may take longer. The
  // 1800 ms are the nine pauses.
  EXPECT_GE(plat::clock().NowMs() - start, 2000u + 9 * 200 + 4000);
  // The local port dies with this test while the fixture lives on, so the state must not keep
  // pointing to it.
  ps.port.store(&port);
}

TEST_F(BridgeFixture, ParallelDownloadGetsTheLongWriteTimeOut) {
  FakePanelPort parallel(tool::kKindParallel);
  ps.port.store(&parallel);
  Connected();
  LoadFrames();
  const auto file = folder_ / "fw.bin";
  // An FLA file with an empty image, 37 bytes, is the smallest valid one and is enough to make the
  // worker set the time-out.
  const auto fw = Firmware("FLA", 0, 37);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(fw.data()), 37);
  window.uploads["fw.mot"] = file.string();
  Go("/prsfwdld.htm", "filename=\"fw.mot\"");
  ASSERT_TRUE(WaitFor([&] { return !ps.downloadThread.Valid(); }));
  ps.downloadThread.Join();
  // The value is read after the worker has ended, so it shows that the long time-out stays set on
  // the port.
  EXPECT_EQ(parallel.writeTimeoutMs, configtool::kParallelDownloadWriteTimeoutMs);
  EXPECT_EQ(parallel.Leaves(), std::vector<int>{1});
  EXPECT_EQ(parallel.Calls("shutdown"), 1);
  ps.port.store(&port);
}

// ---- save-as copies -----------------------------------------------------------------------

TEST_F(BridgeFixture, ConfigurationIsFetchedAndCopiedWhereTheUserChose) {
  Connected();
  LoadFrames();
  port.SetPage("/conf.cfg", "config bytes");
  // The chosen name has no extension, so the copy is expected at saved.cfg.
  const auto target = folder_ / "saved";
  window.saveAsAnswer = target.string();
  EXPECT_FALSE(Go("/conf.cfg"));
  ASSERT_EQ(window.saveAsRequests.size(), 1u);
  EXPECT_EQ(window.saveAsRequests[0].filterName, "CFG(*.cfg)");
  EXPECT_EQ(window.saveAsRequests[0].pattern, "*.cfg");
  std::ifstream in(folder_ / "saved.cfg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "config bytes");
  // The state names the page /action.htm and its local copy, not the fetched /conf.cfg.
  EXPECT_EQ(ps.page, "/action.htm");
  EXPECT_EQ(ps.localPath, (folder_ / "p1" / "action.htm").string());
  EXPECT_EQ(ps.navState.load(), configtool::kNavFree);
  EXPECT_EQ(ps.navCount.load(), 1);
  EXPECT_TRUE(window.Navigations().empty());  // the browser stays on its page
}

TEST_F(BridgeFixture, OverwriteQuestionDecides) {
  Connected();
  LoadFrames();
  port.SetPage("/report.txt", "new report");
  const auto target = folder_ / "report.txt";
  for (auto answer : {configtool::AnswerButton::Cancel, configtool::AnswerButton::Ok}) {
    // The file is written anew for each answer, so both rounds meet an existing file with the same
    // old content.
    std::ofstream(target) << "old report";
    window.saveAsAnswer = target.string();
    window.answer = answer;
    Go("/report.txt");
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              answer == configtool::AnswerButton::Ok ? "new report" : "old report");
    // The question shows only the base name, without the folder the user chose.
    EXPECT_EQ(window.questions.back(), "report.txt" + std::string(MessageText(configtool::MsgAlreadyExists)));
    EXPECT_EQ(ps.page, "/report.htm");
  }
  // Cancelling the dialog copies nothing.
  window.saveAsAnswer.reset();
  // The target still exists here, so an unchanged count shows that a cancelled dialog ends the
  // copy before the overwrite question.
  const size_t questions = window.questions.size();
  Go("/report.txt");
  EXPECT_EQ(window.questions.size(), questions);
}

}  // namespace
}  // namespace bridge_test
