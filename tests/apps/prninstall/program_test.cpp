// prninstall as a user starts it: without a command it opens the window (here on the
// offscreen platform, saving a picture of a page), without a display it says what to do
// instead, and the window's options go only without a command.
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

class Program : public ::testing::Test {
 protected:
  Program() {
    root_ = fs::temp_directory_path() / ("kp-prninstall-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Program() override { fs::remove_all(root_); }

  // Runs prninstall with `args` in an environment that names only the home folder and `env`.
  int Run(const std::string& env, const std::string& args) {
    const std::string line = "cd '" + root_.string() + "' && timeout 120 env -i HOME='" + root_.string() +
                             "' PATH=/usr/bin:/bin " + env + " " + KP_PRNINSTALL + " " + args + " >'" +
                             (root_ / "out.txt").string() + "' 2>&1";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() const {
    std::ifstream f(root_ / "out.txt");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  fs::path root_;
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

}  // namespace
