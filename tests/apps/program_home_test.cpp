// Each program with its built-in virtual printer, run under an empty home folder: the
// simulated machine is all it touches, so the home folder is still empty afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "clean_run.h"

namespace {

namespace fs = std::filesystem;

class ProgramHome : public ::testing::Test {
 protected:
  ProgramHome() {
    fs::remove_all(root_);
    fs::create_directories(home_);
    fs::create_directories(work_);
  }
  ~ProgramHome() override { fs::remove_all(root_); }

  // Runs `command` with `input` on its standard input, under the empty home folder.
  int Run(const std::string& command, const std::string& input = "") { return run_.Run(command, input); }
  std::string Output() const { return run_.Output(); }
  static std::string Command(const char* program, const std::string& args) {
    std::string line = program;
    line += ' ';
    line += args;
    return line;
  }
  bool HomeEmpty() const { return fs::is_empty(home_); }

  const fs::path root_ = fs::temp_directory_path() /
                         ("kp-program-home-" + std::to_string(::getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  const fs::path home_ = root_ / "home";
  const fs::path work_ = root_ / "work";
  const kp_test::CleanRun run_{home_, work_};
};

TEST_F(ProgramHome, CfgpanelServe) {
  const std::string folder = (work_ / "data").string();
  EXPECT_EQ(Run(Command(KP_CFGPANEL, "--serve --virtual-printer --no-connect --folder '" + folder + "'"), "quit\n"), 0)
      << Output();
  EXPECT_NE(Output().find("http://127.0.0.1:"), std::string::npos) << Output();
  EXPECT_TRUE(HomeEmpty());
}

TEST_F(ProgramHome, Korprn) {
  EXPECT_EQ(Run(Command(KP_KORPRN, "--virtual-printer --time-scale 10 -e 'Timeout = 1000' -e 'Connect 3'")), 0)
      << Output();
  EXPECT_NE(Output().find("Connect(3) => 1"), std::string::npos) << Output();
  EXPECT_TRUE(HomeEmpty());
}

TEST_F(ProgramHome, PrninstallList) {
  EXPECT_EQ(Run(Command(KP_PRNINSTALL, "--virtual-printer --list")), 0) << Output();
  EXPECT_TRUE(HomeEmpty());
}

TEST_F(ProgramHome, VprinterDemo) {
  EXPECT_EQ(Run(Command(KP_VPRINTER, "--demo")), 0) << Output();
  EXPECT_TRUE(HomeEmpty());
}

}  // namespace
