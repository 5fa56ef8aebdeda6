// The settings file "sysinfo.inf" and the choice of the tool's data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "configtool/sys_info.h"
#include "platform/sim/sim_world.h"

namespace {

namespace fs = std::filesystem;
using configtool::CSysInfo;

// Checks how seven numeric choices travel between CSysInfo and the text of sysinfo.inf, and in
// which folder the tool then works. Parser cases hand text straight to ParseSettings, while the
// file cases use a temporary tree with a shipped and a per-user side. There LoadSettingsFrom, or
// an assignment to settingsPath, has to come before ReadSettings and WriteSettings, because those
// two work on that path. ExpectValues then compares the seven fields with a Values literal. The
// last cases take the folders from a simulated world instead of passing in their own.
const std::string kStartText =
    "LANG=000\r\nPORT=000\r\nLPT=001\r\nUART=001\r\nUARTBAUDI=001\r\nUARTFORMATI=000\r\nUSB=001\r\n";

// Binary mode keeps CR LF and zero bytes as they are. A missing file reads as an empty string, so
// a test that must tell the two apart has to use fs::exists.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    // The same test run with the same seed gets the same path, so leftovers of a run that was cut
    // short are removed before the folders are made.
    root = fs::temp_directory_path() /
           ("cfgpanel-settings-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    shipped = root / "program";
    user = root / "user";
    fs::create_directories(shipped / "p1");
  }
  ~SettingsTest() override { fs::remove_all(root); }

  fs::path root, shipped, user;
};

// The fields stand in the order of the file's lines, and the literals below rely on it: {0, 1, 2,
// 1, 1, 0, 1} means PORT=001 and LPT=002 with the rest at their start values.
struct Values {
  int lang, port, lpt, uart, baud, format, usb;
};

Values Of(const CSysInfo& s) {
  return {s.lang, s.port, s.lpt, s.uart, s.uartBaudI, s.uartFormatI, s.usb};
}

void ExpectValues(const CSysInfo& s, const Values& v) {
  const Values got = Of(s);
  EXPECT_EQ(got.lang, v.lang);
  EXPECT_EQ(got.port, v.port);
  EXPECT_EQ(got.lpt, v.lpt);
  EXPECT_EQ(got.uart, v.uart);
  EXPECT_EQ(got.baud, v.baud);
  EXPECT_EQ(got.format, v.format);
  EXPECT_EQ(got.usb, v.usb);
}

// The same numbers as kStartText, so the two have to change together. Fields the parser does not
// reach keep these values.
constexpr Values kStart = {0, 0, 1, 1, 1, 0, 1};

