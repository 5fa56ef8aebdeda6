// fwupdate from a shell: --send to the virtual printer with no display at all, its
// verdicts, and the window's refusal to start without a display.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "shell_run.h"

namespace {

// Runs fwupdate without any display named, in Chinese; its exit status and output.
int RunProgram(const std::string& args, std::string* out, const std::string& env = "") {
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + env + " " FWUPDATE_EXE " --lang zh " +
                    args + " 2>&1 </dev/null";
  return kp_test::ShellRun(cmd, out);
}

TEST(FwUpdateProgram, SendRunsToTheWindowsVerdictsWithoutADisplay) {
  std::string out;
  ASSERT_EQ(RunProgram("--virtual-printer --time-scale 5 --send=" SAMPLE_MOT, &out), 0) << out;
  EXPECT_NE(out.find("当前进度：100%\n打印机版本更新成功！"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << "no bar when the output is not a terminal";
  EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 3) << out;

  struct Case {
    const char* args;
    const char* verdict;
  };
  for (const Case& c : {Case{"--virtual-printer --send /nonexistent/image.mot", "fwupdate: 打开版本文件失败！"},
                        Case{"--virtual-printer --time-scale 10 --fault disconnect-at-byte=300 --send " SAMPLE_MOT,
                             "fwupdate: 更新版本过程中有错误发生！"},
                        Case{"--virtual-printer --send ''", "fwupdate: 请选择打印机版本文件！"}}) {
    out.clear();
    EXPECT_EQ(RunProgram(c.args, &out), 1) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.verdict), std::string::npos) << c.args << "\n" << out;
    EXPECT_EQ(out.find("打印机版本更新成功"), std::string::npos) << c.args;
  }
}

TEST(FwUpdateProgram, NoDisplayIsToldInWordsNotByAnAbort) {
  std::string out;
  EXPECT_EQ(RunProgram("--virtual-printer", &out), 1) << out;
  EXPECT_NE(out.find("fwupdate: no display"), std::string::npos) << out;
  EXPECT_NE(out.find("--send"), std::string::npos) << out;
  // A display that is named but does not answer: Qt's fatal message becomes ours.
  out.clear();
  EXPECT_EQ(RunProgram("--virtual-printer", &out, "DISPLAY=:9917"), 1) << out;
  EXPECT_NE(out.find("fwupdate: cannot open the display"), std::string::npos) << out;
  EXPECT_EQ(out.find("Reinstalling"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(RunProgram("--yes", &out), 2) << out;
}

}  // namespace
