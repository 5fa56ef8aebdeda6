// The tool's texts: language choice, exact spacing, and their code page 936 form.
#include <gtest/gtest.h>

#include <string>

#include "configtool/messages.h"
#include "platform/text.h"

namespace {

using namespace configtool;

// Restores the language a test found when it started. The setting outlives a single test, and the
// destructor also runs when an ASSERT leaves the test body early, so a later test never starts in
// a language set here.
class LanguageGuard {
 public:
  LanguageGuard() : saved_(Language()) {}
  ~LanguageGuard() { SetLanguage(saved_); }

 private:
  uint8_t saved_;
};

TEST(Messages, TitleInBothLanguages) {
  LanguageGuard g;
  SetLanguage(1);
  EXPECT_EQ(WindowTitle(), "Norvik 高速系列打印机配置工具V1.5");
  SetLanguage(0);
  EXPECT_EQ(WindowTitle(), "Brane Pellam Printer Config Tool V1.5");
}

TEST(Messages, SpacesAreKeptForJoinedTexts) {
  LanguageGuard g;
  // Texts that are joined to a name or a number keep their leading or trailing spaces.
  const struct {
    MsgId id;
    const char* english;
    const char* chinese;
  } cases[] = {
      {MsgLoaded, " is loaded !", " 已加载 !"},
      {MsgAlreadyExists, " already exists, overwrite it?", "已存在,覆盖它吗?"},
      {MsgResetPending, "This change requires a reset of the printer, please wait ",
       "当前修改使打印机复位,请不要退出! (重启后程序将自动连接!)"},
      {MsgSendingProgress, "Sending data to printer : ", "正在发送数据到打印机： "},
      {MsgCommError, "Communication error, check the connection and restart the config tool! ",
       "不能与打印机正常通讯，请关闭本程序并重试!"},
      {MsgBadFirmware, "invalid firmware, please select a valid firmware", "文件格式不正确 ， 下载失败!  "},
      {MsgSelectPort, "SelectPort:", "  选择接口:"},
      {MsgConnected, "Printer has been successfully connected ", "已连接!"},
      {MsgOpenPortFailed, " Cannot open port !", "打开端口失败!"},
  };
  // MessageTextIn takes the language as an argument, so this loop needs no SetLanguage; only the
  // joined text below depends on the current one.
  for (const auto& c : cases) {
    EXPECT_STREQ(MessageTextIn(c.id, 0), c.english);
    EXPECT_STREQ(MessageTextIn(c.id, 1), c.chinese);
  }
  SetLanguage(1);
  EXPECT_EQ(std::string("/printer.htm") + MessageText(MsgLoaded), "/printer.htm 已加载 !");
  // kMsgCount is one past the last id. The answer must be an empty string, not null, as
  // EXPECT_STREQ tells the two apart.
  EXPECT_STREQ(MessageText(static_cast<MsgId>(kMsgCount)), "");
}

TEST(Messages, EveryTextHasItsCodePage936Form) {
  for (int id = 0; id < kMsgCount; ++id) {
    for (uint8_t lang : {0, 1}) {
      const std::string utf8 = MessageTextIn(static_cast<MsgId>(id), lang);
      // ASSERT rather than EXPECT from here on: after a failed step the next conversion would have
      // nothing meaningful to work on.
      ASSERT_FALSE(utf8.empty()) << id;
      std::string cp936, back;
      ASSERT_TRUE(plat::Utf8ToCp936(utf8, &cp936)) << id;
      ASSERT_TRUE(plat::Cp936ToUtf8(cp936, &back)) << id;
      EXPECT_EQ(back, utf8) << id;
    }
  }
  LanguageGuard g;
  SetLanguage(1);
  // Three characters give two bytes each, and the ASCII mark stays one byte.
  EXPECT_EQ(MessageTextCp936(MsgConnected), "\xD2\xD1\xC1\xAC\xBD\xD3!");
}

}  // namespace
