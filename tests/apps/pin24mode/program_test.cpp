// pin24mode as a script runs it: --send against the virtual printer, and --help.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

int RunProgram(const std::string& args, std::string* out) {
  std::string cmd = PIN24MODE_EXE;
  cmd.append(" ").append(args).append(" 2>&1");
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out->append(buf, n);
  int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Pin24Program, SendDeliversTheEighteenBytesToTheVirtualPrinter) {
  std::string out;
  EXPECT_EQ(RunProgram("--virtual-printer --send --lang en", &out), 0) << out;
  EXPECT_NE(out.find("sent 18 bytes to lpt1"), std::string::npos) << out;
  EXPECT_NE(out.find("now prints with 24 pins"), std::string::npos) << out;
}

TEST(Pin24Program, HelpAndUsageErrors) {
  std::string out;
  EXPECT_EQ(RunProgram("--help", &out), 0);
  EXPECT_NE(out.find("--send"), std::string::npos);
  out.clear();
  EXPECT_EQ(RunProgram("--sned", &out), 2);
  EXPECT_NE(out.find("unknown option"), std::string::npos);
}

}  // namespace
