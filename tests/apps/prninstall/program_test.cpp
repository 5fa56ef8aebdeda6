// prninstall as a user starts it: without a command it opens the window (here on the
// offscreen platform, saving a picture of a page), without a display it says what to do
// instead, the window's options go only without a command, and the commands speak the
// locale's language.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "clean_run.h"

namespace {

namespace fs = std::filesystem;

class Program : public ::testing::Test {
 protected:
  Program() {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Program() override { fs::remove_all(root_); }

  // Runs prninstall with `args` in an environment that names only the home folder and `env`.
  int Run(const std::string& env, const std::string& args) {
    return run_.Run(std::string(KP_PRNINSTALL) + " " + args, "", env);
  }
  std::string Output() const { return run_.Output(); }

  const fs::path root_ = fs::temp_directory_path() /
                         ("kp-prninstall-" + std::to_string(::getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  const kp_test::CleanRun run_{root_, root_};
};

TEST_F(Program, WindowOnTheOffscreenPlatformSavesThePageItWasAskedFor) {
  const fs::path png = root_ / "manual.png";
  ASSERT_EQ(Run("QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=" + root_.string(),
                "--virtual-printer --page manual --screenshot " + png.string()),
            0)
      << Output();
  std::ifstream f(png, std::ios::binary);
  char head[8] = {};
  f.read(head, sizeof head);
  EXPECT_EQ(std::string(head + 1, 3), "PNG");
}

TEST_F(Program, UsageAndMissingDisplayAreToldInWords) {
  EXPECT_EQ(Run("", "--virtual-printer"), 1);
  EXPECT_NE(Output().find("no display for the window"), std::string::npos) << Output();
  EXPECT_EQ(Run("", "--list --screenshot x.png"), 2);
  EXPECT_NE(Output().find("--screenshot and --page go with the window"), std::string::npos) << Output();
  EXPECT_EQ(Run("", "--page nowhere"), 2);
  EXPECT_NE(Output().find("--page takes install, manual or firmware"), std::string::npos) << Output();
}

// The command line's own words: a missing catalogue named as missing, catalogue names
// with control characters shown escaped, failures without the message box's caption,
// the server with its port, and a manual whose viewer could not start not "opened".
TEST_F(Program, CommandLineSaysWhatHappenedInItsOwnWords) {
  const std::string data = " --data " + (root_ / "data").string();
  fs::create_directories(root_ / "data");
  EXPECT_EQ(Run("", "--virtual-printer --list" + data), 1);
  EXPECT_NE(Output().find("the catalogue " + (root_ / "data" / "PrinterInfor.Inf").string() + " is missing"),
            std::string::npos)
      << Output();

  std::ofstream(root_ / "data" / "PrinterInfor.Inf", std::ios::binary)
      << "[PRINTER_SERIES]\nBell\x07Series\n[Bell\x07Series]\nNX\x1b[31m\xc2\x9b\n[PRINTER_NAME]\nNX\x1b[31m\xc2\x9b=Norvik X\n";
  EXPECT_EQ(Run("", "--virtual-printer --list" + data), 0) << Output();
  EXPECT_NE(Output().find("Bell\\x07Series\n  NX\\x1B[31m\\x9B\tNorvik X"), std::string::npos) << Output();
  EXPECT_EQ(Output().find('\x1b'), std::string::npos);

  EXPECT_EQ(Run("", "--virtual-printer --install NoSuchModel --port LPT1: --data " KP_PRNINSTALL_DATA), 1);
  EXPECT_NE(Output().find("打印机驱动安装失败！"), std::string::npos) << Output();
  EXPECT_EQ(Output().find("OK: "), std::string::npos) << Output();

  // A server named with its port (nothing listens there: the installation fails at once).
  EXPECT_EQ(Run("", "--virtual-printer -h 127.0.0.1:9 --cups-timeout 5 --install NX-2480 --port file:/dev/null "
                    "--data " KP_PRNINSTALL_DATA),
            1);
  EXPECT_NE(Output().find("打印系统：127.0.0.1:9\n"), std::string::npos) << Output();

  // The real desktop's opener, replaced here by one that fails or by none at all.
  fs::create_directories(root_ / "bin");
  std::ofstream(root_ / "bin" / "xdg-open") << "#!/bin/sh\nexit 3\n";
  fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
  for (const std::string& path : {(root_ / "bin").string(), (root_ / "data").string()}) {
    EXPECT_EQ(Run("PATH=" + path, "--manual NX-2480 --data " KP_PRNINSTALL_DATA), 1) << path;
    EXPECT_NE(Output().find("无法启动查看程序打开 "), std::string::npos) << Output();
    EXPECT_EQ(Output().find("已打开"), std::string::npos) << Output();
  }
}

TEST_F(Program, ListSpeaksTheLanguageOfTheLocaleOrOfLang) {
  struct Case {
    const char* env;
    const char* args;
    bool english;
  };
  const Case cases[] = {
      {"LANG=en_US.UTF-8", "", true},
      {"LANG=zh_CN.UTF-8", "", false},
      {"", "", false},  // no locale at all: C
      {"LANG=C.UTF-8", "", false},
      {"LANG=POSIX", "", false},
      {"LANG=fr_FR.UTF-8", "", false},  // a language without a catalogue
      {"LANG=english", "", false},      // not a locale name of English
      {"LANG=zh_CN.UTF-8 LC_MESSAGES=en_GB.UTF-8", "", true},
      {"LANG=en_US.UTF-8 LC_ALL=zh_TW.UTF-8", "", false},
      {"LANG=en_US.UTF-8", "--lang zh", false},
      {"LANG=zh_CN.UTF-8", "--lang en", true},
      {"", "--lang en_GB", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " " + c.args);
    ASSERT_EQ(Run(c.env, std::string("--virtual-printer --list ") + c.args), 0) << Output();
    const std::string out = Output();
    // The catalogue's own names are data: the same in both languages.
    EXPECT_NE(out.find("Norvik NX-2480"), std::string::npos) << out;
    EXPECT_EQ(out.find("24-pin") != std::string::npos, c.english) << out;
    EXPECT_EQ(out.find("24针") != std::string::npos, !c.english) << out;
  }
  EXPECT_EQ(Run("", "--list --lang fr"), 2);
  EXPECT_NE(Output().find("--lang takes en or zh"), std::string::npos) << Output();
}

}  // namespace
