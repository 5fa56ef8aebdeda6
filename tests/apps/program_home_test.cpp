// Each program with its built-in virtual printer, run under an empty home folder: the
// simulated machine is all it touches, so the home folder is still empty afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class ProgramHome : public ::testing::Test {
 protected:
  ProgramHome() {
    root_ = fs::temp_directory_path() / ("kp-program-home-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(home_ = root_ / "home");
    fs::create_directories(work_ = root_ / "work");
  }
  ~ProgramHome() override { fs::remove_all(root_); }

  // Runs `command` with `input` on its standard input, in an environment that names
  // nothing but the home folder (no XDG folders, so every default lies below it).
  int Run(const std::string& command, const std::string& input = "") {
    const fs::path in = work_ / "in.txt";
    std::ofstream(in) << input;
    const std::string line = "cd '" + work_.string() + "' && timeout 120 env -i HOME='" + home_.string() +
                             "' PATH=/usr/bin:/bin TMPDIR='" + work_.string() + "' " + command + " <'" +
                             in.string() + "' >'" + (work_ / "out.txt").string() + "' 2>&1";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() const {
    std::ifstream f(work_ / "out.txt");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  static std::string Command(const char* program, const std::string& args) {
    std::string line = program;
    line += ' ';
    line += args;
    return line;
  }
  bool HomeEmpty() const { return fs::is_empty(home_); }

  fs::path root_, home_, work_;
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
