// The language choice from the locale and --lang, and the catalogue's lookup: whole texts,
// texts put together at run time (placeholders), and texts it does not know.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>

#include "apps/common/translation.h"

namespace {

using apps::Catalogue;
using apps::Language;

// Pins down how a program picks English or Chinese and how it turns its Chinese source texts into
// English ones. The tests climb from a bare locale name through the environment variables to a
// Catalogue, first filled with Add, then read from a .mo file, and end with Tr, which joins both
// halves. Two kinds of state outlive a single check: the process's environment, which LocaleEnv
// restores, and the language, folder and program name behind Tr, which have to be set before Tr is
// asked.
TEST(Language, OfLocaleNames) {
  // Only a language part of exactly "en" gives English; it ends at '_', '.', '@' or the end of the
  // name. So "en@quot" is English, while "eng", "english" and the upper-case "EN_us" fall to
  // Chinese like the other names here.
  const std::map<std::string, Language> cases = {
      {"en_US.UTF-8", Language::English}, {"en", Language::English},          {"en_GB", Language::English},
      {"en@quot", Language::English},     {"en.ISO-8859-1", Language::English}, {"zh_CN.UTF-8", Language::Chinese},
      {"zh_TW", Language::Chinese},       {"C", Language::Chinese},           {"C.UTF-8", Language::Chinese},
      {"POSIX", Language::Chinese},       {"", Language::Chinese},            {"fr_FR.UTF-8", Language::Chinese},
      {"eng", Language::Chinese},         {"english", Language::Chinese},     {"EN_us", Language::Chinese},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(apps::LanguageOfLocale(name), want) << name;

  Language l{};
  for (const char* ok : {"en", "zh", "en_GB.UTF-8", "zh_TW"}) EXPECT_TRUE(apps::ParseLanguage(ok, &l)) << ok;
  for (const char* bad : {"", "fr", "english", "C", "EN"}) EXPECT_FALSE(apps::ParseLanguage(bad, &l)) << bad;
}

// Sets the locale variables for one case and puts the old ones back.
class LocaleEnv {
 public:
  explicit LocaleEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      // getenv hands out a pointer into the environment, so the value is copied into a string
      // before unsetenv can make that pointer stale.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~LocaleEnv() {
    // Clearing comes first: a variable that the case set but that was absent before has no entry
    // in saved_, so restoring alone would leave it behind.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
  std::map<std::string, std::string> saved_;
};

TEST(Language, FromTheEnvironmentAsGettextReadsIt) {
  struct Case {
    std::map<std::string, std::string> env;
    Language want;
  };
  // The order of rank is LC_ALL, LC_MESSAGES, LANG: LC_MESSAGES=en_GB.UTF-8 under
  // LC_ALL=zh_CN.UTF-8 gives Chinese. In the last case no locale variable is set, which counts as
  // the C locale, so LANGUAGE=en_US is ignored.
  const Case cases[] = {
      {{}, Language::Chinese},
      {{{"LANG", "en_US.UTF-8"}}, Language::English},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, Language::Chinese},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_GB.UTF-8"}}, Language::English},
      {{{"LC_MESSAGES", "en_GB.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}}, Language::Chinese},
      {{{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}}, Language::English},  // empty counts as unset
      {{{"LANG", "de_DE.UTF-8"}}, Language::Chinese},
      // LANGUAGE goes first, except in the C locale.
      {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "en_US:zh"}}, Language::English},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_CN:en"}}, Language::Chinese},
      {{{"LANG", "C"}, {"LANGUAGE", "en_US"}}, Language::Chinese},
      {{{"LANGUAGE", "en_US"}}, Language::Chinese},
  };
  for (const Case& c : cases) {
    LocaleEnv env(c.env);
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(apps::LanguageFromEnvironment(), c.want) << shown;
  }
}

TEST(Catalogue, WholeTextsAndTextsPutTogether) {
  Catalogue c;
  c.Add("下一步", "Next");
  c.Add("端口：%1", "port: %1");
  c.Add("正在把 %1 安装到 %2", "installing %1 on %2");
  c.Add("向 %1 发送失败（%2，已发送 %3 字节）。", "Sending to %1 failed (%2, %3 bytes sent).");
  c.Add("%2 之后是 %1", "%1 before %2");  // the parts change places
  c.Add("不能打开 %1：没有权限。", "Cannot open %1: no permission.");
  c.Add("不能打开 %1：没有权限。请加入“%2”组。", "Cannot open %1: no permission. Join the group “%2”.");
  // A placeholder takes whatever stands between the fixed pieces, even nothing, and hands it over
  // untranslated, so "I/O 错误" stays Chinese. The first place where the next piece fits ends it: in
  // "正在把 A 安装到 B 安装到 C" %1 is "A" and %2 is "B 安装到 C".
  const std::map<std::string, std::optional<std::string>> cases = {
      {"下一步", "Next"},
      {"端口：USB001", "port: USB001"},
      {"端口：", "port: "},
      {"正在把 NX-2480 安装到 LPT1:", "installing NX-2480 on LPT1:"},
      // A part that holds the text between two fixed pieces.
      {"正在把 A 安装到 B 安装到 C", "installing A on B 安装到 C"},
      {"向 /dev/lp0 发送失败（I/O 错误，已发送 7 字节）。", "Sending to /dev/lp0 failed (I/O 错误, 7 bytes sent)."},
      {"乙 之后是 甲", "甲 before 乙"},
      // The most particular form wins over the shorter one that also begins the same way.
      {"不能打开 /dev/lp0：没有权限。请加入“lp”组。", "Cannot open /dev/lp0: no permission. Join the group “lp”."},
      {"不能打开 /dev/lp0：没有权限。", "Cannot open /dev/lp0: no permission."},
      // Not in the catalogue: names, data, a text with something after its end.
      {"澜光7614", std::nullopt},
      {"下一步!", std::nullopt},
      {"正在把 NX-2480", std::nullopt},
      {"", std::nullopt},
      {"%1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(c.Find(text), want) << text;
  EXPECT_EQ(c.Translate("澜光7614"), "澜光7614");
}

class CatalogueFile : public ::testing::Test {
 protected:
  CatalogueFile() { std::filesystem::create_directories(dir_); }
  ~CatalogueFile() override { std::filesystem::remove_all(dir_); }
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before a caller passes the path to Load.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("kp-catalogue-" + std::to_string(::getpid()));
};

TEST_F(CatalogueFile, ReadsTheBuiltCatalogueAndRefusesDamagedOnes) {
  // One object serves the good load and then the bad ones, so a size() of 0 later shows that a
  // failed Load also drops what was there before.
  Catalogue c;
  std::string error;
  ASSERT_TRUE(c.Load(KP_PRNINSTALL_LOCALE "/en/LC_MESSAGES/prninstall.mo", &error)) << error;
  EXPECT_EQ(c.Translate("下一步"), "Next");
  EXPECT_EQ(c.Translate("状态：打印机驱动安装成功"), "status: 打印机驱动安装成功");

  std::ifstream f(KP_PRNINSTALL_LOCALE "/en/LC_MESSAGES/prninstall.mo", std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string farTable = good;
  // Bytes 16 to 19 of a .mo header hold the offset of the translations' table. Four equal bytes
  // give 0x7f7f7f7f in either byte order.
  farTable[16] = farTable[17] = farTable[18] = farTable[19] = '\x7f';  // translations' table far outside
  std::string farText = good;
  // The first translation's offset (at the translations' table + 4) far outside.
  uint32_t table = 0;
  // Reads the offset in this machine's byte order, so the built catalogue must be stored in that
  // order too. Each table entry is a 4-byte length followed by a 4-byte offset.
  std::memcpy(&table, good.data() + 16, 4);
  for (int i = 0; i < 4; ++i) farText[table + 4 + i] = '\x7f';
  // cut.mo keeps the 28-byte header and 12 bytes more, so the header can be read but its tables
  // run past the end.
  for (const auto& [name, bytes] : std::map<std::string, std::string>{{"empty.mo", ""},
                                                                        {"text.mo", "msgid \"a\"\nmsgstr \"b\"\n"},
                                                                        {"cut.mo", good.substr(0, 40)},
                                                                        {"table.mo", farTable},
                                                                        {"string.mo", farText}}) {
    EXPECT_FALSE(c.Load(Write(name, bytes), &error)) << name;
    EXPECT_NE(error.find(name), std::string::npos) << error;
    EXPECT_EQ(c.size(), 0u) << name;
  }
  EXPECT_FALSE(c.Load((dir_ / "missing.mo").string(), &error));
}

TEST(Tr, FollowsTheLanguageAndFindsTheProgramsCatalogue) {
  apps::SetCatalogueFolder(KP_PRNINSTALL_LOCALE);
  apps::SetProgramCatalogue("prninstall");
  apps::SetLanguage(Language::English);
  EXPECT_EQ(apps::Tr("下一步"), "Next");
  EXPECT_EQ(apps::Tr("澜光7614"), "澜光7614");
  apps::SetLanguage(Language::Chinese);
  EXPECT_EQ(apps::Tr("下一步"), "下一步");
  // A program without a catalogue shows its own texts.
  apps::SetProgramCatalogue("no-such-program");
  apps::SetLanguage(Language::English);
  EXPECT_EQ(apps::Tr("下一步"), "下一步");
  // The setting outlives this test, so the language goes back to Chinese for whatever runs after
  // it in the same process.
  apps::SetLanguage(Language::Chinese);
}

}  // namespace
