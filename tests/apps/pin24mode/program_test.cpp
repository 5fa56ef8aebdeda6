// pin24mode as a script runs it: --send against the virtual printer, and --help.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "wait.h"
#include "shell_run.h"

namespace {

int RunProgram(const std::string& args, std::string* out) {
  std::string cmd = PIN24MODE_EXE;
  cmd.append(" ").append(args).append(" 2>&1");
  return kp_test::ShellRun(cmd, out);
}

TEST(Pin24Program, SendDeliversTheEighteenBytesToTheVirtualPrinter) {
  std::string out;
  EXPECT_EQ(RunProgram("--virtual-printer --send --lang en", &out), 0) << out;
  EXPECT_NE(out.find("sent 18 bytes to lpt1"), std::string::npos) << out;
  EXPECT_NE(out.find("now prints with 24 pins"), std::string::npos) << out;
}

TEST(Pin24Program, NoDisplayIsToldInWordsNotByAnAbort) {
  for (const char* env : {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", "env -u QT_QPA_PLATFORM DISPLAY=:9917"}) {
    std::string out;
    const std::string cmd = std::string(env) + " " PIN24MODE_EXE " 2>&1 </dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int st = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << env << "\n" << out;
    EXPECT_NE(out.find("pin24mode --send"), std::string::npos) << out;
  }
}

// lpt1 is a FIFO whose reader leaves once the program has opened it: the send fails with
// a message instead of the program dying of the closed pipe.
TEST(Pin24Program, SendToAFifoWhoseReaderLeftFailsWithAMessage) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pin24-fifo-" + std::to_string(::getpid()));
  fs::create_directories(dir / "config" / "norvik-printers");
  const fs::path fifo = dir / "lpt1";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir / "config" / "norvik-printers" / "devices.conf") << "lpt1-file = " << fifo.string() << "\n";
  // Read and write ends held here, so that the program's open finds a reader; the pipe is
  // full, so that nothing the program writes gets through before the reader leaves.
  const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(held, 0);
  const std::string block(4096, 'x');
  while (::write(held, block.data(), block.size()) > 0) {
  }

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(held);
    ::signal(SIGPIPE, SIG_DFL);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::execl(PIN24MODE_EXE, PIN24MODE_EXE, "--send", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Once the program holds the FIFO open for writing, its reader leaves.
  const bool opened = kp_test::WaitUntil(
      [&] {
        bool found = false;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
          if (fs::read_symlink(e.path(), ec) != fifo) continue;
          // Its write end (the program may look at the node before it opens it to write).
          std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                             e.path().filename().string());
          std::string key;
          std::string flags;
          while (info >> key >> flags)
            if (key == "flags:" && (std::stoi(flags, nullptr, 8) & O_ACCMODE) == O_WRONLY)
              found = true;
        }
        return found;
      },
      std::chrono::seconds(60));
  ::close(held);
  EXPECT_TRUE(opened);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << text;
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_NE(text.find("向 lpt1 (" + fifo.string() + ") 发送失败"), std::string::npos) << text;
  fs::remove_all(dir);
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