// Keys are taken in the fixed order LANG to USB wherever they stand in the text, and the first one
// that is absent or lacks three valid digits ends the parse. With "PORT=2" LANG becomes 1, then
// PORT stops it, so UART stays 1 although the text says 004. A value of 199 is accepted and 250 is
// not.
TEST(ParseSettings, StopsAtTheFirstMissingOrInvalidKey) {
  const struct {
    const char* name;
    // A std::string rather than a char pointer, because the zero-byte case needs its explicit
    // length: 8 + 2 + 1 + 8 = 19 bytes.
    std::string text;
    Values expect;
  } cases[] = {
      {"all keys", "LANG=001\r\nPORT=002\r\nLPT=003\r\nUART=004\r\nUARTBAUDI=005\r\nUARTFORMATI=004\r\nUSB=199",
       {1, 2, 3, 4, 5, 4, 199}},
      {"one-digit PORT", "LANG=001\r\nPORT=2\r\nLPT=003\r\nUART=004\r\n", {1, 0, 1, 1, 1, 0, 1}},
      {"LPT of 250", "LANG=000\r\nPORT=001\r\nLPT=250\r\nUART=004\r\n", {0, 1, 1, 1, 1, 0, 1}},
      {"missing UART", "LANG=000\r\nPORT=001\r\nLPT=002\r\nUARTBAUDI=003\r\nUSB=002\r\n",
       {0, 1, 2, 1, 1, 0, 1}},
      {"any order among other text",
       "# saved\nUSB=003 UARTFORMATI=005;UARTBAUDI=004 xx UART=002 LPT=004 PORT=001 LANG=001 end",
       {1, 1, 4, 2, 4, 5, 3}},
      {"only the first occurrence counts", "LANG=001 PORT=002 PORT=001 LPT=1x3 LPT=003", {1, 2, 1, 1, 1, 0, 1}},
      {"value cut by the end of the text", "LANG=00", kStart},
      {"empty", "", kStart},
      {"text ends at a zero byte", std::string("LANG=001\r\n\0PORT=002", 19), {1, 0, 1, 1, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CSysInfo s;
    s.ParseSettings(c.text);
    ExpectValues(s, c.expect);
  }
}

TEST_F(SettingsTest, MissingFileIsCreatedWithTheStartValues) {
  CSysInfo s;
  s.LoadSettingsFrom(shipped.string(), user.string(), true);
  EXPECT_EQ(s.programFolder, shipped.string());
  EXPECT_EQ(s.settingsPath, (shipped / "sysinfo.inf").string());
  EXPECT_EQ(s.PageFolder(), (shipped / "p1").string());
  EXPECT_EQ(ReadAll(shipped / "sysinfo.inf"), kStartText);
  // Lines of 10, 10, 9, 10, 15, 17 and 9 bytes make 80. The size can be a constant because values
  // are written with three digits.
  EXPECT_EQ(kStartText.size(), configtool::kSettingsSize);
  ExpectValues(s, kStart);
}

TEST_F(SettingsTest, ReadDropsTheLastByteAndWriteKeepsTheTail) {
  // A hand-edited file: longer than the seven lines, last line without CR LF.
  const std::string tail = "; comment that stays\r\nUSB=004";
  WriteAll(shipped / "sysinfo.inf",
           "LANG=001\r\nPORT=001\r\nLPT=002\r\nUART=002\r\nUARTBAUDI=000\r\nUARTFORMATI=003\r\nUSB=002\r\n" + tail);
  CSysInfo s;
  s.LoadSettingsFrom(shipped.string(), user.string(), true);
  ExpectValues(s, {1, 1, 2, 2, 0, 3, 2});

  // The serial connection on COM3 at 9600 with "8Bit Even 1Stop" is remembered.
  s.port = 2;
  s.uart = 3;
  s.uartBaudI = 1;
  s.uartFormatI = 2;
  // The new lines are as long as the old ones, so they replace the first 80 bytes and the tail
  // stays where it was.
  ASSERT_TRUE(s.WriteSettings());
  EXPECT_EQ(ReadAll(shipped / "sysinfo.inf"),
            "LANG=001\r\nPORT=002\r\nLPT=002\r\nUART=003\r\nUARTBAUDI=001\r\nUARTFORMATI=002\r\nUSB=002\r\n" + tail);

  // Only the last byte is dropped: "USB=002" without its line end reads as "USB=00".
  WriteAll(shipped / "sysinfo.inf", "LANG=001\r\nPORT=001\r\nLPT=002\r\nUART=002\r\nUARTBAUDI=000\r\nUARTFORMATI=003\r\nUSB=002");
  CSysInfo t;
  // The comma operator sets the path before ReadSettings runs. USB then ends as 1, which is the
  // start value and not a parsed one.
  ASSERT_TRUE((t.settingsPath = s.settingsPath, t.ReadSettings()));
  ExpectValues(t, {1, 1, 2, 2, 0, 3, 1});
}

TEST_F(SettingsTest, EmptyOrDamagedFilesKeepTheStartValues) {
  // These leave the parser nothing to find: a lone line feed is empty once its last byte is
  // dropped, and leading zero bytes end the text before LANG.
  const std::string damaged[] = {std::string(), std::string("\n"), std::string(4096, '\xFF'),
                                 std::string("\0\0\0LANG=001\r\n", 13)};
  for (const std::string& content : damaged) {
    WriteAll(shipped / "sysinfo.inf", content);
    CSysInfo s;
    s.LoadSettingsFrom(shipped.string(), user.string(), true);
    ExpectValues(s, kStart);
    EXPECT_EQ(ReadAll(shipped / "sysinfo.inf"), content);  // reading never writes
  }
  CSysInfo s;
  s.settingsPath = (shipped / "missing" / "sysinfo.inf").string();
  EXPECT_FALSE(s.ReadSettings());
  EXPECT_FALSE(s.WriteSettings());
  // A folder in the file's place is no settings file: no exception, the values stay.
  std::filesystem::create_directories(shipped / "folder.inf");
  s.settingsPath = (shipped / "folder.inf").string();
  EXPECT_FALSE(s.ReadSettings());
  ExpectValues(s, kStart);
}

TEST_F(SettingsTest, ValuesAboveTheReadableRangeAreWrittenButNotReadBack) {
  CSysInfo s;
  s.settingsPath = (shipped / "sysinfo.inf").string();
  // 250 has three digits and is written without a range check, but reading stops there, so the
  // USB=007 behind it is lost and usb stays 1.
  s.lpt = 250;
  s.usb = 7;
  ASSERT_TRUE(s.WriteSettings());
  CSysInfo t;
  t.settingsPath = s.settingsPath;
  ASSERT_TRUE(t.ReadSettings());
  ExpectValues(t, kStart);  // LPT=250 stops the parse; USB comes after it
}

TEST_F(SettingsTest, AnInstalledCopyWorksInAPerUserFolder) {
  WriteAll(shipped / "sysinfo.inf", "LANG=000\r\nPORT=001\r\nLPT=002\r\nUART=001\r\nUARTBAUDI=001\r\nUARTFORMATI=000\r\nUSB=001\r\n");
  WriteAll(shipped / "p1" / "homepage.html", "<frameset>v1</frameset>");
  WriteAll(shipped / "p1" / "css.css", "body{}");

  CSysInfo s;
  // With false the tool works in the second folder: it makes it, copies settings and pages there,
  // and writes its settings there from then on.
  s.LoadSettingsFrom(shipped.string(), user.string(), false);
  EXPECT_EQ(s.programFolder, user.string());
  EXPECT_EQ(s.PageFolder(), (user / "p1").string());
  ExpectValues(s, {0, 1, 2, 1, 1, 0, 1});  // from the shipped settings
  EXPECT_EQ(ReadAll(user / "p1" / "homepage.html"), "<frameset>v1</frameset>");
  EXPECT_EQ(ReadAll(user / "p1" / "css.css"), "body{}");

  s.lpt = 3;
  ASSERT_TRUE(s.WriteSettings());
  EXPECT_NE(ReadAll(user / "sysinfo.inf").find("LPT=003"), std::string::npos);
  EXPECT_NE(ReadAll(shipped / "sysinfo.inf").find("LPT=002"), std::string::npos);

  // A later start keeps the user's settings and fetched pages, and takes newer shipped files.
  WriteAll(user / "p1" / "printer.htm", "fetched");
  WriteAll(shipped / "p1" / "homepage.html", "<frameset>v2</frameset>");
  // Two writes in quick succession can carry the same time stamp, so the shipped page is set one
  // hour ahead to count as newer.
  fs::last_write_time(shipped / "p1" / "homepage.html",
                      fs::last_write_time(user / "p1" / "homepage.html") + std::chrono::hours(1));
  CSysInfo again;
  again.LoadSettingsFrom(shipped.string(), user.string(), false);
  EXPECT_EQ(again.lpt, 3);
  EXPECT_EQ(ReadAll(user / "p1" / "printer.htm"), "fetched");
  EXPECT_EQ(ReadAll(user / "p1" / "homepage.html"), "<frameset>v2</frameset>");
}

TEST_F(SettingsTest, NoUsableFolderRunsWithTheStartValues) {
  // The per-user folder cannot be made (a file stands where it should be).
  WriteAll(root / "blocked", "x");
  CSysInfo s;
  // A regular file in the path makes creating the folder fail whatever the user's rights, so the
  // tool falls back to the shipped folder.
  s.LoadSettingsFrom(shipped.string(), (root / "blocked" / "cfgpanel").string(), false);
  EXPECT_EQ(s.programFolder, shipped.string());
  ExpectValues(s, kStart);
}

TEST_F(SettingsTest, LoadSettingsUsesTheProgramFolderWhenWritable) {
  plat::sim::SimOptions o;
  o.programFolder = shipped.string();
  o.userFolder = user.string();
  plat::ScopedWorld world(std::make_unique<plat::sim::SimWorld>(o));
  CSysInfo s;
  s.LoadSettings();
  EXPECT_EQ(s.programFolder, shipped.string());
  EXPECT_TRUE(fs::exists(shipped / "sysinfo.inf"));
  EXPECT_FALSE(fs::exists(user / "data" / "cfgpanel"));
  EXPECT_TRUE(CSysInfo::FolderWritable(shipped.string()));
  EXPECT_FALSE(CSysInfo::FolderWritable((root / "nowhere").string()));
  EXPECT_TRUE(fs::is_empty(shipped / "p1"));  // the probe leaves nothing behind
}

}  // namespace

namespace {

// The one data-folder rule of the tool (the program's LoadSettings and cfgpanel's start).
TEST_F(SettingsTest, DataFolderRule) {
  plat::sim::SimOptions o;
  o.programFolder = shipped.string();
  o.userFolder = user.string();
  plat::sim::SimWorld world(o);
  const std::string perUser = (user / "data" / configtool::kUserDataSubfolder).string();

  // Writable program folder, with and without its page folder: used as it is, and the
  // per-user folder is not even made.
  for (bool pages : {true, false}) {
    // The pass with true has to run first: the second pass removes the folder that the constructor
    // made.
    if (!pages) fs::remove_all(shipped / "p1");
    const configtool::DataFolders d = configtool::ChooseDataFolders(world.folders());
    EXPECT_EQ(d.shipped, shipped.string());
    EXPECT_TRUE(d.shippedWritable) << pages;
    EXPECT_FALSE(fs::exists(user / "data")) << pages;
  }
  // A page folder that takes no files: the per-user copy.
  fs::create_directories(shipped / "p1");
  fs::permissions(shipped / "p1", fs::perms::owner_read | fs::perms::owner_exec);
  if (!CSysInfo::FolderWritable((shipped / "p1").string())) {  // root writes anyway
    const configtool::DataFolders d = configtool::ChooseDataFolders(world.folders());
    EXPECT_FALSE(d.shippedWritable);
    EXPECT_EQ(d.user, perUser);
  }
  // Restores the rights, so the folder can take files again for the next step and be cleared by
  // the destructor.
  fs::permissions(shipped / "p1", fs::perms::owner_all);
  // A folder the user names always gets the copy.
  const configtool::DataFolders named = configtool::ChooseDataFolders(world.folders(), (root / "mine").string());
  EXPECT_EQ(named.user, (root / "mine").string());
  // The program folder is writable again here, so the false comes from the named folder and not
  // from a failed probe.
  EXPECT_FALSE(named.shippedWritable);
}

}  // namespace
