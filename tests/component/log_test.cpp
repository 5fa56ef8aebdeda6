// The communication log: line forms, the hex dump layout, write-outs and the open rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "component/log_file.h"

namespace kp {
namespace {

namespace fs = std::filesystem;

// Runs CLogFile against real files in a temporary folder that each LogTest gets for itself and
// that is removed afterwards, and checks the two static formatters without a file. Log calls fill
// a buffer; Save, an overflow or destruction moves that text to the file, while Close discards it.
// The tests therefore compare what Read finds on disk with what Used reports to tell written text
// from buffered text. Open comes first in the life of a log: text logged before it, or after
// Close, does not reach the file.
class LogTest : public ::testing::Test {
 protected:
  LogTest() {
    std::random_device rd;
    // Two random draws make a clash with another run's folder unlikely. create_directories would
    // not report one, since an existing folder is no error to it.
    dir_ = fs::temp_directory_path() / ("korprn-log-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~LogTest() override { fs::remove_all(dir_); }
  std::u16string Path(const std::string& name) {
    const std::string p = (dir_ / name).string();
    // Each char becomes one UTF-16 unit without decoding, so this relies on an ASCII path for the
    // temporary folder.
    return std::u16string(p.begin(), p.end());
  }
  std::string Read(const std::string& name) {
    // Binary mode keeps CR LF and the byte counts as they are on disk. A missing file also reads
    // as "", so an empty result does not prove that the file exists.
    std::ifstream f(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  fs::path dir_;
};

TEST(LogFormat, HexDumpLayout) {
  std::vector<uint8_t> b(17);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x30 + i);
  b[1] = 0x0A;  // control byte: shown as "."
  b[2] = 0x41;
  b[3] = 0x80;  // high byte: shown as itself
  const std::string d = CLogFile::HexDump(b.data(), b.size());
  const size_t eol = d.find("\r\n");
  ASSERT_NE(eol, std::string::npos);
  const std::string first = d.substr(0, eol + 2);
  // One tab, 16 bytes of 3 characters each, 3 blanks, 16 characters and CR LF: 1 + 48 + 3 + 16 + 2
  // = 70.
  EXPECT_EQ(first.size(), 70u);
  EXPECT_EQ(first.substr(0, 13), "\t30 0A 41 80 ");
  EXPECT_EQ(first.substr(49, 3), "   ");  // blanks up to column 51
  EXPECT_EQ(first[52], '0');
  EXPECT_EQ(first[53], '.');
  EXPECT_EQ(first[54], 'A');
  EXPECT_EQ(static_cast<uint8_t>(first[55]), 0x80);
  const std::string second = d.substr(eol + 2);
  // The 17th byte is 0x30 + 16 = 0x40. Its short line is padded to 52 characters, so the character
  // column starts where it does in a full line.
  EXPECT_EQ(second, "\t40 " + std::string(52 - 4, ' ') + "@\r\n");
  EXPECT_EQ(CLogFile::HexDump(b.data(), 0), "");
}

TEST(LogFormat, Utf16ToLogBytes) {
  EXPECT_EQ(CLogFile::ToLogBytes(u"Write Data"), "Write Data");
  EXPECT_EQ(CLogFile::ToLogBytes(u"\u4E2D"), "\x4E\x2D");       // high byte first
  EXPECT_EQ(CLogFile::ToLogBytes(u"\u0100\u2000"), "\x01\x20");  // zero bytes left out
  EXPECT_EQ(CLogFile::ToLogBytes(std::u16string(1, u'\0')), "");
}

TEST_F(LogTest, EventLinesValuesAndDumpsReachTheFileOnSave) {
  CLogFile log;
  log.LogText(u"before open", true);  // no log yet: never written
  log.Open(Path("a.log"));
  // With false no line end is added, so the stamp of the next entry follows "~~" directly.
  log.LogText(u"~~", false);
  log.LogText(u"Write Data", true);
  const uint8_t bytes[] = {0x1D, 0x03, 0x01};
  log.LogHex(bytes, 3);
  log.LogTextValue(u"Set Timeout", 2000, true);
  log.LogTextValue(u"v", -5, true);
  EXPECT_EQ(Read("a.log"), "");  // buffered until a write-out
  log.Save();
  const std::string text = Read("a.log");
  EXPECT_EQ(text.find("before open"), std::string::npos);
  const std::regex stamp(R"(\d\d-\d\d-\d\d\+\d\d\d\d : )");
  // The dump line carries no stamp. Its tab and three bytes take 9 characters, and 43 blanks fill
  // them up to 52; the three control bytes then show as dots.
  const std::regex whole(
      R"(^\d\d-\d\d-\d\d\+\d{4} : ~~\d\d-\d\d-\d\d\+\d{4} : Write Data\r\n\t1D 03 01 {43}\.\.\.\r\n)"
      R"(\d\d-\d\d-\d\d\+\d{4} : Set Timeout2000\r\n\d\d-\d\d-\d\d\+\d{4} : v-5\r\n$)");
  EXPECT_TRUE(std::regex_search(text, stamp));
  // The path itself was logged before the file existed, so it is not in it.
  EXPECT_TRUE(std::regex_match(text, whole)) << text;
}

TEST_F(LogTest, SecondOpenLogsIntoTheFirstAndCreatesNothing) {
  CLogFile log;
  log.Open(Path("a.log"));
  // With a log already open, this call keeps the first file and just logs the path it was given.
  log.Open(Path("b.log"));
  log.Save();
  EXPECT_FALSE(fs::exists(dir_ / "b.log"));
  const std::string text = Read("a.log");
  EXPECT_NE(text.find((dir_ / "b.log").string()), std::string::npos);
  EXPECT_EQ(text.find((dir_ / "a.log").string()), std::string::npos);
}

TEST_F(LogTest, OverflowWritesOutAndCloseDropsTheRest) {
  CLogFile log;
  log.Open(Path("a.log"));
  std::vector<uint8_t> block(8192, 0x55);
  // 8192 bytes make 512 dump lines, or 35840 characters a block and 107520 in all.
  for (int i = 0; i < 3; ++i) log.LogHex(block.data(), block.size());  // 3 x 512 lines x 70 bytes
  const size_t total = 3 * 512 * 70;
  const size_t onDisk = Read("a.log").size();
  EXPECT_GT(onDisk, 0u);
  EXPECT_LE(onDisk, CLogFile::kCapacity);
  // File and buffer together must account for each byte logged, so a write-out neither loses nor
  // repeats text.
  EXPECT_EQ(onDisk + log.Used(), total);
  EXPECT_EQ(onDisk % 70, 0u);  // whole lines only
  log.Close();                 // unsaved text is dropped
  EXPECT_EQ(Read("a.log").size(), onDisk);
  EXPECT_FALSE(log.HasBuffer());
  log.LogText(u"after close", true);
  EXPECT_EQ(Read("a.log").size(), onDisk);
}

TEST_F(LogTest, DestructionWritesOut) {
  {
    // The inner scope ends the log's life before the file is read. No Save is called, so the
    // destructor has to do the write-out that Close leaves out.
    CLogFile log;
    log.Open(Path("a.log"));
    log.LogText(u"kept at unload", true);
  }
  EXPECT_NE(Read("a.log").find("kept at unload"), std::string::npos);
}

TEST_F(LogTest, TextLargerThanTheBufferIsKeptWhole) {
  CLogFile log;
  log.Open(Path("a.log"));
  log.LogText(u"head", true);
  // 100 characters more than the whole buffer holds, so emptying the buffer first is not enough to
  // make it fit.
  std::u16string huge(CLogFile::kCapacity + 100, u'x');
  log.LogText(huge, true);
  log.LogText(u"tail", true);
  log.Save();
  const std::string text = Read("a.log");
  EXPECT_NE(text.find("head"), std::string::npos);
  EXPECT_NE(text.find(std::string(CLogFile::kCapacity + 100, 'x') + "\r\n"), std::string::npos);
  EXPECT_GT(text.find("tail"), text.find("xxxx"));
}

TEST_F(LogTest, FailedCreationCollectsAndDrops) {
  CLogFile log;
  // The parent folder does not exist, so the file cannot be created, yet the buffer is there and
  // takes text.
  log.Open(Path("no-such-folder/a.log"));
  EXPECT_FALSE(log.HasFile());
  EXPECT_TRUE(log.HasBuffer());
  log.LogText(u"dropped", true);
  log.Save();
  // Save empties the buffer even with no file to write to, so the text is lost rather than kept
  // for later.
  EXPECT_EQ(log.Used(), 0u);
  log.Close();  // no file: nothing to do
  EXPECT_TRUE(log.HasBuffer());
}

}  // namespace
}  // namespace kp
